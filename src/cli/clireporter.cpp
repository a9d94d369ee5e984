/*
 * Implements the terminal reporter. Every public method takes the one mutex, so output from the
 * worker thread and the final FinishProgress never interleaves, and Put flushes each write at
 * once. The progress line is drawn after a carriage return and erase-to-end-of-line, and
 * m_progressShown remembers it; every other write wipes it first, so text starts at column zero.
 * Upload progress needs AddFileNodes and then SetCurrentUploadNode with an index into that list;
 * unzip progress uses the last log line as its label. Window-only events do nothing.
 */
#include "cli/clireporter.h"

#include "report/transferplan.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

void Put(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// Columns of the terminal behind the stream, 0 when unknown.
int TerminalWidth(FILE *stream)
{
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0)
        return size.ws_col;
    return 0;
}

} // namespace

QString TerminalSafeText(const QString &text, bool keepLineBreaks)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == u'\t' || (c >= 0x20 && c < 0x7F) || c > 0x9F) {
            out += QChar(c);
        } else if (keepLineBreaks && (c == u'\n' || c == u'\r')) {
            if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
            out += QLatin1Char('\n');
        } else if (c == u'\n') {
            out += QLatin1String("\\n");
        } else if (c == u'\r') {
            out += QLatin1String("\\r");
        } else if (c < 0x80) {
            out += QStringLiteral("\\x%1").arg(int(c), 2, 16, QLatin1Char('0'));
        } else {
            out += QStringLiteral("\\u%1").arg(int(c), 4, 16, QLatin1Char('0'));
        }
    }
    return out;
}

CliReporter::CliReporter(FILE *out, FILE *err, bool progress) : m_out(out), m_err(err), m_progress(progress)
{}

CliReporter::~CliReporter() = default;

int CliReporter::ErrorLineCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_errorLines;
}

void CliReporter::FinishProgress()
{
    QMutexLocker lock(&m_mutex);
    WipeProgressLine();
}

void CliReporter::WipeProgressLine()
{
    if (!m_progressShown)
        return;
    Put(m_err, QStringLiteral("\r\x1b[K"));
    m_progressShown = false;
}

void CliReporter::ShowProgressLine(const QString &text)
{
    if (!m_progress)
        return;
    QString line = TerminalSafeText(text);
    // A line longer than the terminal would wrap, and "\r" could no longer rewrite it.
    const int width = TerminalWidth(m_err);
    // Example: at width 80, a line of 100 (or exactly 80) characters keeps its last 78 after the
    // ellipsis, 79 in all, so the cursor never reaches the last column.
    if (width > 1 && line.size() >= width)
        line = QStringLiteral("…") + line.right(width - 2);
    Put(m_err, QStringLiteral("\r\x1b[K") + line);
    m_progressShown = true;
}

void CliReporter::WriteLines(FILE *stream, const QString &prefix, const QString &text)
{
    WipeProgressLine();
    QString lines = text;
    // CR LF is replaced first, then a lone CR, so "a\r\nb" gives two lines, not three.
    lines.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QString output;
    // Each line gets its own prefix; a trailing line break yields a last line holding only the
    // prefix.
    for (const QString &line : lines.split(QLatin1Char('\n')))
        output += prefix + TerminalSafeText(line) + QLatin1Char('\n');
    Put(stream, output);
}

void CliReporter::AddLogLine(const QString &text)
{
    QMutexLocker lock(&m_mutex);
    WipeProgressLine();
    Put(m_out, TerminalSafeText(text) + QLatin1Char('\n'));
    // The raw text is kept; it is made safe again when reused as the unzip progress label.
    m_lastLogLine = text;
}

void CliReporter::ResetLog()
{}

void CliReporter::ShowUnzipProgress(int percentDone)
{
    QMutexLocker lock(&m_mutex);
    // Example: 7 percent prints as "007%", so the figure always has at least three digits.
    ShowProgressLine(m_lastLogLine + QLatin1Char(' ')
                     + QStringLiteral("%1%").arg(percentDone, 3, 10, QLatin1Char('0')));
}

void CliReporter::ClearUploadErrors()
{
    QMutexLocker lock(&m_mutex);
    m_errorLines = 0;
}

void CliReporter::AddErrorLine(const QString &text, int severity)
{
    QMutexLocker lock(&m_mutex);
    // Counted before writing; only ClearUploadErrors resets it, and ErrorLineCount reports it for
    // the exit code.
    ++m_errorLines;
    WriteLines(m_err, QStringLiteral("error[%1]: ").arg(severity), text);
}

void CliReporter::ShowUploadErrors()
{}

void CliReporter::ShowErrorDetails(const QString &text)
{
    QMutexLocker lock(&m_mutex);
    if (!text.isEmpty())
        WriteLines(m_err, QStringLiteral("details: "), text);
}

void CliReporter::ShowMessage(const QString &text)
{
    QMutexLocker lock(&m_mutex);
    WriteLines(m_err, QStringLiteral("message: "), text);
}

void CliReporter::SwitchTab(int)
{}
void CliReporter::MarkBusy()
{}
void CliReporter::RestoreActionButtons()
{}

void CliReporter::ClearTree()
{
    QMutexLocker lock(&m_mutex);
    m_currentFile = -1;
}

void CliReporter::AddPackageNode(const QString &, const QString &)
{}

void CliReporter::AddFileNodes(const TransferPlan &plan)
{
    QMutexLocker lock(&m_mutex);
    m_remoteFiles = plan.paths.RemoteFiles;
}

void CliReporter::ExpandTree()
{}

void CliReporter::SetCurrentUploadNode(int fileIndex)
{
    QMutexLocker lock(&m_mutex);
    m_currentFile = fileIndex;
}

void CliReporter::ShowUploadProgress(int pctDone)
{
    QMutexLocker lock(&m_mutex);
    // Progress that arrives before AddFileNodes, after ClearTree, or for an index outside the
    // plan's list is dropped.
    if (m_currentFile < 0 || m_currentFile >= m_remoteFiles.size())
        return;
    ShowProgressLine(m_remoteFiles.at(m_currentFile) + QStringLiteral(" %1%").arg(pctDone));
}

void CliReporter::DeleteFileNode(int)
{}
