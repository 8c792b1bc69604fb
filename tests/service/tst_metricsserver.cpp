// The /metrics endpoint: its listen setting, what it answers to good and bad requests, a port already
// taken, and what hostile clients and a process out of descriptors can make it hold.
#include "descriptorshortage.h"
#include "logcapture.h"
#include "metricsserver.h"

#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <algorithm>
#include <memory>
#include <vector>

class TestMetricsServer : public QObject
{
    Q_OBJECT

private:
    // Sends raw bytes and collects the answer until the server closes or answers in full.
    static QByteArray exchange(quint16 port, const QByteArray &request)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000))
            return "not connected";
        socket.write(request);
        QByteArray answer;
        // A server that keeps the connection and says nothing leaves what came so far.
        (void)QTest::qWaitFor([&] {
            answer += socket.readAll();
            const qsizetype end = answer.indexOf("\r\n\r\n");
            const bool whole = end >= 0 && answer.size() - end - 4 >= answer.mid(answer.indexOf("Content-Length: ") + 16).split('\r').value(0).toInt();
            return socket.state() == QAbstractSocket::UnconnectedState || whole;
        }, 5000);
        return answer + socket.readAll();
    }

    // Limits short enough for a test.
    static MetricsServer::Limits testLimits()
    {
        MetricsServer::Limits limits;
        limits.maxConnections = 2;
        limits.maxHeadBytes = 1024;
        limits.requestTimeoutMs = 300;
        limits.answerTimeoutMs = 300;
        limits.acceptRetryMs = 100;
        return limits;
    }

    static int openDescriptors()
    {
        return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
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
        QTest::newRow("IPv6 without brackets") << "::1:9464" << "" << 0;
        QTest::newRow("host name") << "metrics.example:9464" << "" << 0;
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
            QVERIFY(!error.isEmpty());
        }
    }

    void answers()
    {
        int renders = 0;
        MetricsServer server([&renders] { return QByteArray("pobrid_up ") + QByteArray::number(++renders) + '\n'; });
        QString error;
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
        answer = exchange(port, "GET /metrics HTTP/1.0\r\n\r\n");
        QVERIFY2(answer.startsWith("HTTP/1.1 200 "), answer.constData());
        QVERIFY(renders >= 2);
    }

    // Each request that would make the server hold bytes or a connection
    // without end is cut off: the connection closes soon, with the given
    // status when the client can still read it.
    void hostileRequests_data()
    {
        QTest::addColumn<QByteArray>("start");   // sent at once
        QTest::addColumn<QByteArray>("stream");  // then sent over and over until the server closes
        QTest::addColumn<QByteArray>("status");
        QTest::newRow("idle connection") << QByteArray() << QByteArray() << QByteArray("408");
        QTest::newRow("head never ends") << QByteArray("GET /metrics HTTP/1.1\r\n") << QByteArray() << QByteArray("408");
        QTest::newRow("endless headers") << QByteArray("GET /metrics HTTP/1.1\r\n") << QByteArray("X-Fill: " + QByteArray(1000, 'x') + "\r\n")
                                         << QByteArray("431");
        QTest::newRow("endless request line") << QByteArray("GET /") << QByteArray(4096, 'a') << QByteArray("431");
        QTest::newRow("body announced") << QByteArray("POST /metrics HTTP/1.1\r\nContent-Length: 300000000\r\n\r\n")
                                        << QByteArray(65536, 'b') << QByteArray("413");
        QTest::newRow("chunked body") << QByteArray("GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
                                      << QByteArray("10000\r\n") + QByteArray(65536, 'c') + "\r\n" << QByteArray("413");
    }
    void hostileRequests()
    {
        QFETCH(QByteArray, start);
        QFETCH(QByteArray, stream);
        QFETCH(QByteArray, status);
        MetricsServer server([] { return QByteArray("pobrid_up 1\n"); }, testLimits());
        QString error;
        QVERIFY2(server.listen(QHostAddress::LocalHost, 0, &error), qPrintable(error));
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(socket.waitForConnected(5000));
        socket.write(start);
        QByteArray answer;
        qint64 sent = start.size();
        // The server gives up on this client well within the time its limits allow.
        QVERIFY2(QTest::qWaitFor([&] {
            if (socket.isOpen())
                answer += socket.readAll();
            if (!stream.isEmpty() && socket.state() == QAbstractSocket::ConnectedState && socket.bytesToWrite() < 1 << 20)
                sent += socket.write(stream);
            return socket.state() == QAbstractSocket::UnconnectedState;
        }, 10000), qPrintable(QStringLiteral("still connected after %1 bytes sent").arg(sent)));
        if (socket.isOpen())
            answer += socket.readAll();
        // A client still sending may see its connection reset before the answer.
        QVERIFY2(answer.isEmpty() || answer.startsWith("HTTP/1.1 " + status + ' '), answer.left(200).constData());
        if (stream.isEmpty())
            QVERIFY2(answer.startsWith("HTTP/1.1 " + status + ' '), answer.constData());
        // And the next scrape is answered as ever.
        QVERIFY(exchange(server.serverPort(), "GET /metrics HTTP/1.1\r\n\r\n").endsWith("\r\n\r\npobrid_up 1\n"));
    }

    // A flood of connections costs the server no more descriptors than its
    // limit; the waiting ones are served once the flood ends.
    void connectionsAtOnce()
    {
        MetricsServer::Limits limits = testLimits();
        limits.requestTimeoutMs = 60000;  // the flood's connections stay as long as the test holds them
        MetricsServer server([] { return QByteArray("pobrid_up 1\n"); }, limits);
        QString error;
        QVERIFY2(server.listen(QHostAddress::LocalHost, 0, &error), qPrintable(error));
        const int before = openDescriptors();
        const int flood = 200;
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < flood; ++i) {
            clients.push_back(std::make_unique<QTcpSocket>());
            clients.back()->connectToHost(QHostAddress::LocalHost, server.serverPort());
        }
        // The system completes as many as its backlog holds; the rest keep trying.
        QTRY_VERIFY_WITH_TIMEOUT(std::count_if(clients.begin(), clients.end(), [](const auto &c) { return c->state() == QAbstractSocket::ConnectedState; }) >= 20,
                                 10000);
        // Let the server take whatever it would take.
        QTest::qWait(200);
        const int held = openDescriptors() - before - flood;
        QVERIFY2(held <= limits.maxConnections + 1, qPrintable(QStringLiteral("the server holds %1 connections").arg(held)));
        clients.clear();
        QVERIFY(exchange(server.serverPort(), "GET /metrics HTTP/1.1\r\n\r\n").endsWith("\r\n\r\npobrid_up 1\n"));
    }

    // With every descriptor of the process in use, the server pauses instead
    // of failing the same accept over and over, says so once, and answers
    // again as soon as descriptors are free.
    void outOfDescriptors()
    {
        LogCapture log;
        MetricsServer server([] { return QByteArray("pobrid_up 1\n"); }, testLimits());
        QString error;
        QVERIFY2(server.listen(QHostAddress::LocalHost, 0, &error), qPrintable(error));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(client.waitForConnected(5000));

        DescriptorShortage shortage(0);
        QVERIFY(shortage.isValid());
        client.write("GET /metrics HTTP/1.1\r\n\r\n");
        auto errors = [&log] { return log.messages(QStringLiteral("Metrics")).filter(QStringLiteral("Cannot accept a connection")); };
        const bool reported = QTest::qWaitFor([&] { return !errors().isEmpty(); }, 5000);
        // Several retry periods pass while the process stays out of descriptors.
        QTest::qWait(400);
        shortage.end();
        QVERIFY(reported);
        QCOMPARE(errors().size(), 1);

        QByteArray answer;
        QTRY_VERIFY_WITH_TIMEOUT((answer += client.readAll()).endsWith("\r\n\r\npobrid_up 1\n"), 5000);
        QVERIFY(log.contains(QStringLiteral("Metrics"), QStringLiteral("Accepting connections again")));
    }

    void portAlreadyTaken()
    {
        QTcpServer taken;
        QVERIFY(taken.listen(QHostAddress::LocalHost));
        MetricsServer server([] { return QByteArray(); });
        QString error;
        QVERIFY(!server.listen(QHostAddress::LocalHost, taken.serverPort(), &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(server.serverPort(), quint16(0));
    }
};

QTEST_GUILESS_MAIN(TestMetricsServer)
#include "tst_metricsserver.moc"
