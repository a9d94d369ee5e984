/*
 * Turns the words after --upload or --init into an ActionArguments. ParseActionArguments walks the
 * list and sorts each word into a file or an option. Each option, with its value, goes to an
 * ArgumentParser that writes into the same ActionArguments. The parser itself remembers only
 * whether a route was given; repeats of --tunnel and --login are caught through their optionals.
 * The first failure sets error and ends the walk, so a caller must check error before trusting any
 * other field, since fields filled before the failure stay set.
 */
#include "cli/actioncommand.h"

#include "transfer/port.h"

#include <QRegularExpression>

namespace {

// The options of --upload and --init, one at a time. Each step returns false with parsed.error set.
class ArgumentParser {
public:
    explicit ArgumentParser(ActionArguments &parsed) : m_parsed(parsed) {}

    // Options listed here take the next argument as their value. --password-stdin is a flag, and
    // any other word that starts with a dash reaches Option with an empty value and is refused
    // there.
    static bool NeedsValue(const QString &option)
    {
        return option == QLatin1String("--direct") || option == QLatin1String("--port")
               || option == QLatin1String("--tunnel") || option == QLatin1String("--login");
    }

    bool Option(const QString &option, const QString &value)
    {
        if (option == QLatin1String("--direct") || option == QLatin1String("--port"))
            return Route(option, value);
        if (option == QLatin1String("--tunnel")) {
            if (m_parsed.tunnel)
                return Fail(QStringLiteral("--tunnel задаётся один раз"));
            m_parsed.tunnel = value;
            return true;
        }
        if (option == QLatin1String("--login"))
            return Login(value);
        if (option == QLatin1String("--password-stdin")) {
            m_parsed.passwordStdin = true;
            return true;
        }
        return Fail(QStringLiteral("неизвестный параметр: ") + option);
    }

    bool Fail(const QString &why)
    {
        m_parsed.error = why;
        return false;
    }

private:
    // --direct and --port share one slot, so a second of either fails, even the same option
    // repeated. The IP is stored as given, unchecked; the port stays text once ParsePortText
    // accepts it.
    bool Route(const QString &option, const QString &value)
    {
        if (m_routeGiven)
            return Fail(QStringLiteral("маршрут задаётся один раз: --direct IP или --port N"));
        m_routeGiven = true;
        if (option == QLatin1String("--direct")) {
            m_parsed.route = ActionArguments::Route::Direct;
            m_parsed.ip = value;
            return true;
        }
        if (!ParsePortText(value))
            return Fail(QStringLiteral("--port ждёт номер порта от 1 до 65535: ") + value);
        m_parsed.route = ActionArguments::Route::Port;
        m_parsed.port = value;
        return true;
    }

    bool Login(const QString &value)
    {
        if (m_parsed.login)
            return Fail(QStringLiteral("--login задаётся один раз"));
        // A user name is one word: it goes to the device as it is.
        static const QRegularExpression userName(QStringLiteral("^[A-Za-z_][A-Za-z0-9_.-]*$"));
        // Example: "mobile" and "_svc.1" match; "1root" (leading digit) and "a;b" do not.
        if (!userName.match(value).hasMatch())
            return Fail(QStringLiteral("--login ждёт имя пользователя: ") + value);
        m_parsed.login = value;
        return true;
    }

    ActionArguments &m_parsed;
    bool m_routeGiven = false;
};

} // namespace

ActionArguments ParseActionArguments(const QStringList &args, bool takesFiles)
{
    ActionArguments parsed;
    ArgumentParser parser(parsed);
    bool optionsEnded = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        // A word is a file after "--", when it does not start with '-', or when it is a lone "-".
        if (optionsEnded || !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
            // --init takes no files, so the first such word ends the parse with an error.
            if (!takesFiles) {
                parser.Fail(QStringLiteral("--init не принимает файлов: ") + arg);
                return parsed;
            }
            parsed.files << arg;
            continue;
        }
        if (arg == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        QString value;
        if (ArgumentParser::NeedsValue(arg)) {
            // A missing, empty or dash-led value fails, so "--port --tunnel x" reports the missing
            // port instead of taking "--tunnel" as it. A value beginning with '-' therefore cannot
            // be given.
            if (i + 1 >= args.size() || args.at(i + 1).isEmpty() || args.at(i + 1).startsWith(QLatin1Char('-'))) {
                parser.Fail(arg + QStringLiteral(" требует значения"));
                return parsed;
            }
            value = args.at(++i);
        }
        if (!parser.Option(arg, value))
            return parsed;
    }
    return parsed;
}
