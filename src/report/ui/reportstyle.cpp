/*
 * Helpers for the shared look of the reporting windows: colour conversion from BGR values, the
 * window font, and a flat button with a common style sheet.
 */
#include "report/ui/reportstyle.h"

#include <QPushButton>

namespace ReportStyle {

QColor FromBgr(quint32 bgr)
{
    // For example, 0x006600 gives red 0, green 0x66 and blue 0, while 0x000099 gives red 0x99,
    // because the low byte is red.
    return QColor(int(bgr & 0xFF), int((bgr >> 8) & 0xFF), int((bgr >> 16) & 0xFF));
}

QFont WindowFont()
{
    return QFont(QStringLiteral("Tahoma"), 8);
}

QPushButton *MakeFlatButton(QWidget *parent, const QString &name, const QString &caption, const QRect &geometry)
{
    auto *button = new QPushButton(caption, parent);
    button->setObjectName(name);
    button->setGeometry(geometry);
    button->setFlat(true);
    // Colours shared by every flat button of the program: focused, pressed, and the border.
    button->setStyleSheet(
        QStringLiteral("QPushButton { border: 1px solid #919191; background: palette(button); }"
                       "QPushButton:focus { background: #E5E5E5; }"
                       "QPushButton:pressed { background: #CFCFCF; }"));
    return button;
}

} // namespace ReportStyle
