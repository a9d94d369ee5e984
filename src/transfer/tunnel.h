#pragma once

#include <QString>

#include <sys/types.h>

// The local port forwarder that stands for the USB tunnel (setting "tunnel", default
// "iproxy {port}:22"). It runs detached; its pid is kept in a pid file in the runtime folder and is
// trusted only while /proc/<pid>/cmdline still shows the command that was started. What it prints
// (both output streams) goes to a file beside the pid file. Nothing of the tunnel is read from or
// written to a runtime folder that is not this user's own private folder.
//
// Several copies of the program may run at once (a window and command-line runs), each with a tunnel
// of its own, on its own port. Each copy (its owner: the process that started it) has one pid file,
// "tunnel-<owner pid>-<owner start time>.pid", holding the tunnel's pid, the owner, the port and the
// started command, and one output file beside it. A tunnel whose owner still runs belongs to that
// copy alone: no other copy closes or replaces it. A tunnel whose owner has ended (a crashed or
// killed run) may be taken over by the next copy that looks for one.
struct TunnelHandle {
    pid_t pid = 0;
    explicit operator bool() const { return pid > 0; }
};

enum class TunnelLookup {
    Own,           // only the tunnel this copy started
    OwnOrLeftOver, // else one left by a copy that has ended, which then becomes this copy's
};

// The running tunnel of this copy (see TunnelLookup), or none.
TunnelHandle FindTunnelWindow(TunnelLookup lookup = TunnelLookup::Own);
// Ends it: TERM, then KILL after a grace period; removes its pid file. Only a tunnel of this copy
// or of a copy that has ended is ended; another running copy's tunnel is left alone.
void CloseTunnel(TunnelHandle handle);
// Starts the tunnel command with "{port}" replaced by portText, as this copy's tunnel; does not wait
// for it. The tunnel starts with no signal blocked, whatever the calling thread blocks, so that TERM
// ends it.
void StartTunnel(const QString &tunnelCommand, const QString &portText);
// true when a tunnel of another running copy serves this local port: this copy uses it as it is
// instead of starting one of its own there.
bool TunnelOfAnotherCopyServes(int port);
// The last lines this copy's tunnel started last printed (at most a few lines and a few KiB), oldest
// first, joined by "\n"; empty when it printed nothing. iproxy says here, for example, that no
// device is attached.
QString TunnelOutputTail();
