// How a serial proxy sleeps until it has work, and how another thread wakes it.
#pragma once

#include <QDeadlineTimer>
#include <QMutex>
#include <functional>

class QAbstractEventDispatcher;

// A worker waits in its thread's event dispatcher, so that a port's bytes, a
// queued call of its partner and its timers all end the wait at once. The
// object is shared (std::shared_ptr) between the worker and whoever stops it,
// so a wake-up that races with the worker's end never touches a worker that
// has gone: the worker detaches before it says it has finished.
class WorkerWake
{
public:
    // On the worker's thread: processes that thread's events, blocking while
    // there are none, until ready() holds or the deadline passes. Returns
    // ready(); ready() is looked at before anything is processed.
    static bool waitUntil(const std::function<bool()> &ready,
                          QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));

    // On the worker's thread, around the worker's loop.
    void attach();
    void detach();
    // From any thread: a wait in progress (or the next one) returns and
    // looks at its condition again. Does nothing unless attached.
    void wake();

private:
    QMutex m_lock;
    QAbstractEventDispatcher *m_dispatcher = nullptr;
};
