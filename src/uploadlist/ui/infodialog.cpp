#include "uploadlist/ui/infodialog.h"

PackageInfoDialog::PackageInfoDialog(QWidget *parent) : QDialog(parent) {}
void PackageInfoDialog::ShowFor(const QString &) {}
