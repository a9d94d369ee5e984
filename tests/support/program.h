#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// What one run of brelo-upload gave back; exitCode is -1 when it did not start, did not end in
// time (it is then killed) or crashed.
struct ProgramRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs brelo-upload with args, input on its standard input (then closed), and waits up to timeoutMs.
ProgramRun RunBreloUpload(const QStringList &args, const QByteArray &input, int timeoutMs);

// Live processes whose command line (arguments joined by spaces) holds the text.
int ProcessesWith(const QByteArray &text);
