/*
 * Opens a non-blocking TCP connection, trying each resolved address in turn under one shared
 * deadline, and defines the interruption text used across the SSH code. ConnectTcp starts each
 * connect and hands one still in progress to WaitConnected. WaitConnected polls in slices of at
 * most 100 ms, so stopped() is checked regularly. The first address that connects gets TCP_NODELAY
 * and is returned, and a failure keeps the reason from the last address tried.
 */
#include "transfer/ssh/tcpconnect.h"

#include <functional>

#include <QByteArray>
#include <QDeadlineTimer>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

const QString kInterruptedText = QStringLiteral("Действие прервано.");

namespace {
constexpr int kSliceMs = 100;

// Waits for a non-blocking connect() under way: 0 when connected, otherwise -1 with errno saying why
// (ETIMEDOUT once the deadline has passed). Ends early, with -1, once stopped() says so.
int WaitConnected(int fd, const QDeadlineTimer &deadline, const std::function<bool()> &stopped)
{
    // Preset so that a loop that never runs, because the deadline has already passed, reports a
    // time-out.
    errno = ETIMEDOUT;
    while (!stopped() && !deadline.hasExpired()) {
        pollfd p{fd, POLLOUT, 0};
        // Each wait is the smaller of one slice and the time left; for example, 40 ms left gives a
        // 40 ms poll.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<qint64>(kSliceMs, deadline.remainingTime())));
        // EINTR only repeats the loop.
        if (ready < 0 && errno != EINTR)
            return -1;
        if (ready > 0) {
            int soError = 0;
            socklen_t length = sizeof soError;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
            if (soError == 0)
                return 0;
            errno = soError;
            return -1;
        }
        // A slice passed with nothing ready; errno is reset because poll may have changed it, in
        // case the loop ends now.
        errno = ETIMEDOUT;
    }
    return -1;
}
} // namespace

int ConnectTcp(const QString &host, int port, int timeoutMs, const std::function<bool()> &stopped, QString *error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV because the port is passed as digits; AI_ADDRCONFIG skips address families
    // for which the machine has no address.
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo *found = nullptr;
    const QByteArray service = QByteArray::number(port);
    const int rc = ::getaddrinfo(host.toUtf8().constData(), service.constData(), &hints, &found);
    if (rc != 0 || !found) {
        *error = QStringLiteral("адрес «%1» не найден: %2").arg(host, QString::fromLocal8Bit(::gai_strerror(rc)));
        return -1;
    }
    // Frees the address list on every return path below.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    // One deadline for all addresses together: a first address that times out uses up the whole
    // time.
    QDeadlineTimer deadline(timeoutMs);
    QString lastReason;
    for (addrinfo *a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            lastReason = ErrnoText(errno);
            continue;
        }
        int result = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (result != 0 && errno == EINPROGRESS) {
            result = WaitConnected(fd, deadline, stopped);
            // An interruption abandons all remaining addresses, not just this one.
            if (stopped()) {
                ::close(fd);
                *error = kInterruptedText;
                return -1;
            }
        }
        if (result == 0) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        // A time-out is shown with the limit; for example, 5000 gives the no-answer-within-5000-ms
        // text.
        lastReason = errno == ETIMEDOUT ? QStringLiteral("нет ответа за %1 мс").arg(timeoutMs) : ErrnoText(errno);
        ::close(fd);
        // Once the deadline has passed, later addresses would get no time, so the loop ends.
        if (deadline.hasExpired())
            break;
    }
    *error = lastReason;
    return -1;
}
