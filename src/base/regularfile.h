#pragma once

#include <QString>

// Reading a package file on the PC. A FIFO, socket or device may carry a package's name (x.deb,
// x.ipa); opening one for reading could block for ever or have effects of its own, so every road
// that reads a package file opens it through OpenRegularFile.

// An owned file descriptor, closed when the object goes.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : m_fd(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    explicit operator bool() const { return valid(); }
    // The descriptor, no longer owned.
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int m_fd;
};

// Opens path for reading, only when it is a regular file (links to one are followed). The type is
// looked at before the open, so a FIFO or device is never opened at all, and again on the open
// descriptor (O_NONBLOCK, so a FIFO swapped in meanwhile cannot block the open); the descriptor comes
// back in blocking mode with close-on-exec set. An invalid descriptor when the path is not a regular
// file or cannot be opened; *error (when given) then says why, in Russian, without the path.
UniqueFd OpenRegularFile(const QString &path, QString *error = nullptr);

// The reason text for a path that is there but is no regular file ("это не обычный файл").
QString NotRegularFileText();
