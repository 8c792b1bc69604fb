// The process's own resource use, as the standard process_* metrics report it.
#pragma once

#include <QString>

// Negative: not known (another system, or /proc unreadable).
struct ProcessStats
{
    double openFds = -1;
    double maxFds = -1;
    double virtualMemoryBytes = -1;
    double residentMemoryBytes = -1;
    double cpuSeconds = -1;
    double startTimeSeconds = -1;

    // This process now, from /proc and its resource limits.
    static ProcessStats current();
    // The same from the files of another /proc (tests): procRoot holds
    // self/fd, self/stat, self/statm and stat; maxFds is the descriptor limit.
    static ProcessStats read(const QString &procRoot, double maxFds);
};
