// Runs the test process unable to make a thread: its address space limited to about what it uses.
#pragma once

#include <condition_variable>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <vector>

// A new thread's stack no longer fits; small allocations still do. Keep the
// shortage short: a large allocation fails meanwhile too.
class ThreadShortage
{
public:
    ThreadShortage();
    ~ThreadShortage();
    ThreadShortage(const ThreadShortage &) = delete;
    ThreadShortage &operator=(const ThreadShortage &) = delete;

    bool isValid() const { return m_valid; }
    // Restores the limit.
    void end();

private:
    rlimit m_saved {};
    bool m_valid = false;
    bool m_ended = false;
    // The C library keeps the stacks of ended threads for new ones; these
    // hold every kept stack, so that a new thread must map a fresh one.
    std::vector<std::thread> m_holders;
    std::mutex m_lock;
    std::condition_variable m_release;
    bool m_released = false;
};
