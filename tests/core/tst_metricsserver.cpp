// The /metrics endpoint: its listen setting, what it answers to good and bad requests, a port already taken.
#include "metricsserver.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

// Each test starts its own MetricsServer on the loopback address and talks to it over a real TCP
// socket through exchange().
class TestMetricsServer : public QObject
{
    Q_OBJECT

private:
    // Sends raw bytes and collects the answer until the server closes or answers in full.
    static QByteArray exchange(quint16 port, const QByteArray &request)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        // A failed connect returns this text as the answer, so the caller's startsWith check fails
        // and prints it.
        if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000))
            return "not connected";
        socket.write(request);
        QByteArray answer;
        // A server that keeps the connection and says nothing leaves what came so far.
        (void)QTest::qWaitFor([&] {
            answer += socket.readAll();
            const qsizetype end = answer.indexOf("\r\n\r\n");
            // The answer is complete once the blank line that ends the headers is found and the
            // bytes after it reach Content-Length. For example, with "Content-Length: 12" the
            // 12-byte body "pobrid_up 1\n" gives size − end − 4 = 12, which is enough.
            const bool whole = end >= 0 && answer.size() - end - 4 >= answer.mid(answer.indexOf("Content-Length: ") + 16).split('\r').value(0).toInt();
            return socket.state() == QAbstractSocket::UnconnectedState || whole;
        }, 5000);
        // One more readAll collects whatever arrived after the last poll.
        return answer + socket.readAll();
    }

private slots:
    void listenText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("address");  // empty: refused
        QTest::addColumn<int>("port");
        QTest::newRow("nothing: loopback default") << "" << "127.0.0.1" << 9464;
        QTest::newRow("port only") << "9100" << "127.0.0.1" << 9100;
        QTest::newRow("colon and port") << ":9100" << "127.0.0.1" << 9100;
        QTest::newRow("every address, written out") << "0.0.0.0:9464" << "0.0.0.0" << 9464;
        QTest::newRow("localhost") << "localhost:9464" << "127.0.0.1" << 9464;
        QTest::newRow("IPv6 in brackets") << "[::1]:9464" << "::1" << 9464;
        // Without brackets, the colons of an IPv6 address cannot be told apart from the port
        // separator, so the text is refused.
        QTest::newRow("IPv6 without brackets") << "::1:9464" << "" << 0;
        // Only literal addresses and "localhost" are accepted; other host names are refused.
        QTest::newRow("host name") << "metrics.example:9464" << "" << 0;
        // Port 0, a port above 65535 and a port that is not a number are all refused.
        QTest::newRow("port zero") << "127.0.0.1:0" << "" << 0;
        QTest::newRow("port too large") << "127.0.0.1:65536" << "" << 0;
        QTest::newRow("no number") << "127.0.0.1:http" << "" << 0;
    }
    void listenText()
    {
        QFETCH(QString, text);
        QFETCH(QString, address);
        QFETCH(int, port);
        QHostAddress parsedAddress;
        quint16 parsedPort = 0;
        QString error;
        const bool ok = MetricsServer::parseListen(text, &parsedAddress, &parsedPort, &error);
        QCOMPARE(ok, !address.isEmpty());
        if (ok) {
            QCOMPARE(parsedAddress, QHostAddress(address));
            QCOMPARE(int(parsedPort), port);
        } else {
            // A refused setting must always say why.
            QVERIFY(!error.isEmpty());
        }
    }

    void answers()
    {
        int renders = 0;
        // Each render increments the counter and puts it in the body, so the first /metrics answer
        // ends "pobrid_up 1" and later answers show how many renders happened.
        MetricsServer server([&renders] { return QByteArray("pobrid_up ") + QByteArray::number(++renders) + '\n'; });
        QString error;
        // Port 0 lets the system pick a free port; serverPort() then reports it.
        QVERIFY2(server.listen(QHostAddress::LocalHost, 0, &error), qPrintable(error));
        const quint16 port = server.serverPort();
        QVERIFY(port != 0);

        QByteArray answer = exchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
        QVERIFY2(answer.startsWith("HTTP/1.1 200 "), answer.constData());
        QVERIFY(answer.contains("Content-Type: text/plain; version=0.0.4"));
        QVERIFY(answer.endsWith("\r\n\r\npobrid_up 1\n"));
        QVERIFY2(exchange(port, "GET /other HTTP/1.1\r\nHost: x\r\n\r\n").startsWith("HTTP/1.1 404 "), "unknown path");
        QVERIFY2(exchange(port, "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n").startsWith("HTTP/1.1 405 "), "wrong method");
        // What is no HTTP at all ends its own connection, and nothing else.
        for (const QByteArray &garbage : {QByteArray("GARBAGE\r\n\r\n"), QByteArray("\x00\xff\x16\x03\x01", 5),
                                          QByteArray("GET /metrics HTTP/1.1\r\nContent-Length: -5\r\n\r\n")}) {
            const QByteArray reply = exchange(port, garbage);
            QVERIFY2(reply.isEmpty() || reply.startsWith("HTTP/1.1 4") || reply.startsWith("HTTP/1.1 200 "), reply.constData());
        }
        // A bare HTTP/1.0 request with no Host header is still answered, with a 1.1 status line,
        // after the malformed requests above.
        answer = exchange(port, "GET /metrics HTTP/1.0\r\n\r\n");
        QVERIFY2(answer.startsWith("HTTP/1.1 200 "), answer.constData());
        // At least two renders: the first GET and this one.
        QVERIFY(renders >= 2);
    }

    void portAlreadyTaken()
    {
        QTcpServer taken;
        // Binds a free loopback port first, so the server's listen on the same port must fail.
        QVERIFY(taken.listen(QHostAddress::LocalHost));
        MetricsServer server([] { return QByteArray(); });
        QString error;
        QVERIFY(!server.listen(QHostAddress::LocalHost, taken.serverPort(), &error));
        QVERIFY(!error.isEmpty());
        // After a failed listen the server reports port 0 and fills in the error text.
        QCOMPARE(server.serverPort(), quint16(0));
    }
};

QTEST_GUILESS_MAIN(TestMetricsServer)
#include "tst_metricsserver.moc"
