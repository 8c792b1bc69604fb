// How a serial proxy sleeps until it has work, and how another thread wakes it.
#include "workerwake.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTimer>
#include <memory>

bool WorkerWake::waitUntil(const std::function<bool()> &ready, QDeadlineTimer deadline)
{
    // Made only when the wait has to block: most waits for a byte find it
    // already there.
    std::unique_ptr<QTimer> alarm;
    bool looked = false;
    for (;;) {
        if (ready())
            return true;
        if (deadline.hasExpired()) {
            // A look without a wait still sees what has arrived but not yet
            // been announced (a port's bytes still in the kernel).
            if (!looked) {
                looked = true;
                QCoreApplication::processEvents();
                continue;
            }
            return false;
        }
        looked = true;
        if (!deadline.isForever()) {
            if (!alarm) {
                alarm = std::make_unique<QTimer>();
                alarm->setSingleShot(true);
                alarm->setTimerType(Qt::PreciseTimer);
            }
            // A timer may fire a little before the deadline it was set for.
            if (!alarm->isActive())
                alarm->start(int(qMax<qint64>(1, deadline.remainingTime())));
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

void WorkerWake::attach()
{
    QMutexLocker locker(&m_lock);
    m_dispatcher = QAbstractEventDispatcher::instance();
}

void WorkerWake::detach()
{
    QMutexLocker locker(&m_lock);
    m_dispatcher = nullptr;
}

void WorkerWake::wake()
{
    QMutexLocker locker(&m_lock);
    if (m_dispatcher)
        m_dispatcher->wakeUp();
}
