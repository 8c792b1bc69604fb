// Pairs every port worker with its exchange worker on threads of their own, and stops the pairs again.
#include "workerlinks.h"

#include "logger.h"
#include "statusboard.h"
#include "utils.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

namespace {

// A child of the port worker, so it lives and dies on the worker's thread:
// the worker's finished() reaches it directly, before the worker's deferred
// deletion can run, and takes the worker off the live list.
class PortWatch : public QObject
{
    Q_OBJECT
public:
    PortWatch(IPortWorker *worker, std::shared_ptr<WorkerLinks::LiveList> live)
        : QObject(worker)
        , m_worker(worker)
        , m_live(std::move(live))
    {
    }

public slots:
    void portWorkerFinished()
    {
        QMutexLocker locker(&m_live->lock);
        m_live->portWorkers.removeIf([this](const WorkerLinks::LiveList::Entry &entry) { return entry.worker == m_worker; });
    }

private:
    IPortWorker *m_worker;
    std::shared_ptr<WorkerLinks::LiveList> m_live;
};

// Reports a pair's line to its status. One is a child of each worker whose
// signals it takes, so it lives and dies on the thread that emits them. The
// port worker's one also knows the live list, for its end.
class LineWatch : public QObject
{
    Q_OBJECT
public:
    LineWatch(IWorker *worker, std::shared_ptr<LinkStatus> status,
              std::shared_ptr<WorkerLinks::LiveList> live = nullptr)
        : QObject(worker)
        , m_worker(worker)
        , m_name(worker->objectName())
        , m_status(std::move(status))
        , m_live(std::move(live))
    {
    }

public slots:
    void up() { m_status->lineUp(); }
    void down() { m_status->lineDown(); }
    void ended()
    {
        // A link that has taken this one's place under the same name (a
        // register plugged back in as this one gave up) owns the line now.
        // Under the lock, so its start is reported either after this end or
        // not at all overwritten by it.
        QMutexLocker locker(&m_live->lock);
        for (const WorkerLinks::LiveList::Entry &entry : std::as_const(m_live->portWorkers)) {
            if (entry.name == m_name && entry.worker != m_worker)
                return;
        }
        m_status->lineEnded(StatusBoard::instance().stopping());
    }
    void fromRegister(const QByteArray &data) { m_status->bytesFromRegister(data.size()); }
    void toRegister(const QByteArray &data) { m_status->bytesToRegister(data.size()); }

private:
    IWorker *m_worker;
    QString m_name;
    std::shared_ptr<LinkStatus> m_status;
    std::shared_ptr<WorkerLinks::LiveList> m_live;
};

} // namespace

WorkerLinks::WorkerLinks(const Timing &timing, QObject *parent)
    : QObject(parent)
    , m_timing(timing)
    , m_live(std::make_shared<LiveList>())
{
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &WorkerLinks::startPending);
}

WorkerLinks::~WorkerLinks()
{
    dropPending();
}

QThread *WorkerLinks::makeThread(IWorker *worker)
{
    auto *thread = new QThread;
    worker->moveToThread(thread);
    connect(thread, SIGNAL(started()), worker, SLOT(start()));
    connect(thread, SIGNAL(finished()), worker, SLOT(stop()));
    connect(worker, SIGNAL(finished()), thread, SLOT(quit()));
    connect(worker, SIGNAL(finished()), worker, SLOT(deleteLater()));
    connect(thread, SIGNAL(finished()), thread, SLOT(deleteLater()));
    // A thread object's deferred deletion runs in the thread that owns the
    // object; a linking thread without an event loop would never run it.
    if (thread->thread() != this->thread())
        thread->moveToThread(this->thread());
    QMutexLocker locker(&m_threadsLock);
    // Pairs come and go for as long as the service runs (hotplug).
    m_threads.removeAll(QPointer<QThread>());
    m_threads.append(thread);
    return thread;
}

void WorkerLinks::link(IPortWorker *portWorker, IWorker *ofdWorker, std::shared_ptr<LinkStatus> status)
{
    auto *watch = new PortWatch(portWorker, m_live);
    connect(portWorker, SIGNAL(finished()), watch, SLOT(portWorkerFinished()), Qt::DirectConnection);
    if (status) {
        auto *line = new LineWatch(portWorker, status, m_live);
        connect(portWorker, SIGNAL(portConnectionEstablished()), line, SLOT(up()), Qt::DirectConnection);
        connect(portWorker, SIGNAL(portConnectionLost()), line, SLOT(down()), Qt::DirectConnection);
        connect(portWorker, SIGNAL(finished()), line, SLOT(ended()), Qt::DirectConnection);
        connect(portWorker, SIGNAL(portDataReceived(QByteArray)), line, SLOT(fromRegister(QByteArray)), Qt::DirectConnection);
        connect(ofdWorker, SIGNAL(sendData(QByteArray)), new LineWatch(ofdWorker, status), SLOT(toRegister(QByteArray)),
                Qt::DirectConnection);
    }
    QThread *portThread = makeThread(portWorker);
    QThread *ofdThread = makeThread(ofdWorker);

    connect(ofdWorker, SIGNAL(sendData(QByteArray)), portWorker, SLOT(onOfdDataReceived(QByteArray)));
    connect(portWorker, SIGNAL(portDataReceived(QByteArray)), ofdWorker, SLOT(onDataReceived(QByteArray)));
    connect(portWorker, SIGNAL(finished()), ofdWorker, SLOT(stop()));
    connect(ofdWorker, SIGNAL(finished()), portWorker, SLOT(stop()));
    connect(portWorker, SIGNAL(portConnectionLost()), ofdWorker, SLOT(pause()));
    connect(portWorker, SIGNAL(portConnectionEstablished()), ofdWorker, SLOT(unpause()));

    {
        QMutexLocker locker(&m_live->lock);
        m_live->portWorkers.append({portWorker, portWorker->objectName()});
        if (status)
            status->lineStarted();
    }
    {
        QMutexLocker locker(&m_threadsLock);
        m_pending.append({portWorker, ofdWorker, portThread, ofdThread});
    }
    // Started only where their objects are deleted: a thread that ends at
    // once can then not be gone before its start has been checked.
    if (QThread::currentThread() == thread())
        startNew(portWorker);
    else
        QMetaObject::invokeMethod(this, [this, portWorker] { startNew(portWorker); }, Qt::QueuedConnection);
}

void WorkerLinks::startNew(IPortWorker *portWorker)
{
    QList<PendingPair> pairs;
    {
        QMutexLocker locker(&m_threadsLock);
        // Gone when a stop has dropped it meanwhile.
        for (int i = 0; i < m_pending.size(); ++i) {
            if (m_pending.at(i).portWorker == portWorker) {
                pairs.append(m_pending.takeAt(i));
                break;
            }
        }
    }
    startOrWait(pairs);
}

void WorkerLinks::startPending()
{
    QList<PendingPair> pairs;
    {
        QMutexLocker locker(&m_threadsLock);
        pairs.swap(m_pending);
    }
    startOrWait(pairs);
}

void WorkerLinks::startOrWait(QList<PendingPair> pairs)
{
    QList<PendingPair> waiting;
    for (PendingPair &pair : pairs) {
        if (!tryStart(pair))
            waiting.append(pair);
    }
    if (waiting.isEmpty())
        return;
    {
        QMutexLocker locker(&m_threadsLock);
        m_pending = waiting + m_pending;
    }
    if (!m_retryTimer.isActive())
        m_retryTimer.start(m_timing.startRetryMs);
}

bool WorkerLinks::tryStart(PendingPair &pair)
{
    const Logger log(pair.portWorker->objectName());
    // Making a thread's wake-up with no descriptor left ends the process.
    if (!descriptorsAvailable(PAIR_DESCRIPTORS)) {
        log.error(QStringLiteral("Link not started: fewer than %1 file descriptors free; next try in %2 ms")
                      .arg(PAIR_DESCRIPTORS)
                      .arg(m_timing.startRetryMs));
        return false;
    }
    for (QThread **thread : {&pair.ofdThread, &pair.portThread}) {
        if (!*thread)
            continue;
        if (!startThread(*thread)) {
            log.error(QStringLiteral("Link not started: no thread could be made; next try in %1 ms")
                          .arg(m_timing.startRetryMs));
            return false;
        }
        *thread = nullptr;
    }
    return true;
}

void WorkerLinks::stopAll()
{
    {
        QMutexLocker locker(&m_live->lock);
        for (const LiveList::Entry &entry : std::as_const(m_live->portWorkers))
            entry.worker->stop();
    }
    dropPending();
}

void WorkerLinks::dropPending()
{
    QList<PendingPair> pairs;
    {
        QMutexLocker locker(&m_threadsLock);
        pairs.swap(m_pending);
    }
    for (const PendingPair &pair : std::as_const(pairs)) {
        // Ended as if its port worker had finished: it leaves the live list,
        // and an exchange worker that runs already is stopped through its
        // queued connection, which cannot reach it once it is gone.
        QMetaObject::invokeMethod(pair.portWorker, "finished", Qt::DirectConnection);
        delete pair.portWorker;
        delete pair.portThread;
        if (pair.ofdThread) {
            delete pair.ofdWorker;
            delete pair.ofdThread;
        }
    }
}

bool WorkerLinks::withLivePortWorker(const QString &name, const std::function<bool(IPortWorker *)> &call) const
{
    QMutexLocker locker(&m_live->lock);
    // A link that has given up may still be listed beside the one that took its place.
    for (const LiveList::Entry &entry : std::as_const(m_live->portWorkers)) {
        if (entry.name == name && call(entry.worker))
            return true;
    }
    return false;
}

QStringList WorkerLinks::livePortWorkerNames() const
{
    QMutexLocker locker(&m_live->lock);
    QStringList names;
    for (const LiveList::Entry &entry : std::as_const(m_live->portWorkers))
        names.append(entry.name);
    return names;
}

bool WorkerLinks::waitForAll(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        {
            QMutexLocker locker(&m_threadsLock);
            m_threads.removeAll(QPointer<QThread>());
            if (m_threads.isEmpty())
                return true;
        }
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(2);
    }
}

#include "workerlinks.moc"
