// What every run of the service sets for the whole process before anything else: file modes and the open-file limit.
#include "processlimits.h"

#ifndef Q_OS_WIN
#include <QFile>
#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace {

// Gives "unlimited" for UINT64_MAX and the plain decimal number otherwise; describe() uses it for
// all three figures.
QString figure(uint64_t value)
{
    return value == UINT64_MAX ? QStringLiteral("unlimited") : QString::number(value);
}

#ifndef Q_OS_WIN
// Turns RLIM_INFINITY into UINT64_MAX, so OpenFiles marks "unlimited" with one value whatever
// rlim_t is.
uint64_t toFigure(rlim_t value)
{
    return value == RLIM_INFINITY ? UINT64_MAX : uint64_t(value);
}

// Linux refuses an unlimited soft limit on descriptors: the most a process can have is fs.nr_open.
rlim_t highestOpenFileLimit()
{
    QFile file(QStringLiteral("/proc/sys/fs/nr_open"));
    bool ok = false;
    const qulonglong value = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toULongLong(&ok) : 0;
    // Falls back to 1048576 when the file cannot be opened, is not a number, or reads as zero.
    return ok && value > 0 ? rlim_t(value) : rlim_t(1048576);
}
#endif

} // namespace

void ProcessLimits::restrictNewFileModes()
{
#ifndef Q_OS_WIN
    ::umask(027);
#endif
}

ProcessLimits::OpenFiles ProcessLimits::raiseOpenFileLimit()
{
    OpenFiles result;
#ifndef Q_OS_WIN
    rlimit limit {};
    // When the limits cannot be read, every figure stays 0 and only error is set.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        result.error = QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }
    result.softBefore = result.soft = toFigure(limit.rlim_cur);
    result.hard = toFigure(limit.rlim_max);
    // The target is the hard limit. When the hard limit is unlimited, it is nr_open instead,
    // because an unlimited soft limit would be refused.
    const rlim_t target = limit.rlim_max == RLIM_INFINITY ? highestOpenFileLimit() : limit.rlim_max;
    // No call is made when soft is already unlimited or at least the target: soft stays equal to
    // softBefore and error stays empty. Example: soft 1024, hard 4096 gives target 4096, and soft
    // becomes 4096 only if setrlimit succeeds.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
        rlimit raised = limit;
        raised.rlim_cur = target;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            result.soft = toFigure(target);
        else
            result.error = QString::fromLocal8Bit(std::strerror(errno));
    }
#endif
    // On Windows nothing is read: the figures stay 0 and error stays empty.
    return result;
}

QString ProcessLimits::describe(const OpenFiles &limits)
{
    QString text = QStringLiteral("soft limit %1").arg(figure(limits.soft));
    if (limits.soft != limits.softBefore)
        text += QStringLiteral(" (raised from %1)").arg(figure(limits.softBefore));
    text += QStringLiteral(", hard limit %1").arg(figure(limits.hard));
    if (!limits.error.isEmpty())
        text += QStringLiteral("; could not raise the soft limit: %1").arg(limits.error);
    return text;
}
