// One running pobrid per log directory: a lock file held for the process's life.
#include "instancelock.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// What a holder writes is one short line; more is not ours.
constexpr qsizetype MAX_OWNER_BYTES = 1024;

} // namespace

InstanceLock::~InstanceLock()
{
    release();
}

QString InstanceLock::pathFor(const QString &logsDir)
{
    return logsDir + QStringLiteral("/pobrid.lock");
}

InstanceLock::Result InstanceLock::acquire(const QString &path, const QByteArray &owner, QString *holder)
{
    release();
    const QByteArray native = QFile::encodeName(path);
    // Not inherited by children: a systemctl run must not hold the lock.
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        *holder = QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return Unavailable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            QByteArray text(MAX_OWNER_BYTES, '\0');
            const ssize_t size = ::pread(fd, text.data(), size_t(text.size()), 0);
            text.truncate(qMax<ssize_t>(0, size));
            *holder = QString::fromUtf8(text.trimmed());
        } else {
            *holder = QStringLiteral("cannot lock %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
        }
        ::close(fd);
        return error == EWOULDBLOCK ? HeldElsewhere : Unavailable;
    }
    holder->clear();
    // The lock holds all the same; a second start just cannot name this holder.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, owner.constData(), size_t(owner.size()), 0) != owner.size())
        *holder = QStringLiteral("cannot write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    m_fd = fd;
    return Taken;
}

void InstanceLock::release()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}
