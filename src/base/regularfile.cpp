/*
 * Implements the owned descriptor and the checked open of package files: a type check on the path,
 * an open that cannot block, a second type check on the descriptor, and then blocking mode
 * restored.
 */
#include "base/regularfile.h"

#include "base/errnotext.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void UniqueFd::reset(int fd)
{
    // A negative value means no descriptor, so resetting an empty object closes nothing.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

QString NotRegularFileText()
{
    return QStringLiteral("это не обычный файл");
}

UniqueFd OpenRegularFile(const QString &path, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return UniqueFd();
    };
    auto failErrno = [&fail](int code) { return fail(ErrnoText(code)); };
    if (path.isEmpty())
        return failErrno(ENOENT);
    const QByteArray local = QFile::encodeName(path);
    struct stat st {};
    if (::stat(local.constData(), &st) != 0)
        return failErrno(errno);
    if (!S_ISREG(st.st_mode))
        return fail(NotRegularFileText());
    UniqueFd fd(::open(local.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return failErrno(errno);
    // This second check catches a file swapped in between the stat and the open.
    if (::fstat(fd.get(), &st) != 0)
        return failErrno(errno);
    if (!S_ISREG(st.st_mode))
        return fail(NotRegularFileText());
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return failErrno(errno);
    return fd;
}
