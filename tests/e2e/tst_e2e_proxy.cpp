// OFD connections through real proxies from Debian's packages (tinyproxy, microsocks), with and without
// authentication, against the real executable: relayed byte-exact, failures reported with their reason,
// and the other channel and the other registers untouched.
#include "debianproxy.h"
#include "fakeusbregister.h"
#include "loopbackserver.h"
#include "pobridprocess.h"
#include "registersession.h"

#include <QTest>
#include <memory>

namespace {

// Both passwords are later searched for in the log and the output, where neither may appear.
const QString PASSWORD = QStringLiteral("s3cret-pw");
const QString WRONG_PASSWORD = QStringLiteral("wr0ng-pw");

// Byte i is (i*7 + seed) & 0xFF; for example pattern(3, 1) gives 01 08 0F. Different seeds give
// different streams, so a payload crossing into another session's connection shows in the hex
// comparison.
QByteArray pattern(int size, int seed)
{
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes.append(char((i * 7 + seed) & 0xFF));
    return bytes;
}

QByteArray proxyXml(const QString &type, quint16 port, const QString &user = QString(), const QString &password = QString())
{
    QString xml = QStringLiteral("<proxy><type>%1</type><host>127.0.0.1</host><port>%2</port>").arg(type).arg(port);
    if (!user.isEmpty())
        xml += QStringLiteral("<user>%1</user><password>%2</password>").arg(user, password);
    return (xml + QStringLiteral("</proxy>")).toUtf8();
}

// The server is destroyed on return, so the returned port has no listener. Connecting to it is
// expected to be refused.
quint16 closedPort()
{
    LoopbackServer gone;
    return gone.port();
}

// One OFD session of a register, run while the test goes on.
class Session
{
public:
    // The session is wired to the register both ways and begun at once, so it runs while the test
    // goes on. The step lambda captures this, so a Session must stay where it was built.
    Session(FakeUsbRegister &reg, quint16 port, int channel, const QByteArray &payload, int expectBack, bool handshake)
    {
        RegisterSession::Config config;
        config.host = QStringLiteral("localhost");
        config.port = port;
        config.channel = channel;
        config.payload = payload;
        config.expectBack = expectBack;
        config.grant = 100;
        config.handshake = handshake;
        config.timeoutMs = 40000;
        m_session = std::make_unique<RegisterSession>(config);
        QObject::connect(&reg, &FakeUsbRegister::linkBytes, m_session.get(), &RegisterSession::onLinkBytes);
        QObject::connect(m_session.get(), &RegisterSession::sendLink, &reg, &FakeUsbRegister::sendLink);
        QObject::connect(m_session.get(), &RegisterSession::step, m_session.get(), [this](const QString &text) { m_steps << text; });
        m_session->begin();
    }
    // 45000 ms is longer than the session's own 40000 ms timeoutMs, so a stuck session ends by its
    // own timeout before this wait gives up.
    bool waitDone() { return QTest::qWaitFor([&] { return m_session->isDone(); }, 45000); }
    RegisterSession &operator*() { return *m_session; }
    RegisterSession *operator->() { return m_session.get(); }
    QString steps() const { return m_steps.join(QLatin1Char('\n')); }

private:
    // Held through a pointer so the connections made in the constructor keep a fixed receiver. Qt
    // drops them when the RegisterSession is destroyed.
    std::unique_ptr<RegisterSession> m_session;
    QStringList m_steps;
};

} // namespace

class TestE2eProxy : public QObject
{
    Q_OBJECT
private slots:
    // Each proxy program runs once without and once with a user and password.
    void throughProxy_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("authentication");
        QTest::newRow("tinyproxy") << int(DebianProxy::TinyProxy) << false;
        QTest::newRow("tinyproxy with authentication") << int(DebianProxy::TinyProxy) << true;
        QTest::newRow("microsocks") << int(DebianProxy::MicroSocks) << false;
        QTest::newRow("microsocks with authentication") << int(DebianProxy::MicroSocks) << true;
    }
    // Register a goes through the proxy of the file, b has its own <proxy>
    // of type none and goes direct, c has its own proxy that fails it: with
    // a wrong password where the proxy wants one, else a proxy that is down.
    // a keeps a session open on channel 1 throughout.
    void throughProxy()
    {
        QFETCH(int, kind);
        QFETCH(bool, authentication);
        // The same type string goes into the settings XML and into the expected log lines.
        const bool http = kind == DebianProxy::TinyProxy;
        const QString type = http ? QStringLiteral("http") : QStringLiteral("socks5");

        LoopbackServer server;
        // The refused port is taken before the proxy starts.
        const quint16 refusedPort = closedPort();
        DebianProxy::Options options;
        if (authentication) {
            options.user = QStringLiteral("pos");
            options.password = PASSWORD;
        }
        // tinyproxy refuses CONNECT to any other port; microsocks finds the other port closed.
        options.connectPorts = {server.port()};
        DebianProxy proxy(DebianProxy::Kind(kind), options);
        QVERIFY2(proxy.start(), qPrintable(proxy.error()));

        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        // With authentication, c uses the real proxy but the wrong password; without it, c's proxy
        // listens on a closed port.
        const QByteArray cProxy = authentication ? proxyXml(type, proxy.port(), options.user, WRONG_PASSWORD) : proxyXml(type, closedPort());
        // The three devices at ports 1.1, 1.2 and 1.3 are registers 1, 2 and 3, named a, b and c
        // in the settings.
        QVERIFY(pobrid.installLibusbDouble(QStringLiteral(POBRID_LIBUSB_DOUBLE), "add 1 1.1\nadd 1 1.2\nadd 1 1.3\n"));
        // The top-level proxy applies to a. b overrides it with type none, and c overrides it with
        // cProxy.
        QVERIFY(pobrid.writeSettings(proxyXml(type, proxy.port(), options.user, options.password)
                                     + "<device><id>a</id><port>1-1.1</port></device>"
                                       "<device><id>b</id><port>1-1.2</port><proxy><type>none</type></proxy></device>"
                                       "<device><id>c</id><port>1-1.3</port>"
                                     + cProxy + "</device>"));
        QVERIFY(pobrid.start());
        // c is the last device listed, so its SUCCESS line means all three USB links are up.
        QVERIFY2(pobrid.waitForOutput(QStringLiteral("[USB-c] SUCCESS")), qPrintable(pobrid.output()));
        FakeUsbRegister a(pobrid.fakeUsbSocket(), 1), b(pobrid.fakeUsbSocket(), 2), c(pobrid.fakeUsbSocket(), 3);
        QVERIFY(a.connectToBus() && b.connectToBus() && c.connectToBus());

        // Channel 1 of a: the server holds its answer until the end.
        const QByteArray longPayload = pattern(400, 1);
        const QByteArray longAnswer = pattern(250, 2);
        // The held session is the server's connection 0. Its answer is sent only near the end, so
        // this tunnel stays open across every other session below.
        Session held(a, server.port(), 1, longPayload, int(longAnswer.size()), true);
        QVERIFY2(server.waitForConnections(1, 20000), qPrintable(held.steps() + pobrid.output() + proxy.log()));
        QVERIFY(server.waitForReceived(int(longPayload.size()), 0, 20000));
        QCOMPARE(server.received(0).toHex(), longPayload.toHex());
        const QString via = QStringLiteral("INFO  [TCP1-a] Connect to localhost:%1 via %2 proxy 127.0.0.1:%3").arg(server.port()).arg(type).arg(proxy.port());
        QVERIFY2(pobrid.readLogFile().contains(via), qPrintable(pobrid.readLogFile()));

        // Channel 0 of a: one whole session, byte-exact both ways.
        const QByteArray payload = pattern(520, 3);
        const QByteArray answer = pattern(300, 4);
        // The relayed session is connection 1. Both directions are compared as hex so a byte
        // mismatch prints readably.
        Session relayed(a, server.port(), 0, payload, int(answer.size()), false);
        QVERIFY(server.waitForConnections(2, 20000));
        QVERIFY(server.waitForReceived(int(payload.size()), 1, 20000));
        QCOMPARE(server.received(1).toHex(), payload.toHex());
        QVERIFY(server.send(answer, 1));
        QVERIFY(relayed.waitDone());
        QVERIFY2(relayed->succeeded(), qPrintable(relayed.steps()));
        QCOMPARE(relayed->received().toHex(), answer.toHex());

        // c: the register is told 0x00, and the log says why.
        Session failing(c, server.port(), 0, "x", 0, true);
        QVERIFY(failing.waitDone());
        QVERIFY2(!failing->succeeded() && failing.steps().contains(QStringLiteral("connection lost")), qPrintable(failing.steps()));
        const QString cFailed = QStringLiteral("ERROR [TCP0-c] Connect to localhost:%1 via %2 proxy 127.0.0.1:").arg(server.port()).arg(type);
        const QString cReason = authentication ? QStringLiteral("failed: authentication refused by the proxy (") : QStringLiteral("failed: proxy unreachable (");
        QVERIFY2(pobrid.waitForLogFile(cFailed), qPrintable(pobrid.readLogFile()));
        QVERIFY2(pobrid.readLogFile().contains(cReason), qPrintable(pobrid.readLogFile()));

        // a, channel 0 again: a target the proxy refuses.
        Session refused(a, refusedPort, 0, "x", 0, false);
        QVERIFY(refused.waitDone());
        QVERIFY2(!refused->succeeded() && refused.steps().contains(QStringLiteral("connection lost")), qPrintable(refused.steps()));
        const QString reason = http ? QStringLiteral("failed: the proxy refused the target (HTTP 403 ")
                                    : QStringLiteral("failed: the proxy refused the target (SOCKS5 reply 0x05: connection refused)");
        QVERIFY2(pobrid.waitForLogFile(QStringLiteral("ERROR [TCP0-a] Connect to localhost:%1 via ").arg(refusedPort)), qPrintable(pobrid.readLogFile()));
        QVERIFY2(pobrid.readLogFile().contains(reason), qPrintable(pobrid.readLogFile()));

        // b goes direct meanwhile.
        const QByteArray direct = pattern(200, 5);
        // b's "Found address" line shows it resolved the name itself, unlike a's channels, checked
        // after the held session ends.
        Session straight(b, server.port(), 0, direct, 50, true);
        QVERIFY(server.waitForConnections(3, 20000));
        QVERIFY(server.waitForReceived(int(direct.size()), 2, 20000));
        QCOMPARE(server.received(2).toHex(), direct.toHex());
        QVERIFY(server.send(pattern(50, 6), 2));
        QVERIFY(straight.waitDone());
        QVERIFY2(straight->succeeded(), qPrintable(straight.steps()));
        QVERIFY(pobrid.readLogFile().contains(QStringLiteral("INFO  [TCP0-b] Found address: ")));

        // The held session on a's channel 1 comes through untouched.
        QVERIFY(server.send(longAnswer, 0));
        QVERIFY(held.waitDone());
        QVERIFY2(held->succeeded(), qPrintable(held.steps()));
        QCOMPARE(held->received().toHex(), longAnswer.toHex());

        // The proxy resolves the names; no password is ever written.
        const QString log = pobrid.readLogFile();
        QVERIFY(!log.contains(QStringLiteral("[TCP0-a] Found address")) && !log.contains(QStringLiteral("[TCP1-a] Found address")));
        QCOMPARE(pobrid.terminate(), 0);
        // The log was read before terminate and the output after it; neither may contain either
        // password.
        for (const QString &secret : {PASSWORD, WRONG_PASSWORD}) {
            QVERIFY(!log.contains(secret));
            QVERIFY(!pobrid.output().contains(secret));
        }
    }

    // The proxy goes away while a tunnel through it is up: the register is told 0x00 after its bytes.
    void proxyGoesDown()
    {
        LoopbackServer server;
        DebianProxy proxy(DebianProxy::MicroSocks);
        QVERIFY2(proxy.start(), qPrintable(proxy.error()));
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        QVERIFY(pobrid.installLibusbDouble(QStringLiteral(POBRID_LIBUSB_DOUBLE), "add 1 1.1\n"));
        QVERIFY(pobrid.writeSettings(proxyXml(QStringLiteral("socks5"), proxy.port()) + "<device><id>a</id><port>1-1.1</port></device>"));
        QVERIFY(pobrid.start());
        FakeUsbRegister a(pobrid.fakeUsbSocket(), 1);
        QVERIFY(a.connectToBus());
        // 500 bytes are expected back, but the server sends only "part", so the tunnel is still
        // waiting when the proxy stops.
        Session cut(a, server.port(), 0, "hello", 500, true);
        QVERIFY(server.waitForConnections(1, 20000));
        QVERIFY(server.waitForReceived(5, 0, 20000));
        QVERIFY(server.send("part", 0));
        // Waiting until the 4 bytes have arrived makes the "after 4 of 500" count fixed before the
        // proxy is stopped.
        QVERIFY(QTest::qWaitFor([&] { return cut->received() == "part"; }, 20000));
        proxy.stop();
        QVERIFY(cut.waitDone());
        QVERIFY2(cut.steps().contains(QStringLiteral("connection lost after 4 of 500")), qPrintable(cut.steps()));
        QVERIFY(pobrid.readLogFile().contains(QStringLiteral("INFO  [TCP0-a] connection lost")));
        QCOMPARE(pobrid.terminate(), 0);
    }
};

// The tests need only an event loop and no GUI, hence the GUI-less main.
QTEST_GUILESS_MAIN(TestE2eProxy)
#include "tst_e2e_proxy.moc"
