#pragma once

#include <QStringList>

// Exit codes of the headless commands.
enum CliExit : int {
    ExitOk = 0,
    ExitWithErrors = 1, // ended normally, but error lines were written
    ExitStopped = 2,    // the action or command stopped
    ExitUsage = 64,     // wrong usage
};

// Each takes the arguments that follow its option.
int RunInfoCommand(const QStringList &args);          // --info FILE.ipa
int RunForgetHostKeyCommand(const QStringList &args); // --forget-host-key HOST[:PORT]
int RunUploadCommand(const QStringList &args);        // --upload [ROUTE] [...] FILE...
int RunInitCommand(const QStringList &args);          // --init [ROUTE] [...]
QString UsageText();
