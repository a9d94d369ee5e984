/*
 * Fills ActionInputs from the simulated device's port and password, with a tunnel command that
 * starts nothing, then runs one TWorkThread to its end and returns that thread's outcome.
 */
#include "support/deviceaction.h"

#include "support/device.h"

ActionOutcome RunActionOnDevice(ActionKind kind, const SimulatedDevice &device, const QString &stagingDir,
                                const QStringList &uploadList, Reporter &reporter)
{
    ActionInputs inputs;
    inputs.uploadList = uploadList;
    inputs.stagingDir = stagingDir;
    inputs.connection.portText = QString::number(device.Port());
    inputs.connection.password = device.Password();
    inputs.connection.tunnelCommand = QStringLiteral("true {port}");
    TWorkThread thread(kind, inputs, reporter);
    thread.start();
    thread.wait();
    return thread.Outcome();
}
