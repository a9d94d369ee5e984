#pragma once

#include <QString>

// The "FileVersion" string of a Windows program file (PE32 or PE32+) from its version resource: the
// translations of "\VarFileInfo\Translation" are tried in their order as
// "\StringFileInfo\LLLLCCCC\FileVersion" (language and code page as upper-case hex), and the first one
// present gives the text up to its terminating zero. Empty when the path is empty, no regular file is
// there, or the file has no such resource, no translation or no such string. Every size and offset
// read from the file is checked against the file, so a truncated or crafted file only gives empty
// text; the file is read in small pieces, never mapped or read whole.
QString FileVersionText(const QString &path);
