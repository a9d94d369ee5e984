#pragma once

#include "transfer/ssh/sshsession.h"

#include <QByteArray>
#include <QString>

#include <memory>

// What a command printed, bounded: the first and the last kKeep bytes are kept, and a line in
// between says how much was left out.
class CommandOutput {
public:
    static constexpr qsizetype kKeep = qsizetype(256) * 1024;
    void Append(const char *data, qsizetype size);
    QString Text() const;
    bool IsEmpty() const { return m_head.isEmpty(); }

private:
    QByteArray m_head;
    QByteArray m_tail; // up to 2 * kKeep, cut back to kKeep when it grows past
    qint64 m_dropped = 0;
};

// The SSH command client of the device: session channels that run one command each. Channels are
// numbered from 0 in the order they were opened; calls report success by 1 (OpenSessionChannel by a
// channel number of 0 or more).
class SshClient : public SshTransport {
public:
    SshClient();
    ~SshClient() override;

    int OpenSessionChannel();
    int SendReqExec(int channel, const QString &commandLine);
    // Writes data to the command's input (after SendReqExec); the input stays open.
    int ChannelWrite(int channel, const QByteArray &data);
    int ChannelReadAndPoll(int channel, int timeoutMs);
    // Sends the end of the command's input; the channel stays open until the command has ended.
    int ChannelSendClose(int channel);
    // Closes the channel at once, whether or not the command has ended.
    int ChannelClose(int channel);
    // After ChannelSendClose: reads the rest of the output until it ends (the command has ended),
    // within the silence limit and the command's overall limit, takes the exit status and closes the
    // channel, so that the device frees the session. After ChannelClose: reads what is left for a
    // moment only.
    int ChannelReceiveToClose(int channel);
    // The command's exit status once the device closed the channel with one, else -1.
    int ChannelExitStatus(int channel) const;
    // Everything received on the channel (standard output and standard error), as UTF-8 with invalid
    // bytes replaced. The charset argument is accepted for the callers' sake; output is always UTF-8.
    QString GetReceivedText(int channel, const QString &charset = QStringLiteral("ansi"));

protected:
    void CloseChannels() override;

private:
    struct Channels;
    std::unique_ptr<Channels> m_channels;
};
