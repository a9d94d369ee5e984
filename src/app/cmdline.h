#pragma once

#include <QString>
#include <QStringList>

// Splitting of a command-line text as the hand-over from a second copy carries it: parameters are
// separated by characters with codes 1 to 32; a double quote opens a stretch taken unchanged up to
// the next double quote (the quotes themselves are never taken); a leading pair of double quotes is
// an empty parameter and is passed over.

// Takes the parameter that starts at or after pos. Returns the position behind it; *param receives
// the parameter (empty when the text holds no further one).
qsizetype NextParam(const QString &text, qsizetype pos, QString *param);

// Number of parameters behind the first one (the program path).
int ParamCountOf(const QString &text);

// Parameter i: 0 gives this program's own file path, i >= 1 the i-th parameter behind the program
// path, empty when there is none.
QString ParamStrOf(const QString &text, int i);

// Parameters 1 to ParamCountOf(text) in one pass (the same result as ParamStrOf for each i).
QStringList ParamsOf(const QString &text);

// The sending side of the hand-over. One parameter written so that NextParam gives it back exactly:
// a parameter with characters of code 32 or less is written between double quotes. A parameter that
// holds a double quote cannot be written by that rule at all, so such a path (always absolute on this
// road) is sent as a percent-encoded file URL, which DecodeHandOverParam turns back into the path.
QString EncodeParam(const QString &param);
// programPath first, then every parameter, separated by one blank.
QString BuildCommandLine(const QString &programPath, const QStringList &params);
// The receiving side: a "file://" URL (only written for paths with a double quote) back to its path;
// anything else unchanged.
QString DecodeHandOverParam(const QString &param);

// A copy's own parameters made absolute against workingDir (absolute ones kept as given, relative
// ones cleaned of "." and ".." parts); empty parameters are dropped, since the splitting rule can
// never give one back.
QStringList AbsoluteParams(const QStringList &params, const QString &workingDir);
