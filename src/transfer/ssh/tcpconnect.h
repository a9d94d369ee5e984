#pragma once

#include "base/errnotext.h"

#include <QString>

#include <functional>

// Opens a TCP connection to host:port within timeoutMs (every address the name resolves to, in turn),
// ending early once stopped() says so. Returns a non-blocking socket with TCP_NODELAY, or -1 with
// *error set (Russian, without the address).
int ConnectTcp(const QString &host, int port, int timeoutMs, const std::function<bool()> &stopped, QString *error);

// "Действие прервано."
extern const QString kInterruptedText;
