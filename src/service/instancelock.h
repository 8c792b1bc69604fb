// One running pobrid per log directory: a lock file held for the process's life.
#pragma once

#include <QByteArray>
#include <QString>

// An advisory lock (flock) on a file. The kernel drops it when the process
// ends however it ends, so a crash leaves nothing stale behind.
class InstanceLock
{
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    enum Result { Taken, HeldElsewhere, Unavailable };
    // Takes the lock on the file at path (made when missing) and writes owner
    // into it. Taken: *holder is empty, or says why owner could not be
    // written. HeldElsewhere: *holder is what the holder wrote there;
    // Unavailable: the file cannot be opened or locked, *holder says why.
    Result acquire(const QString &path, const QByteArray &owner, QString *holder);
    void release();

    // The lock file of a log directory.
    static QString pathFor(const QString &logsDir);

private:
    int m_fd = -1;
};
