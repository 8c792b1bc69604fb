// The process's own resource use, as the standard process_* metrics report it.
#include "processstats.h"

#include <QByteArrayList>
#include <QDir>
#include <QFile>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// /proc files are small; this bounds a read of a file that is not.
constexpr qint64 MAX_PROC_FILE_BYTES = 64 * 1024;

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(MAX_PROC_FILE_BYTES) : QByteArray();
}

} // namespace

ProcessStats ProcessStats::current()
{
    struct rlimit limit = {};
    const double maxFds = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? double(limit.rlim_cur) : -1;
    return read(QStringLiteral("/proc"), maxFds);
}

ProcessStats ProcessStats::read(const QString &procRoot, double maxFds)
{
    ProcessStats stats;
    stats.maxFds = maxFds;
    const QDir fds(procRoot + QStringLiteral("/self/fd"));
    if (fds.exists())
        stats.openFds = fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();

    const double pageSize = double(::sysconf(_SC_PAGESIZE));
    const QByteArrayList statm = readFile(procRoot + QStringLiteral("/self/statm")).simplified().split(' ');
    if (statm.size() >= 2) {
        stats.virtualMemoryBytes = statm[0].toDouble() * pageSize;
        stats.residentMemoryBytes = statm[1].toDouble() * pageSize;
    }

    // The command name in parentheses may hold spaces: fields count from its end.
    const QByteArray stat = readFile(procRoot + QStringLiteral("/self/stat"));
    const QByteArrayList fields = stat.mid(stat.lastIndexOf(')') + 2).simplified().split(' ');
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    // Fields from "state" (the third of the line): utime is the 14th, stime the 15th, starttime the 22nd.
    if (stat.contains(')') && fields.size() >= 20 && ticks > 0) {
        stats.cpuSeconds = (fields[11].toDouble() + fields[12].toDouble()) / ticks;
        for (const QByteArray &line : readFile(procRoot + QStringLiteral("/stat")).split('\n')) {
            if (line.startsWith("btime "))
                stats.startTimeSeconds = line.mid(6).trimmed().toDouble() + fields[19].toDouble() / ticks;
        }
    }
    return stats;
}
