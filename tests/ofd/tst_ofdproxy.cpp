// Tunnels through a scripted proxy: what goes to the proxy, and how each of its answers is reported.
#include "httpconnectcodec.h"
#include "loopbackserver.h"
#include "ofdproxy.h"
#include "socks5codec.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

namespace {

const QString TARGET = QStringLiteral("ofd.example");
const quint16 TARGET_PORT = 7777;

// One step of a scripted proxy: once this many bytes in all have come from
// the client, send the answer (an empty answer closes the connection).
struct Step
{
    int received;
    QByteArray answer;
};
using Script = QList<Step>;

ProxySettings proxySettings(ProxySettings::Type type, quint16 port, bool credentials)
{
    ProxySettings settings;
    settings.type = type;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = port;
    if (credentials) {
        settings.user = QStringLiteral("pos");
        settings.password = QStringLiteral("s3cret-word");
    }
    return settings;
}

// SOCKS5: the client's request for TARGET:TARGET_PORT by name (address type 3).
QByteArray socksRequest()
{
    return QByteArray::fromHex("05010003") + char(TARGET.size()) + TARGET.toLatin1() + char(TARGET_PORT >> 8) + char(TARGET_PORT & 0xFF);
}

QByteArray socksReply(int code)
{
    return QByteArray::fromHex("05") + char(code) + QByteArray::fromHex("0001 7f000001 1f90");
}

const QByteArray SOCKS_GREETING = QByteArray::fromHex("050100");
// With credentials both no authentication and user/password are offered.
const QByteArray SOCKS_GREETING_AUTH = QByteArray::fromHex("05020002");
const QByteArray SOCKS_AUTH = QByteArray::fromHex("0103") + "pos" + char(11) + "s3cret-word";

} // namespace

class TestOfdProxy : public QObject
{
    Q_OBJECT
private slots:
    void tunnel_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("credentials");
        QTest::addColumn<QByteArray>("expectedToProxy");
        QTest::addColumn<Script>("script");
        QTest::addColumn<QString>("failure");  // empty: the tunnel comes up

        const int http = int(ProxySettings::Type::Http);
        const int socks = int(ProxySettings::Type::Socks5);
        const QByteArray connect = "CONNECT ofd.example:7777 HTTP/1.1\r\nHost: ofd.example:7777\r\n\r\n";
        const QByteArray connectAuth = "CONNECT ofd.example:7777 HTTP/1.1\r\nHost: ofd.example:7777\r\n"
                                       "Proxy-Authorization: Basic cG9zOnMzY3JldC13b3Jk\r\n\r\n";
        const int n = int(connect.size());
        const int na = int(connectAuth.size());

        QTest::newRow("http 200") << http << false << connect << Script{{n, "HTTP/1.1 200 Connection established\r\nX: y\r\n\r\n"}} << QString();
        QTest::newRow("http 200 with credentials") << http << true << connectAuth << Script{{na, "HTTP/1.0 200 OK\r\n\r\n"}} << QString();
        QTest::newRow("http 407 without credentials")
            << http << false << connect << Script{{n, "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"}}
            << QStringLiteral("authentication required by the proxy (HTTP 407 Proxy Authentication Required): set user and password");
        QTest::newRow("http 407 with credentials")
            << http << true << connectAuth << Script{{na, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}}
            << QStringLiteral("authentication refused by the proxy (HTTP 407 Proxy Authentication Required): check user and password");
        QTest::newRow("http 401 for wrong credentials") << http << true << connectAuth << Script{{na, "HTTP/1.0 401 Unauthorized\r\n\r\n"}}
                                                        << QStringLiteral("authentication refused by the proxy (HTTP 401 Unauthorized)");
        QTest::newRow("http 403") << http << false << connect << Script{{n, "HTTP/1.0 403 Access violation\r\n\r\n"}}
                                  << QStringLiteral("the proxy refused the target (HTTP 403 Access violation)");
        QTest::newRow("http 502 without reason") << http << false << connect << Script{{n, "HTTP/1.1 502\r\n\r\n"}}
                                                 << QStringLiteral("the proxy refused the target (HTTP 502)");
        QTest::newRow("http 200 with bare LF line ends") << http << false << connect << Script{{n, "HTTP/1.1 200 Connection established\nX: y\n\n"}}
                                                        << QString();
        QTest::newRow("http 403 with bare LF line ends") << http << false << connect << Script{{n, "HTTP/1.0 403 Access violation\n\n"}}
                                                         << QStringLiteral("the proxy refused the target (HTTP 403 Access violation)");
        QTest::newRow("http reason with control characters") << http << false << connect
                                                             << Script{{n, "HTTP/1.0 502 Bad\x1b[2J gateway\r\n\r\n"}}
                                                             << QStringLiteral("the proxy refused the target (HTTP 502 Bad?[2J gateway)");
        QTest::newRow("http head split") << http << false << connect
                                         << Script{{n, "HTTP/1.1 500 Unable"}, {n, " to connect\r\n"}, {n, "\r\n"}}
                                         << QStringLiteral("the proxy refused the target (HTTP 500 Unable to connect)");
        QTest::newRow("not http") << http << false << connect << Script{{n, "SSH-2.0-OpenSSH\r\n"}} << QStringLiteral("the proxy's answer is not HTTP");
        QTest::newRow("http closes without answer") << http << false << connect << Script{{n, QByteArray()}}
                                                    << QStringLiteral("the proxy closed the connection without an answer");

        const QByteArray request = socksRequest();
        const int g = int(SOCKS_GREETING.size());
        const int r = g + int(request.size());
        QTest::newRow("socks5 succeeded") << socks << false << SOCKS_GREETING + request
                                          << Script{{g, QByteArray::fromHex("0500")}, {r, socksReply(0)}} << QString();
        const int ga = int(SOCKS_GREETING_AUTH.size());
        const int a = ga + int(SOCKS_AUTH.size());
        QTest::newRow("socks5 with credentials")
            << socks << true << SOCKS_GREETING_AUTH + SOCKS_AUTH + request
            << Script{{ga, QByteArray::fromHex("0502")}, {a, QByteArray::fromHex("0100")}, {a + int(request.size()), socksReply(0)}} << QString();
        QTest::newRow("socks5 credentials refused")
            << socks << true << SOCKS_GREETING_AUTH + SOCKS_AUTH << Script{{ga, QByteArray::fromHex("0502")}, {a, QByteArray::fromHex("0101")}}
            << QStringLiteral("authentication refused by the proxy (SOCKS5 authentication status 0x01): check user and password");
        QTest::newRow("socks5 wants credentials") << socks << false << SOCKS_GREETING << Script{{g, QByteArray::fromHex("05ff")}}
                                                  << QStringLiteral("authentication required by the proxy (SOCKS5: no offered method accepted)");
        const char *replies[] = {"", "general SOCKS server failure", "connection not allowed by the proxy's rules", "network unreachable",
                                 "host unreachable", "connection refused", "TTL expired", "command not supported", "address type not supported"};
        for (int code = 1; code <= 8; ++code) {
            QTest::addRow("socks5 reply %d", code)
                << socks << false << SOCKS_GREETING + request << Script{{g, QByteArray::fromHex("0500")}, {r, socksReply(code)}}
                << QStringLiteral("the proxy refused the target (SOCKS5 reply 0x0%1: %2)").arg(code).arg(QLatin1String(replies[code]));
        }
        QTest::newRow("socks5 unassigned reply") << socks << false << SOCKS_GREETING + request
                                                 << Script{{g, QByteArray::fromHex("0500")}, {r, socksReply(0x2a)}}
                                                 << QStringLiteral("the proxy refused the target (SOCKS5 reply 0x2a: unassigned code)");
        // A reply bound to a name: its length byte decides where the tunnel starts.
        QTest::newRow("socks5 reply bound to a name")
            << socks << false << SOCKS_GREETING + request
            << Script{{g, QByteArray::fromHex("0500")}, {r, QByteArray::fromHex("0500000304") + "host" + QByteArray::fromHex("1f90")}} << QString();
        QTest::newRow("socks5 answers split") << socks << false << SOCKS_GREETING + request
                                              << Script{{g, QByteArray::fromHex("05")}, {g, QByteArray::fromHex("00")},
                                                        {r, socksReply(0).left(6)}, {r, socksReply(0).mid(6)}}
                                              << QString();
        QTest::newRow("not socks5") << socks << false << SOCKS_GREETING << Script{{g, "HTTP/1.0 400 Bad Request\r\n\r\n"}}
                                    << QStringLiteral("the proxy's answer is not SOCKS5");
    }
    void tunnel()
    {
        QFETCH(int, type);
        QFETCH(bool, credentials);
        QFETCH(QByteArray, expectedToProxy);
        QFETCH(Script, script);
        QFETCH(QString, failure);

        LoopbackServer proxyServer;
        OfdProxy proxy(proxySettings(ProxySettings::Type(type), proxyServer.port(), credentials));
        QVERIFY(proxy.isUsed());
        QTcpSocket socket;
        QSignalSpy up(&proxy, &OfdProxy::tunnelUp);
        QSignalSpy failed(&proxy, &OfdProxy::tunnelFailed);
        proxy.connectSocket(&socket, TARGET, TARGET_PORT);
        QVERIFY(proxyServer.waitForConnections(1));
        for (const Step &step : script) {
            QVERIFY2(proxyServer.waitForReceived(step.received), proxyServer.received().toHex(' ').constData());
            if (step.answer.isEmpty())
                proxyServer.closeConnection();
            else
                QVERIFY(proxyServer.send(step.answer));
        }
        QVERIFY(QTest::qWaitFor([&] { return up.size() + failed.size() > 0; }, 5000));
        // The target's name reached the proxy as it is, resolved by nobody here.
        QCOMPARE(proxyServer.received().toHex(' '), expectedToProxy.toHex(' '));
        if (failure.isEmpty()) {
            QCOMPARE(proxy.outcome(), OfdProxy::Up);
            QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
            // And the tunnel carries bytes both ways.
            QVERIFY(proxyServer.send("from server"));
            QVERIFY(QTest::qWaitFor([&] { return socket.bytesAvailable() >= 11; }, 5000));
            QCOMPARE(socket.readAll(), QByteArray("from server"));
            socket.write("from register");
            QVERIFY(proxyServer.waitForReceived(int(expectedToProxy.size()) + 13));
            QVERIFY(proxyServer.received().endsWith("from register"));
        } else {
            QCOMPARE(proxy.outcome(), OfdProxy::Failed);
            QCOMPARE(failed.size(), 1);
            QVERIFY2(proxy.failure().startsWith(failure), qPrintable(proxy.failure()));
            QVERIFY(!proxy.failure().contains(QStringLiteral("s3cret")));
            QCOMPARE(failed.at(0).at(0).toString(), proxy.failure());
        }
        QCOMPARE(up.size(), failure.isEmpty() ? 1 : 0);
    }

    // Bytes the server sent behind the proxy's answer belong to the tunnel.
    void httpAnswerFollowedByServerBytes()
    {
        LoopbackServer proxyServer;
        OfdProxy proxy(proxySettings(ProxySettings::Type::Http, proxyServer.port(), false));
        QTcpSocket socket;
        proxy.connectSocket(&socket, TARGET, TARGET_PORT);
        QVERIFY(proxyServer.waitForConnections(1));
        QVERIFY(proxyServer.waitForReceived(10));
        QVERIFY(proxyServer.send("HTTP/1.1 200 OK\r\n\r\nhello"));
        QVERIFY(QTest::qWaitFor([&] { return proxy.outcome() == OfdProxy::Up; }, 5000));
        QVERIFY(QTest::qWaitFor([&] { return socket.bytesAvailable() >= 5; }, 5000));
        QCOMPARE(socket.readAll(), QByteArray("hello"));
    }

    void proxyDown_data()
    {
        QTest::addColumn<int>("type");
        QTest::newRow("http") << int(ProxySettings::Type::Http);
        QTest::newRow("socks5") << int(ProxySettings::Type::Socks5);
    }
    void proxyDown()
    {
        QFETCH(int, type);
        quint16 closedPort = 0;
        {
            LoopbackServer gone;
            closedPort = gone.port();
        }
        OfdProxy proxy(proxySettings(ProxySettings::Type(type), closedPort, true));
        QTcpSocket socket;
        QSignalSpy failed(&proxy, &OfdProxy::tunnelFailed);
        proxy.connectSocket(&socket, TARGET, TARGET_PORT);
        QVERIFY(failed.wait(5000));
        QVERIFY2(proxy.failure().startsWith(QStringLiteral("proxy unreachable (")), qPrintable(proxy.failure()));
    }

    // How the register's host text is put to the proxy: addresses as
    // addresses, names as names, and nothing that does not fit.
    void targetInRequests_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QByteArray>("socks");  // hex of the SOCKS5 request; empty: none can be made
        QTest::addColumn<QByteArray>("http");   // the CONNECT request line; empty: not valid
        QTest::newRow("name") << QStringLiteral("ofd.ru") << QByteArray("0501000306") + QByteArray("ofd.ru").toHex() + "1e61"
                              << QByteArray("CONNECT ofd.ru:7777 HTTP/1.1");
        QTest::newRow("ipv4") << QStringLiteral("10.1.2.3") << QByteArray("050100010a0102031e61") << QByteArray("CONNECT 10.1.2.3:7777 HTTP/1.1");
        QTest::newRow("ipv6") << QStringLiteral("2001:db8::1") << QByteArray("0501000420010db80000000000000000000000011e61")
                              << QByteArray("CONNECT [2001:db8::1]:7777 HTTP/1.1");
        QTest::newRow("name of 255 bytes") << QString(255, QLatin1Char('a')) << QByteArray("05010003ff") + QByteArray(255, 'a').toHex() + "1e61"
                                           << QByteArray("CONNECT ") + QByteArray(255, 'a') + ":7777 HTTP/1.1";
        QTest::newRow("name of 256 bytes") << QString(256, QLatin1Char('a')) << QByteArray() << QByteArray();
        QTest::newRow("empty") << QString() << QByteArray() << QByteArray();
    }
    void targetInRequests()
    {
        QFETCH(QString, host);
        QFETCH(QByteArray, socks);
        QFETCH(QByteArray, http);
        QCOMPARE(Socks5Codec::connectRequest(host, TARGET_PORT).toHex(), socks);
        QCOMPARE(HttpConnectCodec::isValidHost(host), !http.isEmpty());
        if (!http.isEmpty())
            QCOMPARE(HttpConnectCodec::request(host, TARGET_PORT, QString(), QString()).split('\r').first(), http);
    }

    // A host text from the register that would break the request line is not sent.
    void httpRefusesHostThatBreaksTheRequest()
    {
        LoopbackServer proxyServer;
        OfdProxy proxy(proxySettings(ProxySettings::Type::Http, proxyServer.port(), false));
        QTcpSocket socket;
        proxy.connectSocket(&socket, QStringLiteral("ofd.example:1 HTTP/1.1\r\nX-Evil: 1"), TARGET_PORT);
        QCOMPARE(proxy.outcome(), OfdProxy::Failed);
        QCOMPARE(proxy.failure(), QStringLiteral("the OFD host name is not valid"));
        QTest::qWait(100);
        QCOMPARE(proxyServer.connectionCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestOfdProxy)
#include "tst_ofdproxy.moc"
