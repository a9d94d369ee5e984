#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QPushButton;
class QWidget;

// Looks shared by the reporting windows.
namespace ReportStyle {

// A colour written as 0xBBGGRR, red in the low byte.
QColor FromBgr(quint32 bgr);

QFont WindowFont(); // Tahoma 8 points, or what the system puts in its place

// A flat push button "name" with the caption, at the given place and size.
QPushButton *MakeFlatButton(QWidget *parent, const QString &name, const QString &caption, const QRect &geometry);

} // namespace ReportStyle
