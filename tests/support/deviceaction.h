#pragma once

#include "transfer/workthread.h"

#include <QString>
#include <QStringList>

class Reporter;
class SimulatedDevice;

// Runs one action to its end on a worker thread, as the window does, against the simulated device
// by the tunnel route: the device itself stands behind the "tunnel" port and the tunnel command
// starts nothing.
ActionOutcome RunActionOnDevice(ActionKind kind, const SimulatedDevice &device, const QString &stagingDir,
                                const QStringList &uploadList, Reporter &reporter);
