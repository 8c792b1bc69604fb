// What one process costs the machine, read from /proc: CPU time, wake-ups, resident memory, threads, open files.
#pragma once

#include <QtGlobal>

class ProcSampler
{
public:
    struct Snapshot
    {
        bool valid = false;
        qint64 cpuTicks = 0;  // user + system time in clock ticks
        qint64 runNs = 0;     // time on a CPU summed over the threads alive now (scheduler statistics)
        qint64 voluntarySwitches = 0;     // summed over the threads alive now: each one is a wake-up after a wait
        qint64 involuntarySwitches = 0;   // preemptions, summed the same way
        qint64 takenNs = 0;   // monotonic time of the reading
        qint64 rssKb = 0;
        int threads = 0;
        int fds = 0;
    };

    explicit ProcSampler(qint64 pid) : m_pid(pid) {}

    Snapshot take() const;
    // CPU used between two snapshots, in percent of one core: from the scheduler's
    // nanosecond run times when both have them, else from the 10 ms ticks.
    static double cpuPercent(const Snapshot &from, const Snapshot &to);
    // Voluntary context switches per second between two snapshots (threads that
    // ended in between are not counted, so measure where none end).
    static double wakeUpsPerSecond(const Snapshot &from, const Snapshot &to);
    static double preemptionsPerSecond(const Snapshot &from, const Snapshot &to);

private:
    qint64 m_pid;
};
