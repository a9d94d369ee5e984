#pragma once

#include <QString>

// A port as typed: 1 to 5 ASCII digits, 1 to 65535. On success *port (when given) gets the number;
// otherwise it is left as it was.
bool ParsePortText(const QString &text, int *port = nullptr);
