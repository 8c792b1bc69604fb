// What every run of the service sets for the whole process before anything else: file modes and the open-file limit.
#pragma once

#include <QString>
#include <cstdint>

class ProcessLimits
{
public:
    struct OpenFiles
    {
        // UINT64_MAX: unlimited.
        uint64_t softBefore = 0;
        uint64_t soft = 0;
        uint64_t hard = 0;
        QString error;  // why the soft limit could not be raised; empty when it was (or had no need)
    };

    // umask 027: the logs hold full dumps of fiscal traffic, so nothing the
    // service creates (log directories, logs, archives) is open to everyone,
    // whatever umask it was started with.
    static void restrictNewFileModes();

    // Raises the soft open-file limit to the hard one: every register's
    // sockets, threads and ports take descriptors, and the usual soft limit
    // of 1024 runs out long before the system's.
    static OpenFiles raiseOpenFileLimit();

    // "soft limit 4096 (raised from 1024), hard limit 4096", for the log.
    static QString describe(const OpenFiles &limits);
};
