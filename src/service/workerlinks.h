// Pairs every port worker with its exchange worker on threads of their own, and stops the pairs again.
#pragma once

#include "iworker.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <functional>
#include <memory>

class LinkStatus;

// Durations of the linking, production values by default.
struct WorkerLinksTiming
{
    // Between attempts to start a pair that could not start (too few file
    // descriptors, or no thread could be made).
    int startRetryMs = 10000;
};

class WorkerLinks : public QObject
{
    Q_OBJECT
public:
    using Timing = WorkerLinksTiming;

    // File descriptors that must be free before a pair's threads start: each
    // thread's wake-up, and room for what its workers open first (a libusb
    // context, serial ports, the trace log).
    static constexpr int PAIR_DESCRIPTORS = 16;

    explicit WorkerLinks(const Timing &timing = Timing(), QObject *parent = nullptr);
    ~WorkerLinks() override;

    // Puts each worker on a thread of its own, connects the pair (data, link
    // state and the end of either reach the other) and starts the exchange
    // worker's thread, then the port worker's. The exchange worker must offer
    // the signals sendData(QByteArray) and finished() and the slots
    // onDataReceived(QByteArray), pause() and unpause(). May be called from
    // any thread; the threads are started, and their objects deleted, by
    // this object's thread. A pair that cannot start (descriptors short, no
    // thread) is said at ERROR and tried again after a pause; it counts as
    // live meanwhile. With a status, the port worker's line state and the
    // bytes both ways on its line are reported there.
    void link(IPortWorker *portWorker, IWorker *ofdWorker, std::shared_ptr<LinkStatus> status = nullptr);

    // Calls call on each port worker of that object name that has not
    // finished yet, in link order, until one call returns true, with the list
    // locked so no worker can be deleted meanwhile (call must not wait for the
    // worker's thread). False when no call returned true or none is live.
    bool withLivePortWorker(const QString &name, const std::function<bool(IPortWorker *)> &call) const;

    // Calls stop() directly on every port worker that has not finished yet,
    // in the order the pairs were linked, and drops the pairs still waiting
    // to start. Returns without waiting. The list
    // stays locked meanwhile, so that no worker can finish and be deleted
    // in between: a worker's stop() must not wait for its own thread.
    void stopAll();

    // The object names (as at linking) of the port workers that have not
    // finished yet, in link order. A worker is dropped the moment it emits
    // finished(), before it can be deleted; the names are copies, so a worker
    // that ends meanwhile is never touched.
    QStringList livePortWorkerNames() const;

    // Processes the calling thread's events until every linked pair's threads
    // have finished and been deleted, or the time is up; true when all have.
    // Meant for the thread this object lives in, after stopAll().
    bool waitForAll(int timeoutMs);

    // The port workers, shared with the watches that drop each worker as it
    // finishes; the watches may outlive this object.
    struct LiveList
    {
        struct Entry
        {
            IPortWorker *worker;
            QString name;
        };
        QMutex lock;
        QList<Entry> portWorkers;
    };

private:
    // A pair whose threads have not all started; a thread that has is null.
    struct PendingPair
    {
        IPortWorker *portWorker;
        IWorker *ofdWorker;
        QThread *portThread;
        QThread *ofdThread;
    };

    QThread *makeThread(IWorker *worker);
    // On this object's thread: starts what it can of a pair just linked, or
    // of every waiting pair (when the pause is over); what cannot start waits
    // for the next try.
    void startNew(IPortWorker *portWorker);
    void startPending();
    void startOrWait(QList<PendingPair> pairs);
    // False when the pair must wait (said in the log).
    bool tryStart(PendingPair &pair);
    void dropPending();

    Timing m_timing;
    std::shared_ptr<LiveList> m_live;
    mutable QMutex m_threadsLock;
    QList<QPointer<QThread>> m_threads;
    // Under m_threadsLock.
    QList<PendingPair> m_pending;
    QTimer m_retryTimer;
};
