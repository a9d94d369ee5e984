#pragma once

#include <QString>

#include <sys/types.h>

// The local port forwarder that stands for the USB tunnel (setting "tunnel", default
// "iproxy {port}:22"). It runs detached; its pid is kept in a pid file in the runtime folder and is
// trusted only while /proc/<pid>/cmdline still shows the command that was started.
struct TunnelHandle {
    pid_t pid = 0;
    explicit operator bool() const { return pid > 0; }
};

// The running tunnel started by this program (this run or an earlier one), or none.
TunnelHandle FindTunnelWindow();
// Ends it: TERM, then KILL after a grace period; removes the pid file.
void CloseTunnel(TunnelHandle handle);
// Starts the tunnel command with "{port}" replaced by portText; does not wait for it.
void StartTunnel(const QString &tunnelCommand, const QString &portText);
