// The TCP connection worker on a thread of its own: lookup, trying addresses, cancelling, reading, closing.
#include "blackholeserver.h"
#include "loopbackserver.h"
#include "logcapture.h"
#include "stalledserver.h"
#include "tcpworker.h"
#include "utils.h"

#include <QScopeGuard>
#include <QTest>
#include <QThread>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Every worker in these tests gets this name, and each log check reads only the messages filed
// under it through LogCapture.
const QString NAME = QStringLiteral("TCP0-t");

// The connect limit of 1500 ms is the one the silent proxy test expects in its "no tunnel within
// 1500 ms" message. Tests copy this value and change single fields, such as lookup, proxy or the
// buffer limits.
TcpWorker::Timing testTiming()
{
    TcpWorker::Timing timing;
    timing.connectTimeoutMs = 1500;
    timing.queueWaitMs = 3000;
    timing.queueWaitStepMs = 100;
    return timing;
}

// A TcpWorker on its own thread, wired as the exchange worker wires its channels.
class Channel
{
public:
    // The worker is built without a parent because moveToThread refuses an object that has one. It
    // is moved before the thread starts, so open, run by the started signal, runs on the worker's
    // thread. ended quits the thread by a direct connection: stopThread blocks the test thread in
    // wait(), so a queued quit would never be delivered and the wait would never return.
    explicit Channel(const QString &host, quint16 port, const TcpWorker::Timing &timing = testTiming())
        : worker(new TcpWorker(NAME, nullptr, timing))
    {
        worker->setAddress(host);
        worker->setPort(port);
        worker->moveToThread(&thread);
        QObject::connect(&thread, &QThread::started, worker, &TcpWorker::open);
        QObject::connect(worker, &TcpWorker::ended, &thread, &QThread::quit, Qt::DirectConnection);
        // Queued to the test thread, so the list is only touched here.
        QObject::connect(worker, &TcpWorker::connectionStateChanged, &receiver,
                         [this](TcpWorker::ConnectionState state) { states.append(state); });
    }
    // The thread is stopped before the worker is deleted. The worker then dies only after its
    // thread has finished and no longer delivers its events.
    ~Channel()
    {
        stopThread();
        delete worker;
    }
    // Closes the connection; its thread ends once the worker is done.
    void stopThread()
    {
        // Both the destructor and tests such as reopenDropsBytesOfEarlierConnection call this.
        // Once the thread has ended, a queued close would never run, so nothing is done.
        if (!thread.isRunning())
            return;
        // close is queued so that it runs on the worker's thread. wait() returns only once the
        // worker emits ended, which quits the thread.
        QMetaObject::invokeMethod(worker, &TcpWorker::close, Qt::QueuedConnection);
        thread.wait();
    }
    // count is the total number of states seen since construction, not the number of new ones.
    // qWaitFor spins the test thread's event loop, which delivers the queued state changes. It
    // returns false on timeout.
    bool waitForStates(int count, int timeoutMs = 5000)
    {
        return QTest::qWaitFor([&] { return states.size() >= count; }, timeoutMs);
    }

    QThread thread;
    TcpWorker *worker;
    // The receiver serves only as a context object. It lives on the test thread, so the state
    // lambda runs there, and its destruction with the Channel removes the connection.
    QObject receiver;
    // Every state is appended in the order it was emitted, across reopenings too, so tests can
    // compare whole lists.
    QList<TcpWorker::ConnectionState> states;
};

// Sum of the byte counts of the "tcp read: ... (N bytes)" lines.
int bytesRead(const LogCapture &log)
{
    // For "tcp read: 68 65 6C 6C 6F (5 bytes)", the text after the last '(' is "5 bytes)", and its
    // first space-separated part "5" adds 5. A part that is not a number adds 0.
    int total = 0;
    for (const QString &message : log.messages(NAME)) {
        if (message.startsWith(QLatin1String("tcp read: ")))
            total += message.mid(message.lastIndexOf(QLatin1Char('(')) + 1).section(QLatin1Char(' '), 0, 0).toInt();
    }
    return total;
}

// Brings the loopback interface of the control socket's network namespace up or down.
bool setLoopbackUp(int control, bool up)
{
    // The zeroed request leaves the name terminated. SIOCSIFFLAGS writes back all flags, so the
    // current flags are fetched first and only IFF_UP changes. The function returns false if
    // either ioctl fails.
    ifreq request {};
    std::strcpy(request.ifr_name, "lo");
    if (::ioctl(control, SIOCGIFFLAGS, &request) != 0)
        return false;
    // The bit operations promote to int, so the result is narrowed back to the short that
    // ifr_flags holds.
    request.ifr_flags = short(up ? request.ifr_flags | IFF_UP : request.ifr_flags & ~IFF_UP);
    return ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
}

// The stub lookups return this in place of a resolver answer. The worker tries the addresses in
// list order, as the log in refusedAddressThenNextOne shows.
QHostInfo addresses(const QList<QHostAddress> &list)
{
    QHostInfo info;
    info.setAddresses(list);
    return info;
}

} // namespace

class TestTcpWorker : public QObject
{
    Q_OBJECT
private slots:
    // Names under .invalid never resolve. The single state and single log line show that no
    // connection attempt follows a failed lookup.
    void lookupFailureReportsDisconnected()
    {
        LogCapture log;
        Channel channel(QStringLiteral("no-such-host.invalid"), 5000);
        channel.thread.start();
        QVERIFY(channel.waitForStates(1));
        QCOMPARE(channel.states, QList<TcpWorker::ConnectionState>{TcpWorker::Disconnected});
        const QStringList messages = log.messages(NAME);
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages.first().startsWith(QLatin1String("Lookup failed: ")), qPrintable(messages.first()));
    }

    // The test expects the server's port to refuse ::1, so the first address fails and the worker
    // goes on to 127.0.0.1.
    void refusedAddressThenNextOne()
    {
        LogCapture log;
        LoopbackServer server;
        QVERIFY(server.isListening());
        TcpWorker::Timing timing = testTiming();
        // The stub replaces name resolution, so "two.example" is never resolved for real.
        timing.lookup = [](const QString &) {
            return addresses({QHostAddress(QHostAddress::LocalHostIPv6), QHostAddress(QHostAddress::LocalHost)});
        };
        Channel channel(QStringLiteral("two.example"), server.port(), timing);
        channel.thread.start();
        QVERIFY(channel.waitForStates(1));
        QVERIFY(server.waitForConnections(1));
        QCOMPARE(log.messages(NAME), (QStringList{
            QStringLiteral("Found address: ::1"), QStringLiteral("Connect to ::1 failed"),
            QStringLiteral("Found address: 127.0.0.1"), QStringLiteral("Connect to 127.0.0.1 established")}));
        // The short wait gives a late state time to arrive, so the check would catch one if the
        // failed ::1 attempt had emitted it. Only the final Connected is expected.
        QTest::qWait(50);
        QCOMPARE(channel.states, QList<TcpWorker::ConnectionState>{TcpWorker::Connected});
    }

    // A cancel stops the attempt in progress at once, not when it runs out.
    void cancelDuringAttemptSkipsRemainingAddresses()
    {
        BlackHoleServer blackHole;
        QVERIFY(blackHole.isValid());

        LogCapture log;
        TcpWorker::Timing timing = testTiming();
        // The limit of 60 s lies far beyond waitForStates' 5 s, so only the cancel can end the
        // attempt in time.
        timing.connectTimeoutMs = 60000;
        timing.lookup = [](const QString &) {
            return addresses({QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)});
        };
        Channel channel(QStringLiteral("two.example"), blackHole.port(), timing);
        channel.thread.start();
        QVERIFY(log.waitFor(NAME, QStringLiteral("Found address: 127.0.0.1")));
        // cancel is called directly on the test thread, not queued through the worker's thread.
        // The log afterwards holds no ::1 line, so the second address is never tried.
        channel.worker->cancel();
        QVERIFY(channel.waitForStates(1));
        QCOMPARE(channel.states, QList<TcpWorker::ConnectionState>{TcpWorker::Disconnected});
        QCOMPARE(log.messages(NAME), (QStringList{
            QStringLiteral("Found address: 127.0.0.1"), QStringLiteral("Connection canceled")}));
    }

    // Without a PORT record the port is 0: the attempt fails cleanly.
    void undefinedPortFailsCleanly()
    {
        LogCapture log;
        // Connecting to port 0 fails immediately, giving a Disconnected state without a timeout.
        Channel channel(QStringLiteral("127.0.0.1"), 0);
        QCOMPARE(channel.worker->port(), 0);
        channel.thread.start();
        QVERIFY(channel.waitForStates(1));
        QCOMPARE(channel.states, QList<TcpWorker::ConnectionState>{TcpWorker::Disconnected});
        QVERIFY(log.contains(NAME, QStringLiteral("Connect to 127.0.0.1 failed")));
    }

    // Bytes received before the server closed stay readable, taken from the front.
    void serverCloseKeepsReceivedBytes()
    {
        LogCapture log;
        LoopbackServer server;
        Channel channel(QStringLiteral("127.0.0.1"), server.port());
        channel.thread.start();
        QVERIFY(channel.waitForStates(1));
        QCOMPARE(channel.states.first(), TcpWorker::Connected);
        QVERIFY(!channel.worker->hasData());
        // Reading from an empty buffer returns an empty array and does not wait.
        QVERIFY(channel.worker->read(5).isEmpty());

        QVERIFY(server.waitForConnections(1));
        QVERIFY(server.send("hello"));
        server.closeConnection();
        QVERIFY(channel.waitForStates(2));
        QCOMPARE(channel.states.last(), TcpWorker::Disconnected);
        QVERIFY(log.contains(NAME, QStringLiteral("Change connection state to UnconnectedState")));
        QVERIFY(log.contains(NAME, QStringLiteral("connection lost")));
        // Each byte read is logged in hex, followed by the count that bytesRead sums.
        QVERIFY(log.contains(NAME, QStringLiteral("tcp read: 68 65 6C 6C 6F (5 bytes)")));

        // Reads take bytes from the front. read(3) leaves "lo", and read(5) then returns only the
        // 2 bytes left, shorter than asked.
        QVERIFY(channel.worker->read(0).isEmpty());
        QCOMPARE(channel.worker->read(3), QByteArray("hel"));
        QVERIFY(channel.worker->hasData());
        QCOMPARE(channel.worker->read(5), QByteArray("lo"));
        QVERIFY(!channel.worker->hasData());
        QVERIFY(channel.worker->read(1).isEmpty());
    }

    // A server that sends far more than the read buffer holds is held back
    // by TCP's flow control, not cut off: the buffer stops at its bound, and
    // every byte arrives, in order, as the register takes them.
    void floodBeyondTheReadLimitIsHeldBack()
    {
        LogCapture log;
        LoopbackServer server;
        TcpWorker::Timing timing = testTiming();
        // A limit of 64 KiB against the 4 MiB flood means the server must be held back many times
        // over.
        timing.readBufferLimit = 64 * 1024;
        Channel channel(QStringLiteral("127.0.0.1"), server.port(), timing);
        channel.thread.start();
        QVERIFY(channel.waitForStates(1));
        QVERIFY(server.waitForConnections(1));
        QByteArray flood(4 * 1024 * 1024, Qt::Uninitialized);
        // i*7 repeats every 256 bytes, and i/251 shifts the pattern every 251 bytes, so a lost,
        // repeated or reordered block shows up. For example, i=1 gives 7 and i=251 gives
        // (1757+1)&0xFF = 222.
        for (int i = 0; i < flood.size(); ++i)
            flood[i] = char((i * 7 + i / 251) & 0xFF);
        QVERIFY(server.send(flood));

        // Nothing is taken: the buffer fills to its bound and no further.
        QVERIFY(QTest::qWaitFor([&] { return bytesRead(log) >= timing.readBufferLimit; }, 5000));
        QTest::qWait(100);
        QCOMPARE(bytesRead(log), timing.readBufferLimit);

        QByteArray taken;
        while (taken.size() < flood.size()) {
            // An empty result means the buffer is drained. The loop then waits for new data, which
            // only arrives because taking bytes makes room, and it reports how far it got if
            // nothing comes.
            const QByteArray bytes = channel.worker->read(255);
            if (bytes.isEmpty())
                QVERIFY2(QTest::qWaitFor([&] { return channel.worker->hasData(); }, 5000), qPrintable(QStringLiteral("stalled after %1 bytes").arg(taken.size())));
            taken += bytes;
        }
        QVERIFY2(taken == flood, "the bytes taken differ from the bytes sent");
        QCOMPARE(channel.states, QList<TcpWorker::ConnectionState>{TcpWorker::Connected});
        // Reaching the bound is not logged as an error or a cut-off.
        QVERIFY(!log.messages(NAME).join('\n').contains(QLatin1String("limit")));
    }

    // Data the server never acknowledges ends the connection within the
    // user time-out, however long the kernel would retransmit. The server
    // vanishes when loopback goes down in a network namespace of the test's
    // own (where the system allows one); the option is checked on the live
    // socket in any case.
    void userTimeoutEndsAConnectionToAVanishedServer()
    {
        // The current namespace is kept so the test thread can return to it. thread-self is used
        // because the namespace belongs to the calling thread.
        const int original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        QVERIFY(original >= 0);
        // Threads started from here on, the connection's among them, share the namespace.
        const bool isolated = ::unshare(CLONE_NEWNET) == 0;
        // The guards run on every exit, including failed checks and QSKIP, so later tests do not
        // run in the new namespace. They are declared before channel and server, so those are
        // destroyed first, while the namespace is still current.
        const auto restore = qScopeGuard([&] {
            if (isolated)
                ::setns(original, CLONE_NEWNET);
            ::close(original);
        });
        const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        QVERIFY(control >= 0);
        const auto closeControl = qScopeGuard([&] { ::close(control); });
        // A new network namespace starts with loopback down, so it is brought up before the server
        // listens on 127.0.0.1.
        if (isolated)
            QVERIFY(setLoopbackUp(control, true));

        LogCapture log;
        StalledServer server;
        QVERIFY(server.isValid());
        TcpWorker::Timing timing = testTiming();
        timing.userTimeoutMs = 1000;
        Channel channel(QStringLiteral("127.0.0.1"), server.port(), timing);
        channel.thread.start();
        QVERIFY(channel.waitForStates(1));
        QCOMPARE(channel.states.first(), TcpWorker::Connected);
        const QList<int> ends = server.clientDescriptors();
        QCOMPARE(ends.size(), 1);
        unsigned int userTimeout = 0;
        socklen_t length = sizeof userTimeout;
        // TCP_USER_TIMEOUT is read in milliseconds, so 1000u matches userTimeoutMs.
        QCOMPARE(::getsockopt(ends.first(), IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, &length), 0);
        QCOMPARE(userTimeout, 1000u);
        if (!isolated)
            QSKIP("no network namespace of its own here: the vanishing server is not played");

        // With loopback down, nothing written reaches the server or is acknowledged. The write is
        // invoked by name and queued to the worker's thread. The 10 s wait leaves room over the 1
        // s user timeout.
        QVERIFY(setLoopbackUp(control, false));
        QMetaObject::invokeMethod(channel.worker, "write", Qt::QueuedConnection, Q_ARG(QByteArray, QByteArray(100, 'v')));
        QVERIFY(channel.waitForStates(2, 10000));
        QCOMPARE(channel.states.last(), TcpWorker::Disconnected);
        QVERIFY(log.contains(NAME, QStringLiteral("connection lost")));
    }

    void reopenDropsBytesOfEarlierConnection()
    {
        LoopbackServer server;
        Channel channel(QStringLiteral("127.0.0.1"), server.port());
        channel.thread.start();
        QVERIFY(server.waitForConnections(1));
        QVERIFY(server.send("stale"));
        // The stale bytes stay unread in the worker's buffer when its thread is stopped.
        QTRY_VERIFY(channel.worker->hasData());
        channel.stopThread();

        // Starting the thread again calls open once more through the started connection.
        channel.thread.start();
        QVERIFY(server.waitForConnections(2));
        // states keeps the first connection's states, so the second Connected is the second in the
        // list.
        QTRY_COMPARE(channel.states.count(TcpWorker::Connected), 2);
        QVERIFY(!channel.worker->hasData());
        QVERIFY(server.send("fresh", 1));
        QTRY_VERIFY(channel.worker->hasData());
        QCOMPARE(channel.worker->read(100), QByteArray("fresh"));
    }

    // Writes still queued when the connection closes are written first.
    void closeDrainsQueuedWrites()
    {
        LogCapture log;
        LoopbackServer server;
        Channel channel(QStringLiteral("127.0.0.1"), server.port());
        channel.thread.start();
        QVERIFY(channel.waitForStates(1));
        QVERIFY(server.waitForConnections(1));

        TcpWorker *worker = channel.worker;
        // On the connection thread, as the exchange worker's queued writes
        // would find it: three writes queued behind the running close().
        QMetaObject::invokeMethod(worker, [worker] {
            for (char c : {'a', 'b', 'c'}) {
                // Each write is announced with its size first. The log's "Wait for queue empty
                // (30)" shows 3 × 10 announced bytes.
                worker->addWritedSize(10);
                QMetaObject::invokeMethod(worker, "write", Qt::QueuedConnection, Q_ARG(QByteArray, QByteArray(10, c)));
            }
            worker->close();
        }, Qt::QueuedConnection);

        QVERIFY(server.waitForReceived(30));
        QCOMPARE(server.received(), QByteArray(10, 'a') + QByteArray(10, 'b') + QByteArray(10, 'c'));
        QVERIFY(log.waitFor(NAME, QStringLiteral("socket close")));
        QVERIFY(server.waitForClosed());
        QVERIFY(channel.waitForStates(2));
        QCOMPARE(channel.states.last(), TcpWorker::Disconnected);

        QStringList messages = log.messages(NAME);
        // The checks require this order: the wait for the queue begins, the last write empties it,
        // and only then is the socket closed.
        const int waited = messages.indexOf(QStringLiteral("Wait for queue empty (30)"));
        const int lastWrite = messages.lastIndexOf(QStringLiteral("New queue size = 0"));
        const int closed = messages.indexOf(QStringLiteral("socket close"));
        QVERIFY2(waited >= 0 && waited < lastWrite && lastWrite < closed, qPrintable(messages.join('\n')));
        // All announced bytes have been counted off by the time of the close.
        QCOMPARE(worker->writedSize(), 0);
    }

    // A server that takes no more bytes does not hold a closing connection
    // beyond the disconnect wait: it ends, and so does its thread.
    void closeGivesUpOnAStalledServer()
    {
        LogCapture log;
        StalledServer stalled;
        QVERIFY(stalled.isValid());
        TcpWorker::Timing timing = testTiming();
        // A 200 ms disconnect wait bounds how long close waits for a server that takes nothing.
        timing.disconnectWaitMs = 200;
        Channel channel(QStringLiteral("127.0.0.1"), stalled.port(), timing);
        channel.thread.start();
        QVERIFY(channel.waitForStates(1));
        QCOMPARE(channel.states.first(), TcpWorker::Connected);
        // One client connection has its send buffer pinned, so the 40 × 1024 bytes below stay
        // unsent.
        QCOMPARE(stalled.pinClientSendBuffers(), 1);

        const int writes = 40;
        for (int i = 0; i < writes; ++i)
            QMetaObject::invokeMethod(channel.worker, "write", Qt::QueuedConnection, Q_ARG(QByteArray, QByteArray(1024, 'x')));
        QVERIFY(QTest::qWaitFor([&] {
            return log.messages(NAME).filter(QStringLiteral("tcp write: ")).size() == writes;
        }, 5000));
        // The close starts only after every write has been handed to the socket and the client is
        // backlogged, so unsent data is present when it begins.
        QVERIFY(QTest::qWaitFor([&] { return stalled.clientsBacklogged(); }, 5000));

        QMetaObject::invokeMethod(channel.worker, &TcpWorker::close, Qt::QueuedConnection);
        QVERIFY(channel.waitForStates(2));
        QCOMPARE(channel.states.last(), TcpWorker::Disconnected);
        // The thread ending shows that the worker emitted ended, even though the data never went
        // out.
        QVERIFY(channel.thread.wait(5000));
        QVERIFY(log.contains(NAME, QStringLiteral("Change connection state to ClosingState")));
        QVERIFY(log.contains(NAME, QStringLiteral("connection lost")));
    }

    void writeBeforeAnySocketIsDropped()
    {
        LogCapture log;
        // The worker is never opened and never moved, so write finds no socket and logs only that.
        TcpWorker worker(NAME, nullptr, testTiming());
        worker.write("x");
        QCOMPARE(log.messages(NAME), QStringList{QStringLiteral("Socket is NULL")});
    }

    // Through a proxy that accepts and never answers: the attempt ends at
    // its time limit, or at once on cancel(), with the reason in the log.
    void silentProxy_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QString>("message");
        // Only this message carries %1, which is filled with the proxy's port. The cancel message
        // is used as it stands.
        QTest::newRow("time limit") << false
                                    << QStringLiteral("Connect to ofd.example:7777 via socks5 proxy 127.0.0.1:%1 failed: no tunnel within 1500 ms, "
                                                      "the proxy does not answer or cannot reach the OFD server");
        QTest::newRow("cancel") << true << QStringLiteral("Connection canceled");
    }
    void silentProxy()
    {
        QFETCH(bool, cancel);
        QFETCH(QString, message);
        LogCapture log;
        LoopbackServer proxy;
        TcpWorker::Timing timing = testTiming();
        timing.proxy.type = ProxySettings::Type::Socks5;
        timing.proxy.host = QStringLiteral("127.0.0.1");
        timing.proxy.port = proxy.port();
        Channel channel(QStringLiteral("ofd.example"), 7777, timing);
        channel.thread.start();
        QVERIFY(proxy.waitForConnections(1));
        // A SOCKS5 greeting has at least 3 bytes: version, method count and one method. The proxy
        // reads them and never answers.
        QVERIFY(proxy.waitForReceived(3));
        if (cancel)
            channel.worker->cancel();
        QVERIFY(channel.waitForStates(1, 5000));
        QCOMPARE(channel.states, QList<TcpWorker::ConnectionState>{TcpWorker::Disconnected});
        const QStringList messages = log.messages(NAME);
        // The first line names the target and the proxy, whichever way the attempt ends.
        QCOMPARE(messages.first(), QStringLiteral("Connect to ofd.example:7777 via socks5 proxy 127.0.0.1:%1").arg(proxy.port()));
        const QString expected = cancel ? message : message.arg(proxy.port());
        QVERIFY2(messages.contains(expected), qPrintable(messages.join('\n')));
        // In both rows the worker closes its connection to the proxy.
        QVERIFY(proxy.waitForClosed());
    }

    // A proxy's reason reaches the log escaped once (a backslash doubled, not
    // quadrupled), and the status as the proxy's answer gave it.
    void proxyReasonEscapedOnce()
    {
        LogCapture log;
        LoopbackServer proxy;
        TcpWorker::Timing timing = testTiming();
        timing.proxy.type = ProxySettings::Type::Http;
        timing.proxy.host = QStringLiteral("127.0.0.1");
        timing.proxy.port = proxy.port();
        Channel channel(QStringLiteral("ofd.example"), 7777, timing);
        // The lambda runs on the worker's thread as failed is emitted. The list is read only after
        // the Disconnected state has arrived.
        QStringList failures;
        connect(channel.worker, &TcpWorker::failed, this, [&failures](const QString &reason) { failures.append(reason); },
                Qt::DirectConnection);
        channel.thread.start();
        QVERIFY(proxy.waitForConnections(1));
        QVERIFY(proxy.waitForReceived(10));
        // The reason holds one backslash and an ESC control byte.
        QVERIFY(proxy.send("HTTP/1.0 502 Bad\\ gate\x1b way\r\n\r\n"));
        QVERIFY(channel.waitForStates(1, 5000));
        // In the log the backslash is doubled and the control byte shows as '?'. The failed reason
        // keeps a single backslash.
        const QString logged = QStringLiteral("Connect to ofd.example:7777 via http proxy 127.0.0.1:%1 failed: "
                                              "the proxy refused the target (HTTP 502 Bad\\\\ gate? way)").arg(proxy.port());
        QVERIFY2(log.messages(NAME).contains(logged), qPrintable(log.messages(NAME).join('\n')));
        QCOMPARE(failures.size(), 1);
        QVERIFY2(failures.first().endsWith(QStringLiteral("(HTTP 502 Bad\\ gate? way)")), qPrintable(printable(failures.first())));
    }

    // Bytes handed over while the proxy has not answered yet go through the tunnel once it is up.
    void writesBeforeTheTunnelIsUp()
    {
        LogCapture log;
        LoopbackServer proxy;
        TcpWorker::Timing timing = testTiming();
        timing.proxy.type = ProxySettings::Type::Http;
        timing.proxy.host = QStringLiteral("127.0.0.1");
        timing.proxy.port = proxy.port();
        Channel channel(QStringLiteral("ofd.example"), 7777, timing);
        channel.thread.start();
        // The exact CONNECT request expected from an HTTP proxy, including the Host header.
        const QByteArray request = "CONNECT ofd.example:7777 HTTP/1.1\r\nHost: ofd.example:7777\r\n\r\n";
        QVERIFY(proxy.waitForConnections(1));
        QVERIFY(proxy.waitForReceived(int(request.size())));
        // The write is announced and queued before the proxy has answered. The "New queue size =
        // 5" line shows it being held.
        channel.worker->addWritedSize(5);
        QMetaObject::invokeMethod(channel.worker, "write", Qt::QueuedConnection, Q_ARG(QByteArray, QByteArray("early")));
        QVERIFY(log.waitFor(NAME, QStringLiteral("New queue size = 5")));
        // Until the tunnel is up, the proxy has seen only the request.
        QCOMPARE(proxy.received(), request);
        // "first" follows the end of the response headers in the same send. It belongs to the
        // tunnel and becomes readable data.
        QVERIFY(proxy.send("HTTP/1.1 200 Connection established\r\n\r\nfirst"));
        QVERIFY(channel.waitForStates(1));
        QCOMPARE(channel.states.first(), TcpWorker::Connected);
        QVERIFY(proxy.waitForReceived(int(request.size()) + 5));
        QCOMPARE(proxy.received(), request + "early");
        QVERIFY(QTest::qWaitFor([&] { return channel.worker->hasData(); }));
        QCOMPARE(channel.worker->read(100), QByteArray("first"));
        QVERIFY(log.contains(NAME, QStringLiteral("Connect to ofd.example:7777 established")));
    }

    void stateNames_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("name");
        QTest::newRow("0") << 0 << "UnconnectedState";
        QTest::newRow("2") << 2 << "ConnectingState";
        QTest::newRow("6") << 6 << "ClosingState";
        QTest::newRow("7") << 7 << "???";
    }
    void stateNames()
    {
        QFETCH(int, state);
        QFETCH(QString, name);
        QCOMPARE(stateToString(QAbstractSocket::SocketState(state)), name);
    }
};

// This creates a QCoreApplication, with no GUI, to run the tests. The moc include is needed
// because the Q_OBJECT class is defined in this file.
QTEST_GUILESS_MAIN(TestTcpWorker)
#include "tst_tcpworker.moc"
