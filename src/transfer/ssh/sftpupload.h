#pragma once

#include "transfer/ssh/sftpengine.h"

#include <QFile>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <set>
#include <vector>

struct SftpUploadItem {
    QString remotePath;
    QString localPath;
};

// A batch of file uploads with many requests in flight. Each file is written under a hidden temporary
// name beside its place, closed, and only then renamed over the old file, so a device file is always
// either its old or its whole new content. Up to the server's open-file limit run at once; the
// callbacks still come in item order: onStart(0), onDone(0), onStart(1), ...
class SftpUpload {
public:
    SftpUpload(SftpEngine &engine, const QList<SftpUploadItem> &items);
    ~SftpUpload();

    std::function<void(int index)> onStart;
    std::function<void(int index, bool ok)> onDone;
    // Percent done of the item between its onStart and onDone; only when the value changes.
    std::function<void(int percent)> onPercent;

    void Run();
    // After an interruption: removes the temporary files of the uploads that were under way, within
    // about ms. Nothing is done when the stream itself failed.
    void RemoveTemporaries(int ms);

    // The temporary name beside a remote file: hidden, and short enough for any file system.
    static QByteArray TemporaryName(const QByteArray &remotePath);

private:
    struct File;
    struct PendingRequest {
        int item = 0;
        qint64 bytes = 0; // data bytes of a write
        bool write = false;
    };

    // A file's state is made when it is first looked at.
    File &at(int i);
    void Fail(int i, const QString &reason);
    void Finish(int i, bool ok);
    void Send(int i, quint32 id) { m_pending.insert(id, PendingRequest{i, 0, false}); }
    void Start(int i);
    void SendWrite(int i);
    void CloseWhenSent(int i);
    void PlaceWhenClosed(int i);
    void HandleOpened(int i, const sftp::Reply &reply);
    void HandleWritten(int i, const PendingRequest &request, const sftp::Reply &reply);
    void HandleReply(const sftp::Reply &reply);
    void ReportHead();
    void FeedRequests();
    void FailTheRest();

    SftpEngine &m_engine;
    const QList<SftpUploadItem> &m_items;
    const int m_count;
    std::vector<std::unique_ptr<File>> m_files;
    QHash<quint32, PendingRequest> m_pending;
    std::set<int> m_writing; // items whose data is being sent, earliest first
    qint64 m_bytesInFlight = 0;
    int m_active = 0;
    int m_next = 0;
    int m_head = 0; // the earliest item not yet reported done
    bool m_headStarted = false;
    int m_headPercent = 0;
    bool m_streamOk = true;
    QByteArray m_buffer;
    // The temporary files (and open handles) of the uploads that were under way when the stream
    // stopped.
    QList<QByteArray> m_leftTemporaries;
    QList<QByteArray> m_leftHandles;
};
