#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The options of --upload and --init, as given on the command line.
struct ActionArguments {
    enum class Route {
        Saved,  // the saved settings choose, as in the window
        Direct, // --direct IP: port 22 of that address
        Port,   // --port N: the tunnel route through local port N
    };
    Route route = Route::Saved;
    QString ip;
    QString port;
    bool passwordStdin = false;
    std::optional<QString> tunnel; // --tunnel COMMAND, replacing the "tunnel" setting
    std::optional<QString> login;  // --login USER, replacing the "login" setting
    QStringList files;
    QString error; // not empty: wrong usage, and why
};

// Parses the arguments that follow --upload (takesFiles) or --init. Options may stand before or
// between the files; "--" ends them.
ActionArguments ParseActionArguments(const QStringList &args, bool takesFiles);
