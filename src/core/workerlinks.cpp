// Pairs every port worker with its exchange worker on threads of their own, and stops the pairs again.
#include "workerlinks.h"

#include "statusboard.h"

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
// signals it takes, so it lives and dies on the thread that emits them.
class LineWatch : public QObject
{
    Q_OBJECT
public:
    LineWatch(IWorker *worker, std::shared_ptr<LinkStatus> status)
        : QObject(worker)
        , m_status(std::move(status))
    {
    }

public slots:
    void up() { m_status->lineUp(); }
    void down() { m_status->lineDown(); }
    void ended() { m_status->lineEnded(StatusBoard::instance().stopping()); }
    void fromRegister(const QByteArray &data) { m_status->bytesFromRegister(data.size()); }
    void toRegister(const QByteArray &data) { m_status->bytesToRegister(data.size()); }

private:
    std::shared_ptr<LinkStatus> m_status;
};

} // namespace

WorkerLinks::WorkerLinks(QObject *parent)
    : QObject(parent)
    , m_live(std::make_shared<LiveList>())
{
}

WorkerLinks::~WorkerLinks() = default;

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
        status->lineStarted();
        auto *line = new LineWatch(portWorker, status);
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

    ofdThread->start();
    {
        QMutexLocker locker(&m_live->lock);
        m_live->portWorkers.append({portWorker, portWorker->objectName()});
    }
    portThread->start();
}

void WorkerLinks::stopAll()
{
    QMutexLocker locker(&m_live->lock);
    for (const LiveList::Entry &entry : std::as_const(m_live->portWorkers))
        entry.worker->stop();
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
