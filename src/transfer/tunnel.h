#pragma once

#include <QString>

#include <sys/types.h>

// The local port forwarder that stands for the USB tunnel (setting "tunnel", default
// "iproxy {port}:22"). It runs detached; its pid is kept in a pid file in the runtime folder and is
// trusted only while /proc/<pid>/cmdline still shows the command that was started. What it prints
// (both output streams) goes to a file beside the pid file. Nothing of the tunnel is read from or
// written to a runtime folder that is not this user's own private folder.
struct TunnelHandle {
    pid_t pid = 0;
    explicit operator bool() const { return pid > 0; }
};

// The running tunnel started by this program (this run or an earlier one), or none.
TunnelHandle FindTunnelWindow();
// Ends it: TERM, then KILL after a grace period; removes the pid file.
void CloseTunnel(TunnelHandle handle);
// Starts the tunnel command with "{port}" replaced by portText; does not wait for it. The tunnel
// starts with no signal blocked, whatever the calling thread blocks, so that TERM ends it.
void StartTunnel(const QString &tunnelCommand, const QString &portText);
// The last lines the tunnel started last printed (at most a few lines and a few KiB), oldest first,
// joined by "\n"; empty when it printed nothing. iproxy says here, for example, that no device is
// attached.
QString TunnelOutputTail();
