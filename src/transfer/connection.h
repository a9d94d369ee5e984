#pragma once

#include "transfer/devicecommand.h"
#include "transfer/ssh/sshsession.h"

#include <QString>

class CancelToken;
class SftpClient;

class Reporter;

// The connection inputs, read once at the start of an action.
struct ConnectionInputs {
    bool direct = false;   // direct route to ip:22; otherwise the tunnel route through 127.0.0.1
    QString portText;      // local tunnel port, as typed
    QString password;      // root password (also mobile's, and the one sudo asks for)
    QString login;         // the "login" setting: empty: root, and mobile with sudo when root is refused;
                           // "root": root only; any other name: that user, with sudo
    QString ip;            // device IP of the direct route
    QString tunnelCommand; // the "tunnel" setting; "{port}" is replaced by the checked port number
};

struct Endpoint {
    QString host;
    int port = 0;
};

enum class ConnectionLabel { Sftp, Ssh };

// Who an action is logged in as on the device, and where things lie there.
struct DeviceAccess {
    QString user = QStringLiteral("root");
    bool sudo = false; // root through sudo
    DeviceLayout layout = DeviceLayout::Rootful();
};

// The procedure by which an action reaches the device and logs in as root. One object per action;
// it keeps the action's TunnelHandle. Every pause and blocking call runs on the calling (worker)
// thread and ends at once when cancel is cancelled; a stage stopped that way returns false and reports
// nothing more (no AbortAction, no message box).
class DeviceConnection {
public:
    DeviceConnection(ConnectionInputs inputs, Reporter &reporter, QString stagingDir,
                     const CancelToken *cancel = nullptr);
    ~DeviceConnection();

    // Stage 1. false: the action stops (its message box has been shown). On the tunnel route a port
    // text that is not a number from 1 to 65535 stops it with "Неверный номер порта: " + text,
    // before anything is started.
    bool ProbeDevice();
    Endpoint DeviceEndpoint() const;
    // Stage 3: up to three attempts. false: AbortAction has run.
    bool ConnectWithRetries(SshTransport &client, ConnectionLabel label, const Endpoint &endpoint);
    // Stage 4: the login, on the endpoint of the last ConnectWithRetries. root first; when the device
    // refuses root (current jailbreaks do) and no login is set, mobile on a new connection (a server
    // does not let a connection change its user), with root through sudo; sudo is checked at once.
    // Then the device's layout is looked at. false: AbortAction has run.
    bool LoginAsRoot(SshTransport &client);
    // Known after LoginAsRoot.
    const DeviceAccess &Access() const;
    // A command that needs root as the logged-in user runs it, and the input that goes first to it
    // (the password line for sudo, else nothing).
    QString RootCommandLine(const QString &commandLine) const;
    QByteArray RootCommandInput() const;
    // After LoginAsRoot on the SFTP client: with sudo, the device's SFTP server is found and started
    // under sudo by InitializeSftp. false: AbortAction has run.
    bool PrepareSftp(SftpClient &client);
    // The common failure exit. An empty logLine or errorLine is left out. moreDetails follows the
    // client's error text in the error details.
    void AbortAction(const QString &logLine, const QString &errorLine, int severity, const SshTransport *client,
                     bool removeStaging = true, const QString &moreDetails = {});
    // At a normal end: close the tunnel that TunnelHandle names, if it holds one.
    void CloseTunnelAtEnd();

private:
    bool Reconnect(SshTransport &client);
    bool CheckSudo(SshTransport &client);
    void DetectLayout(SshTransport &client);

    struct State;
    std::unique_ptr<State> m_state;
};
