#include "cli/actioncommand.h"

#include "app/secrets.h"
#include "base/paths.h"
#include "app/settings.h"
#include "cli/clireporter.h"
#include "cli/commands.h"
#include "transfer/tunnel.h"
#include "transfer/workthread.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <string>

#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

namespace {

void PrintError(const QString &text)
{
    const QByteArray bytes = (QStringLiteral("brelo-upload: ") + text + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

int UsageError(const QString &why)
{
    PrintError(why);
    const QByteArray usage = (QLatin1Char('\n') + UsageText()).toUtf8();
    std::fwrite(usage.constData(), 1, size_t(usage.size()), stderr);
    return ExitUsage;
}

// The terminal's settings while the password prompt has its echo off, for the signal handler below.
termios g_promptTerminal{};

// Ctrl+C (or TERM, HUP) at the password prompt: the terminal gets its echo back and the program
// ends as a stopped action does. Only async-signal-safe calls.
void StopAtPrompt(int)
{
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_promptTerminal);
    const char newline = '\n';
    if (write(STDERR_FILENO, &newline, 1) < 0) {
        // the terminal is gone; nothing more to tell
    }
    _exit(ExitStopped);
}

// The first line of standard input, without its line break. A terminal does not echo it.
QString ReadPasswordLine()
{
    const bool terminal = isatty(STDIN_FILENO);
    termios saved{};
    const bool silenced = terminal && tcgetattr(STDIN_FILENO, &saved) == 0;
    constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction previous[std::size(kStopSignals)]{};
    if (silenced) {
        g_promptTerminal = saved;
        struct sigaction stop {};
        stop.sa_handler = StopAtPrompt;
        sigemptyset(&stop.sa_mask);
        for (int s : kStopSignals)
            sigaddset(&stop.sa_mask, s);
        for (size_t i = 0; i < std::size(kStopSignals); ++i)
            sigaction(kStopSignals[i], &stop, &previous[i]);
        std::fputs("Пароль root: ", stderr);
        std::fflush(stderr);
        termios silent = saved;
        silent.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    // Read byte by byte past stdio, whose buffer would keep a copy; a growing line moves to a larger
    // buffer only after the old one is wiped.
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || c == '\n')
            break;
        if (line.size() == line.capacity()) {
            std::string larger;
            larger.reserve(line.capacity() * 2 + 64);
            larger.assign(line);
            WipeSecret(line);
            line.swap(larger);
        }
        line.push_back(c);
    }
    c = 0;
    if (silenced) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        for (size_t i = 0; i < std::size(kStopSignals); ++i)
            sigaction(kStopSignals[i], &previous[i], nullptr);
        std::fputs("\n", stderr);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    QString password = QString::fromUtf8(line.data(), qsizetype(line.size()));
    WipeSecret(line);
    return password;
}

// Ctrl+C, TERM and HUP stop the action cleanly (its staging folder removed, the tunnel closed);
// a second one ends the program at once.
class StopSignals {
public:
    explicit StopSignals(TWorkThread &thread)
    {
        sigemptyset(&m_set);
        for (int s : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&m_set, s);
        // Blocked before the worker starts, so that it inherits the mask and only the descriptor
        // receives them.
        pthread_sigmask(SIG_BLOCK, &m_set, &m_saved);
        m_fd = signalfd(-1, &m_set, SFD_CLOEXEC | SFD_NONBLOCK);
        if (m_fd < 0)
            return;
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this, &thread] {
            signalfd_siginfo info{};
            while (read(m_fd, &info, sizeof info) == sizeof info) {
                if (m_received++ > 0)
                    _exit(ExitStopped);
                thread.Cancel();
            }
        });
    }
    ~StopSignals()
    {
        m_notifier.reset();
        if (m_fd >= 0)
            close(m_fd);
        pthread_sigmask(SIG_SETMASK, &m_saved, nullptr);
    }
    bool Received() const { return m_received > 0; }

private:
    sigset_t m_set{};
    sigset_t m_saved{};
    int m_fd = -1;
    int m_received = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

int RunAction(ActionKind kind, const QStringList &args)
{
    // A reader of the log that goes away must not kill the action half-way; the output is simply lost.
    std::signal(SIGPIPE, SIG_IGN);
    const ActionArguments parsed = ParseActionArguments(args, kind == ActionKind::Upload);
    if (!parsed.error.isEmpty())
        return UsageError(parsed.error);

    const Settings settings;
    ActionInputs inputs;
    ConnectionInputs &connection = inputs.connection;
    connection.direct = parsed.route == ActionArguments::Route::Saved
                            ? Settings::ParseDirectConnect(settings.Read(SettingKeys::directconnect))
                            : parsed.route == ActionArguments::Route::Direct;
    connection.portText = parsed.route == ActionArguments::Route::Port ? parsed.port
                                                                       : settings.Read(SettingKeys::iport);
    connection.ip = parsed.route == ActionArguments::Route::Direct ? parsed.ip : settings.Read(SettingKeys::wifiIp);
    connection.tunnelCommand = parsed.tunnel ? *parsed.tunnel : settings.Read(SettingKeys::tunnel);
    connection.login = parsed.login ? *parsed.login : settings.Read(SettingKeys::login);
    if (parsed.passwordStdin) {
        connection.password = ReadPasswordLine();
    } else {
        bool unreadable = false;
        connection.password = settings.ReadPassword(&unreadable);
        if (unreadable) {
            PrintError(
                QStringLiteral("сохранённый пароль root не удаётся прочитать; "
                               "задайте его в окне программы или через --password-stdin"));
            return ExitStopped;
        }
    }
    inputs.stagingDir = AppPaths::StagingDir();

    CliReporter reporter(stdout, stderr, isatty(STDERR_FILENO));
    // The upload list's own rule: a path stands once; relative paths are taken from here.
    for (const QString &file : parsed.files) {
        const QString path = QFileInfo(file).absoluteFilePath();
        if (inputs.uploadList.contains(path))
            reporter.ShowMessage(QStringLiteral("Уже есть в списке: \r\n") + path);
        else
            inputs.uploadList << path;
    }

    TWorkThread thread(kind, inputs, reporter);
    bool cancelled = false;
    {
        StopSignals stopSignals(thread);
        QEventLoop loop;
        QObject::connect(&thread, &QThread::finished, &loop, &QEventLoop::quit);
        thread.start();
        loop.exec();
        thread.wait();
        cancelled = stopSignals.Received();
    }
    reporter.FinishProgress();
    // The action is over: the password's characters go (the worker's copy shares them).
    WipeSecret(connection.password);

    // The tunnel this run started (or took over from a run that had ended) ends with it; the tunnel
    // of another running copy, used here, stays.
    if (!connection.direct)
        CloseTunnel(FindTunnelWindow(TunnelLookup::Own));

    // Nothing uploaded is nothing done: the same exit as for an empty list.
    if (cancelled || thread.Outcome() != ActionOutcome::Completed)
        return ExitStopped;
    return reporter.ErrorLineCount() > 0 ? ExitWithErrors : ExitOk;
}

} // namespace

int RunUploadCommand(const QStringList &args)
{
    return RunAction(ActionKind::Upload, args);
}

int RunInitCommand(const QStringList &args)
{
    return RunAction(ActionKind::Companion, args);
}

QString UsageText()
{
    return QStringLiteral(
        "Использование:\n"
        "  brelo-upload [ФАЙЛ...]\n"
        "      Открывает окно программы; файлы попадают в список для загрузки.\n"
        "  brelo-upload --upload [МАРШРУТ] [--password-stdin] [--login ИМЯ] [--tunnel КОМАНДА]\n"
        "               [--] ФАЙЛ...\n"
        "      Заливает перечисленные файлы IPA и DEB на девайс без окна: IPA распаковываются и\n"
        "      закачиваются в /Applications/, DEB закачиваются в /etc/ и ставятся через dpkg.\n"
        "      На rootless-джейлбрейке (есть /var/jb): приложения в /var/jb/Applications/,\n"
        "      DEB через /var/tmp/ и /var/jb/usr/bin/dpkg. Каждое залитое приложение\n"
        "      регистрируется командой uicache -p, если она есть на девайсе.\n"
        "      Прочие файлы пропускаются.\n"
        "  brelo-upload --init [МАРШРУТ] [--password-stdin] [--login ИМЯ] [--tunnel КОМАНДА]\n"
        "      Запускает на девайсе инициализацию через Brelo App\n"
        "      (/Applications/Brelo.app/Brelo justinit, на rootless - /var/jb/Applications/...)\n"
        "      и выводит её ответ.\n"
        "  brelo-upload --info ФАЙЛ.ipa\n"
        "      Выводит ключи и значения верхнего уровня из Info.plist приложения в IPA.\n"
        "  brelo-upload --forget-host-key ХОСТ[:ПОРТ]\n"
        "      Забывает запомненный ключ SSH-сервера по этому адресу (порт по умолчанию 22),\n"
        "      например после замены девайса за тем же портом туннеля.\n"
        "  brelo-upload --help\n"
        "      Эта справка.\n"
        "\n"
        "Маршрут (без него выбирают сохранённые настройки, как в окне):\n"
        "  --direct IP         напрямую к порту 22 по IP девайса\n"
        "  --port N            через USB-туннель: 127.0.0.1, локальный порт N\n"
        "Прочие параметры:\n"
        "  --password-stdin    пароль root берётся из первой строки стандартного ввода;\n"
        "                      без него - сохранённый пароль\n"
        "  --login ИМЯ         вход под этим пользователем вместо настройки login: root - только\n"
        "                      root; другое имя - этот пользователь, права root через sudo.\n"
        "                      Без него и без настройки: root, а если девайс не пускает root -\n"
        "                      mobile с тем же паролем и правами root через sudo\n"
        "  --tunnel КОМАНДА    команда туннеля на этот запуск вместо настройки tunnel\n"
        "                      (по умолчанию \"iproxy {port}:22\"; {port} заменяется портом)\n"
        "  --                  дальше только имена файлов\n"
        "\n"
        "Вывод:\n"
        "  Каждая строка лога сразу выводится в стандартный вывод, как её показывает окно.\n"
        "  Каждая строка ошибки сразу выводится в стандартный поток ошибок в виде\n"
        "  \"error[S]: текст\", где S - серьёзность: 0 незначительная, 1 серьёзная,\n"
        "  2 критическая. Туда же идут сообщения (\"message: текст\") и подробности об\n"
        "  ошибке (\"details: текст\"). Ход распаковки и закачки показывается одной\n"
        "  обновляемой строкой в стандартном потоке ошибок, только если это терминал.\n"
        "  Туннель, запущенный этим запуском, закрывается при его окончании.\n"
        "  Ctrl+C останавливает действие (папка распаковки удаляется).\n"
        "\n"
        "Коды выхода:\n"
        "  0   действие выполнено, ошибок нет\n"
        "  1   действие выполнено, но были строки ошибок\n"
        "  2   действие остановлено: пустой список, девайс недоступен, не удалось\n"
        "      подключиться или войти, прочие остановки, прерывание\n"
        "  64  неверное использование\n");
}
