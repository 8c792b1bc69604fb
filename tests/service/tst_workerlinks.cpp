// Pairs of workers on their own threads: data and link state cross in order, either end takes the other down, stopping ends all.
#include "fakeportworker.h"
#include "logcapture.h"
#include "roomshortage.h"
#include "statusboard.h"
#include "workerlinks.h"

#include <QJsonObject>

#include <QPointer>
#include <QTest>
#include <atomic>
#include <memory>

namespace {

// The exchange side of a pair, event-driven like FakePortWorker.
class FakeExchangeWorker : public IWorker
{
    Q_OBJECT
public:
    ~FakeExchangeWorker() override { ++destroyedCount; }

    void send(const QByteArray &bytes)
    {
        QMetaObject::invokeMethod(this, [this, bytes] { emit sendData(bytes); }, Qt::QueuedConnection);
    }
    void finish()
    {
        QMetaObject::invokeMethod(this, [this] { endOnce(); }, Qt::QueuedConnection);
    }
    QByteArray received() const
    {
        QMutexLocker locker(&m_lock);
        return m_received;
    }

    std::atomic<QThread *> startThread {nullptr};
    std::atomic<int> pauses {0};
    std::atomic<int> unpauses {0};
    static std::atomic<int> destroyedCount;

signals:
    void finished();
    void sendData(QByteArray data);

public slots:
    void start() override { startThread = QThread::currentThread(); }
    void stop() override { finish(); }
    void onDataReceived(const QByteArray &data)
    {
        QMutexLocker locker(&m_lock);
        m_received += data;
    }
    void pause() { ++pauses; }
    void unpause() { ++unpauses; }

private:
    void endOnce()
    {
        if (!m_ended.exchange(true))
            emit finished();
    }

    mutable QMutex m_lock;
    QByteArray m_received;
    std::atomic<bool> m_ended {false};
};

std::atomic<int> FakeExchangeWorker::destroyedCount {0};

struct Pair
{
    QPointer<FakePortWorker> port;
    QPointer<FakeExchangeWorker> ofd;
};

Pair linkPair(WorkerLinks &links, const QString &name)
{
    Pair pair {new FakePortWorker(name), new FakeExchangeWorker};
    links.link(pair.port, pair.ofd);
    return pair;
}

bool started(const Pair &pair)
{
    return pair.port && pair.ofd && pair.port->hasStarted() && pair.ofd->startThread;
}

} // namespace

class TestWorkerLinks : public QObject
{
    Q_OBJECT

private slots:
    void pairRelaysDataAndLinkState();
    void oneEndTakesItsPartnerDown_data();
    void oneEndTakesItsPartnerDown();
    void stopAllEndsEveryPair();
    void liveNamesWhileLinksEnd();
    void lineStateReachesTheStatus();
    void pairWaitsForRoom_data();
    void pairWaitsForRoom();
    void liveWorkerReachedByName();
    void replacedLinkLeavesTheLineAlone();
};

// A register plugged back in as its old link gave up gets a new link under
// the same name: the old link's end, reported after the new link started,
// must not mark the register's line as given up.
void TestWorkerLinks::replacedLinkLeavesTheLineAlone()
{
    WorkerLinks links;
    const auto status = std::make_shared<LinkStatus>(QStringLiteral("USB-1-1.4"));
    auto line = [&status] { return status->toJson().value(QStringLiteral("line")).toObject().value(QStringLiteral("state")).toString(); };
    const Pair old {new FakePortWorker(QStringLiteral("USB-1-1.4")), new FakeExchangeWorker};
    links.link(old.port, old.ofd, status);
    QTRY_VERIFY(started(old));
    old.port->linkUp();
    old.port->linkDown();
    QTRY_COMPARE(line(), QStringLiteral("lost"));
    const Pair replacement {new FakePortWorker(QStringLiteral("USB-1-1.4")), new FakeExchangeWorker};
    links.link(replacement.port, replacement.ofd, status);
    QTRY_VERIFY(started(replacement));
    QCOMPARE(line(), QStringLiteral("retrying"));
    old.port->finish();
    QTRY_VERIFY(!old.port);
    QCOMPARE(line(), QStringLiteral("retrying"));
    replacement.port->finish();
    QTRY_COMPARE(line(), QStringLiteral("given up"));
    QVERIFY(links.waitForAll(5000));
}

// A hotplug arrival asks the register's live link to reopen. A link that has
// given up but is not yet off the list refuses; the one that took its place
// under the same name must still be asked. Finished workers are never reached.
void TestWorkerLinks::liveWorkerReachedByName()
{
    WorkerLinks links;
    const QString name = QStringLiteral("USB-1-1.4");
    const Pair ending = linkPair(links, name);
    const Pair replacement = linkPair(links, name);
    const Pair other = linkPair(links, QStringLiteral("USB-2-1"));
    QTRY_VERIFY(started(ending) && started(replacement) && started(other));
    QList<IPortWorker *> asked;
    const auto acceptsReplacement = [&](IPortWorker *worker) {
        asked << worker;
        return worker == replacement.port;
    };
    QVERIFY(links.withLivePortWorker(name, acceptsReplacement));
    QCOMPARE(asked, (QList<IPortWorker *> {ending.port, replacement.port}));

    asked.clear();
    replacement.port->finish();
    QTRY_COMPARE(links.livePortWorkerNames().count(name), 1);
    QVERIFY(!links.withLivePortWorker(name, acceptsReplacement));
    QCOMPARE(asked, QList<IPortWorker *> {ending.port});
    asked.clear();
    QVERIFY(!links.withLivePortWorker(QStringLiteral("USB-9-9"), acceptsReplacement));
    QVERIFY(asked.isEmpty());

    links.stopAll();
    QVERIFY(links.waitForAll(5000));
}

void TestWorkerLinks::pairWaitsForRoom_data()
{
    QTest::addColumn<bool>("noThread");
    QTest::addColumn<bool>("stopWhileWaiting");
    QTest::addColumn<QString>("refused");
    const QString fewDescriptors = QStringLiteral("fewer than %1 file descriptors free").arg(WorkerLinks::PAIR_DESCRIPTORS);
    QTest::newRow("descriptors short, starts once there is room") << false << false << fewDescriptors;
    QTest::newRow("descriptors short, stopped while it waits") << false << true << fewDescriptors;
    QTest::newRow("no thread to be had, starts once there is one") << true << false << "no thread could be made";
}

// Short of descriptors no thread of a pair is started (making a thread's
// wake-up with none left ends the process), and a thread that cannot be made
// leaves the pair waiting: it is said at ERROR and tried again after the
// pause; the pair counts as live meanwhile.
void TestWorkerLinks::pairWaitsForRoom()
{
    QFETCH(bool, noThread);
    QFETCH(bool, stopWhileWaiting);
    QFETCH(QString, refused);
#if defined(__SANITIZE_ADDRESS__)
    if (noThread)
        QSKIP("The address sanitizer needs the whole address space");
#endif
    const int portsBefore = FakePortWorker::destroyedCount;
    const int ofdsBefore = FakeExchangeWorker::destroyedCount;
    LogCapture logs;
    WorkerLinks::Timing timing;
    timing.startRetryMs = 20;
    WorkerLinks links(timing);
    const Pair pair {new FakePortWorker(QStringLiteral("1")), new FakeExchangeWorker};
    const QString message = QStringLiteral("ERROR [1] Link not started: %1; next try in 20 ms").arg(refused);
    {
        const RoomShortage shortage(noThread, WorkerLinks::PAIR_DESCRIPTORS - 1);
        QVERIFY(shortage.isValid());
        links.link(pair.port, pair.ofd);
        QTRY_VERIFY(logs.lines().filter(message).size() >= 2);
        QVERIFY(!pair.port->hasStarted() && !pair.ofd->startThread);
        QCOMPARE(links.livePortWorkerNames(), QStringList {QStringLiteral("1")});
        if (stopWhileWaiting)
            links.stopAll();
    }
    if (stopWhileWaiting) {
        QVERIFY(links.waitForAll(5000));
        QVERIFY(!pair.port && !pair.ofd);
        QCOMPARE(FakePortWorker::destroyedCount - portsBefore, 1);
        QCOMPARE(FakeExchangeWorker::destroyedCount - ofdsBefore, 1);
        QVERIFY(links.livePortWorkerNames().isEmpty());
        return;
    }
    QTRY_VERIFY(started(pair));
    pair.port->feed("\x07");
    QTRY_COMPARE(pair.ofd->received(), QByteArray("\x07"));
    links.stopAll();
    QVERIFY(links.waitForAll(5000));
}

// What crosses the pair is what the link's status counts; a worker that ends by itself has given up.
void TestWorkerLinks::lineStateReachesTheStatus()
{
    WorkerLinks links;
    const auto status = std::make_shared<LinkStatus>(QStringLiteral("1"));
    Pair pair {new FakePortWorker(QStringLiteral("1")), new FakeExchangeWorker};
    links.link(pair.port, pair.ofd, status);
    auto line = [&status](const char *key) { return status->toJson().value(QStringLiteral("line")).toObject().value(QLatin1String(key)); };
    QTRY_VERIFY(started(pair));
    QCOMPARE(line("state").toString(), QStringLiteral("retrying"));
    pair.port->linkUp();
    QTRY_COMPARE(line("state").toString(), QStringLiteral("open"));
    pair.port->feed("\x01\x02\x03");
    pair.ofd->send("\xAA\xBB");
    QTRY_COMPARE(line("bytesFromRegister").toInt(), 3);
    QTRY_COMPARE(line("bytesToRegister").toInt(), 2);
    pair.port->linkDown();
    QTRY_COMPARE(line("state").toString(), QStringLiteral("lost"));
    pair.port->finish();
    QTRY_COMPARE(line("state").toString(), QStringLiteral("given up"));
    QVERIFY(links.waitForAll(5000));
}

void TestWorkerLinks::pairRelaysDataAndLinkState()
{
    WorkerLinks links;
    const Pair pair = linkPair(links, QStringLiteral("1"));
    QTRY_VERIFY(started(pair));
    QThread *portThread = pair.port->startThread();
    QThread *ofdThread = pair.ofd->startThread;
    QVERIFY(portThread != ofdThread);
    QVERIFY(portThread != QThread::currentThread() && ofdThread != QThread::currentThread());

    pair.port->feed("\x01\x02");
    pair.port->feed("\x03");
    pair.ofd->send("\xAA");
    pair.ofd->send("\xBB\xCC");
    QTRY_COMPARE(pair.ofd->received(), QByteArray("\x01\x02\x03"));
    QVERIFY(pair.port->waitForWritten(3));
    QCOMPARE(pair.port->written(), QByteArray("\xAA\xBB\xCC"));

    pair.port->linkDown();
    pair.port->linkUp();
    pair.port->linkDown();
    QTRY_COMPARE(pair.ofd->pauses.load(), 2);
    QCOMPARE(pair.ofd->unpauses.load(), 1);

    links.stopAll();
    QVERIFY(links.waitForAll(5000));
}

void TestWorkerLinks::oneEndTakesItsPartnerDown_data()
{
    QTest::addColumn<bool>("portEnds");
    QTest::newRow("port worker gives up") << true;
    QTest::newRow("exchange worker ends") << false;
}

void TestWorkerLinks::oneEndTakesItsPartnerDown()
{
    QFETCH(bool, portEnds);
    WorkerLinks links;
    const Pair ending = linkPair(links, QStringLiteral("1"));
    const Pair staying = linkPair(links, QStringLiteral("2"));
    QTRY_VERIFY(started(ending) && started(staying));
    const QPointer<QThread> threads[] = {ending.port->startThread(), ending.ofd->startThread.load()};

    if (portEnds)
        ending.port->finish();
    else
        ending.ofd->finish();
    QTRY_VERIFY(!ending.port && !ending.ofd);
    QTRY_VERIFY(!threads[0] && !threads[1]);
    QCOMPARE(links.livePortWorkerNames(), QStringList{QStringLiteral("2")});

    staying.port->feed("\x42");
    QTRY_COMPARE(staying.ofd->received(), QByteArray("\x42"));

    links.stopAll();
    QVERIFY(links.waitForAll(5000));
}

void TestWorkerLinks::stopAllEndsEveryPair()
{
    const int portsBefore = FakePortWorker::destroyedCount;
    const int ofdsBefore = FakeExchangeWorker::destroyedCount;
    WorkerLinks links;
    QList<Pair> pairs;
    for (int i = 0; i < 3; ++i)
        pairs << linkPair(links, QString::number(i));

    // A pair made on a thread without an event loop, as hotplug arrivals are.
    Pair offThread;
    std::unique_ptr<QThread> linker(QThread::create([&] { offThread = linkPair(links, QStringLiteral("hotplug")); }));
    linker->start();
    QVERIFY(linker->wait(5000));
    pairs << offThread;
    for (const Pair &pair : std::as_const(pairs))
        QTRY_VERIFY(started(pair));
    QCOMPARE(links.livePortWorkerNames().size(), 4);

    // One pair ends by itself while the others are being stopped.
    pairs.at(1).port->finish();
    links.stopAll();
    QVERIFY(links.waitForAll(5000));
    QVERIFY(links.livePortWorkerNames().isEmpty());
    QCOMPARE(FakePortWorker::destroyedCount - portsBefore, 4);
    QCOMPARE(FakeExchangeWorker::destroyedCount - ofdsBefore, 4);
}

// A hotplug arrival asks which links still run while links give up and are
// deleted on their own threads: the answer never reaches into a deleted worker
// (an address sanitizer run sees any such access).
void TestWorkerLinks::liveNamesWhileLinksEnd()
{
    WorkerLinks links;
    std::atomic<bool> done {false};
    std::atomic<int> strangeNames {0};
    std::unique_ptr<QThread> asker(QThread::create([&] {
        while (!done) {
            for (const QString &name : links.livePortWorkerNames())
                if (!name.startsWith(QLatin1String("USB-")))
                    ++strangeNames;
        }
    }));
    asker->start();
    for (int round = 0; round < 10; ++round) {
        QList<Pair> pairs;
        for (int i = 0; i < 4; ++i)
            pairs << linkPair(links, QStringLiteral("USB-%1-%2").arg(round).arg(i));
        for (const Pair &pair : std::as_const(pairs))
            QTRY_VERIFY(started(pair));
        for (const Pair &pair : std::as_const(pairs))
            pair.port->finish();
        QTRY_VERIFY(links.livePortWorkerNames().isEmpty());
    }
    done = true;
    QVERIFY(asker->wait(5000));
    QCOMPARE(strangeNames.load(), 0);
    QVERIFY(links.waitForAll(5000));
}

QTEST_GUILESS_MAIN(TestWorkerLinks)
#include "tst_workerlinks.moc"
