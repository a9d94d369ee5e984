#pragma once

#include "transfer/ssh/sftpengine.h"

#include <QByteArray>
#include <QList>

// An upload cut off by a lost connection (or a crash) leaves the hidden temporary files of the
// uploads that were under way in the folders on the device (SftpUpload::TemporaryName); a cancel
// with the connection alive removes its own, a dead connection cannot. Before the next upload into
// those folders they are removed here: every folder is read and every entry named like a temporary
// file is removed, with many requests in flight (open, read, close and remove as batches). Call it
// before the uploads of the run start, so that none of the entries can be one of the run's own.
// Folders that cannot be read and entries that cannot be removed are passed over without a report.
// Returns the device paths removed. Stops when the stream breaks.
QList<QByteArray> RemoveStrayTemporaries(SftpEngine &engine, const QList<QByteArray> &folders);

// true for a name that SftpUpload::TemporaryName gives: ".NAME.brelo-part", or ".brelo-part-" and
// 40 hexadecimal digits for a long NAME.
bool IsTemporaryName(const QByteArray &name);
