// What one process costs the machine, read from /proc: CPU time, wake-ups, resident memory, threads, open files.
#include "procsampler.h"

#include "benchclock.h"

#include <QDir>
#include <QFile>
#include <unistd.h>

namespace {

// Returns an empty array when the file cannot be opened, for example once the process or one of
// its threads has exited, so callers treat empty as missing data.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Elapsed time between the two snapshots' monotonic stamps, in seconds: stamps 1 500 000 000 ns
// apart give 1.5.
double seconds(const ProcSampler::Snapshot &from, const ProcSampler::Snapshot &to)
{
    return double(to.takenNs - from.takenNs) / 1e9;
}

}

// Reads stat, status, then each thread's status and schedstat, and last the fd directory. It
// returns with valid still false when stat has fewer than 13 fields after the name or status is
// empty. Anything already filled in stays in that snapshot.
ProcSampler::Snapshot ProcSampler::take() const
{
    Snapshot s;
    const QString base = QStringLiteral("/proc/%1/").arg(m_pid);
    s.takenNs = BenchClock::nowNs();
    // The command name in parentheses may hold spaces; fields are counted after its closing one.
    const QByteArray line = readAll(base + QStringLiteral("stat"));
    // The +2 skips the ')' and the space after it, so fields[0] is the state field, the third on
    // the line.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // Fields 14 and 15 of the line (utime, stime) are 11 and 12 after the name.
    if (fields.size() < 13)
        return s;
    s.cpuTicks = fields[11].toLongLong() + fields[12].toLongLong();

    const QByteArray status = readAll(base + QStringLiteral("status"));
    if (status.isEmpty())
        return s;
    for (const QByteArray &row : status.split('\n')) {
        // simplified() turns tabs and runs of spaces into single spaces, so "VmRSS:\t  1234 kB"
        // splits into "VmRSS:", "1234", "kB".
        const QList<QByteArray> parts = row.simplified().split(' ');
        if (parts.size() < 2)
            continue;
        if (parts[0] == "VmRSS:")
            s.rssKb = parts[1].toLongLong();
        else if (parts[0] == "Threads:")
            s.threads = parts[1].toInt();
    }
    // The process's own status counts only its main thread's switches: every thread is read.
    const QString tasks = base + QStringLiteral("task/");
    // A thread that ends between the listing and the reads gives empty files, and those add
    // nothing to the sums.
    for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        for (const QByteArray &row : readAll(tasks + tid + QStringLiteral("/status")).split('\n')) {
            const QList<QByteArray> parts = row.simplified().split(' ');
            if (parts.size() < 2)
                continue;
            if (parts[0] == "voluntary_ctxt_switches:")
                s.voluntarySwitches += parts[1].toLongLong();
            else if (parts[0] == "nonvoluntary_ctxt_switches:")
                s.involuntarySwitches += parts[1].toLongLong();
        }
        // The first schedstat field is the thread's time on a CPU in nanoseconds. An empty element
        // converts to 0.
        const QList<QByteArray> sched = readAll(tasks + tid + QStringLiteral("/schedstat")).split(' ');
        if (!sched.isEmpty())
            s.runNs += sched[0].toLongLong();
    }
    // QDir::System is needed so that links whose target is not a path, such as sockets and pipes,
    // are counted too.
    s.fds = int(QDir(base + QStringLiteral("fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
    s.valid = true;
    return s;
}

// Uses the nanosecond run times when the earlier snapshot has them and the sum did not shrink.
// Otherwise it divides the tick difference by sysconf's ticks per second. Example: runNs grows by
// 50 000 000 over 2 s, so 100 × 0.05 / 2 = 2.5 %.
double ProcSampler::cpuPercent(const Snapshot &from, const Snapshot &to)
{
    const double s = seconds(from, to);
    if (!from.valid || !to.valid || s <= 0)
        return qQNaN();
    if (from.runNs > 0 && to.runNs >= from.runNs)
        return 100.0 * double(to.runNs - from.runNs) / 1e9 / s;
    return 100.0 * double(to.cpuTicks - from.cpuTicks) / double(sysconf(_SC_CLK_TCK)) / s;
}

// NaN when either snapshot is invalid or no time passed. Otherwise this is the difference of the
// summed switches per second.
double ProcSampler::wakeUpsPerSecond(const Snapshot &from, const Snapshot &to)
{
    const double s = seconds(from, to);
    return !from.valid || !to.valid || s <= 0 ? qQNaN() : double(to.voluntarySwitches - from.voluntarySwitches) / s;
}

// Same as the wake-ups, for involuntary switches.
double ProcSampler::preemptionsPerSecond(const Snapshot &from, const Snapshot &to)
{
    const double s = seconds(from, to);
    return !from.valid || !to.valid || s <= 0 ? qQNaN() : double(to.involuntarySwitches - from.involuntarySwitches) / s;
}
