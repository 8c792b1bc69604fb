// A scripted port worker: the test plays the register's side of a link through it.
#include "fakeportworker.h"

#include <QDeadlineTimer>
#include <QTest>

// Counts destructions of every instance, so a test compares it before and after to see workers
// deleted.
std::atomic<int> FakePortWorker::destroyedCount {0};

FakePortWorker::FakePortWorker(const QString &name)
{
    setObjectName(name);
}

FakePortWorker::~FakePortWorker()
{
    ++destroyedCount;
}

void FakePortWorker::feed(const QByteArray &bytes)
{
    // The queued call runs the lambda on the thread this object lives in, so the signal comes from
    // the worker's thread. bytes is captured by value, so the caller's array may go away first.
    QMetaObject::invokeMethod(this, [this, bytes] { emit portDataReceived(bytes); }, Qt::QueuedConnection);
}

void FakePortWorker::linkUp()
{
    QMetaObject::invokeMethod(this, [this] { emit portConnectionEstablished(); }, Qt::QueuedConnection);
}

void FakePortWorker::linkDown()
{
    QMetaObject::invokeMethod(this, [this] { emit portConnectionLost(); }, Qt::QueuedConnection);
}

void FakePortWorker::finish()
{
    // Goes through endOnce, so finish() and stop() together still emit finished() once.
    QMetaObject::invokeMethod(this, [this] { endOnce(); }, Qt::QueuedConnection);
}

void FakePortWorker::setAnswer(std::function<QByteArray(const QByteArray &)> answer)
{
    QMutexLocker locker(&m_lock);
    m_answer = std::move(answer);
}

QByteArray FakePortWorker::written() const
{
    QMutexLocker locker(&m_lock);
    return m_written;
}

QByteArray FakePortWorker::takeWritten()
{
    QMutexLocker locker(&m_lock);
    QByteArray bytes;
    // Swapping under the lock hands back everything so far and leaves m_written empty, with no gap
    // where bytes could be lost.
    bytes.swap(m_written);
    return bytes;
}

bool FakePortWorker::waitForWritten(int n, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    // n counts bytes, not calls. written() takes the lock on each pass.
    while (written().size() < n) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(5);
    }
    return true;
}

void FakePortWorker::start()
{
    // Records the thread the slot ran on, so a test can check start() was invoked on the worker's
    // thread.
    m_startThread = QThread::currentThread();
    m_started = true;
}

void FakePortWorker::stop()
{
    // Counted at once on the calling thread, while finished() follows later from the event loop.
    ++m_stopCalls;
    QMetaObject::invokeMethod(this, [this] { endOnce(); }, Qt::QueuedConnection);
}

void FakePortWorker::onOfdDataReceived(const QByteArray &data)
{
    QByteArray answer;
    {
        QMutexLocker locker(&m_lock);
        // The answer function runs with m_lock held, so it must not call written(), takeWritten()
        // or setAnswer().
        m_written += data;
        if (m_answer)
            answer = m_answer(data);
    }
    // Emitted after the lock is released, so receivers connected directly may call back into the
    // worker.
    if (!answer.isEmpty())
        emit portDataReceived(answer);
}

void FakePortWorker::endOnce()
{
    // exchange returns the previous value, so only the first call emits.
    if (!m_ended.exchange(true))
        emit finished();
}
