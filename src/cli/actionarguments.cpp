#include "cli/actioncommand.h"

#include "transfer/port.h"

#include <QRegularExpression>

ActionArguments ParseActionArguments(const QStringList &args, bool takesFiles)
{
    ActionArguments parsed;
    bool routeGiven = false;
    bool optionsEnded = false;
    auto fail = [&parsed](const QString &why) {
        parsed.error = why;
        return parsed;
    };
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (optionsEnded || !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
            if (!takesFiles)
                return fail(QStringLiteral("--init не принимает файлов: ") + arg);
            parsed.files << arg;
            continue;
        }
        if (arg == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        const bool needsValue = arg == QLatin1String("--direct") || arg == QLatin1String("--port")
                                || arg == QLatin1String("--tunnel") || arg == QLatin1String("--login");
        QString value;
        if (needsValue) {
            if (i + 1 >= args.size() || args.at(i + 1).isEmpty() || args.at(i + 1).startsWith(QLatin1Char('-')))
                return fail(arg + QStringLiteral(" требует значения"));
            value = args.at(++i);
        }
        if (arg == QLatin1String("--direct") || arg == QLatin1String("--port")) {
            if (routeGiven)
                return fail(QStringLiteral("маршрут задаётся один раз: --direct IP или --port N"));
            routeGiven = true;
            if (arg == QLatin1String("--direct")) {
                parsed.route = ActionArguments::Route::Direct;
                parsed.ip = value;
            } else {
                if (!ParsePortText(value))
                    return fail(QStringLiteral("--port ждёт номер порта от 1 до 65535: ") + value);
                parsed.route = ActionArguments::Route::Port;
                parsed.port = value;
            }
        } else if (arg == QLatin1String("--tunnel")) {
            if (parsed.tunnel)
                return fail(QStringLiteral("--tunnel задаётся один раз"));
            parsed.tunnel = value;
        } else if (arg == QLatin1String("--login")) {
            if (parsed.login)
                return fail(QStringLiteral("--login задаётся один раз"));
            // A user name is one word: it goes to the device as it is.
            static const QRegularExpression userName(QStringLiteral("^[A-Za-z_][A-Za-z0-9_.-]*$"));
            if (!userName.match(value).hasMatch())
                return fail(QStringLiteral("--login ждёт имя пользователя: ") + value);
            parsed.login = value;
        } else if (arg == QLatin1String("--password-stdin")) {
            parsed.passwordStdin = true;
        } else {
            return fail(QStringLiteral("неизвестный параметр: ") + arg);
        }
    }
    return parsed;
}
