/*
 * Splits a command-line text into parameters by the rules in the header, and builds such a text
 * from a program path and its parameters. NextParam is the only scanner. ParamCountOf, ParamStrOf
 * and ParamsOf each walk the text from position 0 and throw away the first parameter, the program
 * path. EncodeParam and BuildCommandLine write text that NextParam reads back, and
 * DecodeHandOverParam undoes the file-URL form EncodeParam may choose. AbsoluteParams resolves
 * relative paths against a working folder.
 */
#include "app/cmdline.h"

#include <QCoreApplication>
#include <QDir>

namespace {
const QChar kQuote = QLatin1Char('"');

bool IsSeparator(QChar c)
{
    // Code 0 is left out on purpose. At a 0 the skipping stops and EndsParam ends the parameter at
    // once, so NextParam returns an empty parameter there and the callers treat the text as ended.
    return c.unicode() >= 1 && c.unicode() <= 32;
}

// The part of a text NextParam treats as a separator on its own, code 0 included (the text ends there
// for the collector, which goes on only while the code is above 32).
bool EndsParam(QChar c)
{
    return c.unicode() <= 32;
}

// Percent-encoded by hand rather than through QUrl, which would read a path starting with "//" as a
// host name.
const QString kFileUrlPrefix = QStringLiteral("file://");
} // namespace

qsizetype NextParam(const QString &text, qsizetype pos, QString *param)
{
    const qsizetype n = text.size();
    for (;;) {
        while (pos < n && IsSeparator(text.at(pos)))
            ++pos;
        // A leading pair of quotes is skipped, and so are the separators after it, again and
        // again. For example, `"" "" a` gives "a".
        if (pos + 1 < n && text.at(pos) == kQuote && text.at(pos + 1) == kQuote)
            pos += 2;
        else
            break;
    }
    QString result;
    while (pos < n && !EndsParam(text.at(pos))) {
        if (text.at(pos) == kQuote) {
            ++pos;
            // Inside quotes, separators and code 0 are taken as they are. An unclosed quote takes
            // the rest of the text.
            while (pos < n && text.at(pos) != kQuote)
                result += text.at(pos++);
            if (pos < n)
                ++pos; // the closing quote
        } else {
            result += text.at(pos++);
        }
    }
    if (param)
        *param = result;
    return pos;
}

int ParamCountOf(const QString &text)
{
    QString param;
    // This first call takes the program path, which is never counted.
    qsizetype pos = NextParam(text, 0, &param);
    int count = 0;
    for (;;) {
        pos = NextParam(text, pos, &param);
        // An empty result means the end of the text, a lone closing quote or a code 0. Counting
        // stops there even if more text follows.
        if (param.isEmpty())
            return count;
        ++count;
    }
}

QString ParamStrOf(const QString &text, int i)
{
    if (i == 0)
        return QCoreApplication::applicationFilePath();
    if (i < 0)
        return {};
    QString param;
    qsizetype pos = 0;
    // The loop runs i + 1 times because the first call takes the program path. For i = 2 the calls
    // give the path, parameter 1 and then parameter 2.
    for (int taken = 0; taken <= i; ++taken) {
        pos = NextParam(text, pos, &param);
        if (param.isEmpty())
            return {};
    }
    return param;
}

QStringList ParamsOf(const QString &text)
{
    QStringList params;
    QString param;
    qsizetype pos = NextParam(text, 0, &param);
    // An empty text, or one with no program path, gives an empty list.
    if (param.isEmpty())
        return params;
    for (;;) {
        pos = NextParam(text, pos, &param);
        if (param.isEmpty())
            return params;
        params << param;
    }
}

QString EncodeParam(const QString &param)
{
    if (param.contains(kQuote))
        return kFileUrlPrefix + QString::fromLatin1(param.toUtf8().toPercentEncoding("/"));
    for (QChar c : param) {
        // A parameter with a separator or a code 0 is quoted; any other parameter is sent bare. An
        // empty parameter therefore comes out empty.
        if (c.unicode() <= 32)
            return kQuote + param + kQuote;
    }
    return param;
}

QString BuildCommandLine(const QString &programPath, const QStringList &params)
{
    QString text = EncodeParam(programPath);
    for (const QString &param : params)
        text += QLatin1Char(' ') + EncodeParam(param);
    return text;
}

QString DecodeHandOverParam(const QString &param)
{
    if (!param.startsWith(kFileUrlPrefix))
        return param;
    const QString encoded = param.mid(kFileUrlPrefix.size());
    for (QChar c : encoded) {
        // Percent-encoded output is plain ASCII, so a character above 126 means the text did not
        // come from EncodeParam and it is returned unchanged. This also keeps toLatin1 below from
        // dropping characters.
        if (c.unicode() > 126)
            return param;
    }
    return QString::fromUtf8(QByteArray::fromPercentEncoding(encoded.toLatin1()));
}

QStringList AbsoluteParams(const QStringList &params, const QString &workingDir)
{
    const QDir dir(workingDir);
    QStringList result;
    for (const QString &param : params) {
        if (param.isEmpty())
            continue;
        // For example, "../x" against "/home/u/dir" gives "/home/u/x".
        result << (QDir::isAbsolutePath(param) ? param : QDir::cleanPath(dir.absoluteFilePath(param)));
    }
    return result;
}
