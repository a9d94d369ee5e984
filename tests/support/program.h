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

// One run of brelo-upload with its peak memory: the maximum resident size wait4 reports for it, in
// KiB. The kernel counts in what this process held when it started the program, so the figure is
// an upper bound of the program's own.
struct MeasuredRun {
    bool ended = false; // it exited by itself (not killed, not crashed)
    int exitCode = -1;
    long peakKb = -1;
    QByteArray out; // standard output and error as written, bytes unchanged
    QByteArray err;
};

// Runs brelo-upload with args and waits for its end; input (a few lines at most) goes to its
// standard input, which is then closed. Its output goes to files in folder. No time is measured:
// guardMs only stops a run that does not end at all (killed by its pid; ended stays false).
MeasuredRun RunBreloUploadMeasured(const QStringList &args, const QString &folder, const QByteArray &input = {},
                                   int guardMs = 120000);

// Live processes whose command line (arguments joined by spaces) holds the text.
int ProcessesWith(const QByteArray &text);
