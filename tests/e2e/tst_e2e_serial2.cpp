// A protocol-2 register behind pobrid's serial proxy: each side's messages travel in their own
// handshakes, the register's OFD session reaches a loopback server and its answers come back
// behind the software's last command prefix.
#include "echoserver.h"
#include "korvel2frame.h"
#include "korvel2register.h"
#include "loopbackserver.h"
#include "pobridprocess.h"
#include "ptypair.h"
#include "registersession.h"

#include <QSignalSpy>
#include <QTest>
#include <algorithm>

namespace {

// The cash-register software's end: sends one message in its handshake and
// collects the register's answer, answering ENQ/frames as the link layer does.
QByteArray softwareRoundTrip(PtyPair &app, const QByteArray &message)
{
    using namespace Korvel2Frame;
    // Like a real program, it repeats its ENQ while the proxy is busy with the other line.
    bool acknowledged = false;
    for (int attempt = 0; attempt < 10 && !acknowledged; ++attempt) {
        app.write(QByteArray(1, char(ENQ)));
        acknowledged = app.readExactly(1, 1000) == QByteArray(1, char(ACK));
    }
    if (!acknowledged)
        return "no ACK to ENQ";
    app.write(build(message));
    if (app.readExactly(1, 5000) != QByteArray(1, char(ACK)))
        return "no ACK to the frame";
    app.write(QByteArray(1, char(EOT)));
    // The register's answer comes back to the software in a handshake of pobrid's.
    if (app.readExactly(1, 10000) != QByteArray(1, char(ENQ)))
        return "no ENQ for the answer";
    app.write(QByteArray(1, char(ACK)));
    const QByteArray frame = build(Korvel2Register::reply(message));
    const QByteArray got = app.readExactly(int(frame.size()), 5000);
    app.write(QByteArray(1, char(ACK)));
    app.readExactly(1, 2000); // EOT
    return got == frame ? QByteArray("ok") : "answer frame " + got.toHex();
}

} // namespace

class TestE2eSerial2 : public QObject
{
    Q_OBJECT
private slots:
    void relayAndSoftwareTraffic()
    {
        LoopbackServer server;
        PtyPair dev, app;
        QVERIFY(dev.isValid() && app.isValid());
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        QVERIFY(pobrid.isValid());
        QVERIFY(pobrid.writeSettings(PobridProcess::sarnDevice(QStringLiteral("k2"), 2, app.slaveName(), dev.slaveName())));

        Korvel2Register line(dev.masterFd());
        QList<QByteArray> softwareMessages;
        connect(&line, &Korvel2Register::softwareMessage, this, [&](const QByteArray &m) { softwareMessages.append(m); });
        QVERIFY(pobrid.start());
        QVERIFY2(pobrid.waitForOutput(QStringLiteral("[ComProxy2-k2] Open %1...").arg(app.slaveName()), 20000), qPrintable(pobrid.output()));
        QTRY_VERIFY_WITH_TIMEOUT(pobrid.output().count(QStringLiteral("[ComProxy2-k2] OK")) == 2, 10000);
        line.start();

        // The software speaks first, so its command prefix (two bytes) is what
        // pobrid puts in front of the OFD answers.
        QCOMPARE(softwareRoundTrip(app, QByteArray::fromHex("A1B2C3")), QByteArray("ok"));
        QCOMPARE(softwareMessages.value(0).toHex(), QByteArray("a1b2c3"));

        const QByteArray payload(600, 'r');
        const QByteArray answer(400, 's');
        RegisterSession::Config config;
        config.port = server.port();
        config.payload = payload;
        config.expectBack = int(answer.size());
        RegisterSession session(config);
        connect(&line, &Korvel2Register::linkBytes, &session, &RegisterSession::onLinkBytes);
        connect(&session, &RegisterSession::sendLink, &line, &Korvel2Register::sendLink, Qt::DirectConnection);
        session.begin();
        QVERIFY2(server.waitForConnections(1, 30000), qPrintable(pobrid.output()));
        QVERIFY(server.waitForReceived(int(payload.size()), 0, 20000));
        QCOMPARE(server.received(0), payload);
        QVERIFY(server.send(answer));
        QTRY_VERIFY_WITH_TIMEOUT(session.isDone(), 30000);
        QVERIFY2(session.succeeded(), qPrintable(pobrid.output()));
        QCOMPARE(session.received(), answer);

        line.requestStop();
        line.wait();
        QCOMPARE(pobrid.terminate(), 0);
        const QString log = pobrid.readLogFile();
        QVERIFY(log.contains(QStringLiteral("INFO  [ComProxy2-k2] app -> dev | A1 B2 C3 (3 bytes)")));
        QVERIFY(log.contains(QStringLiteral("INFO  [ComProxy2-k2] ofd -> dev | A1 B2 DA ")));
        QVERIFY(log.contains(QStringLiteral("INFO  [ComProxy2-k2] dev -> ofd | DA ")));
    }

    void softwareTrafficDuringSession_data()
    {
        QTest::addColumn<Korvel2Register::CollisionRule>("rule");
        QTest::newRow("a register that gives way") << Korvel2Register::CollisionRule::GiveWay;
        // Pauses and asks again on ENQ answered by ENQ, as pobrid would: pobrid must give way.
        QTest::newRow("a register that insists on the line") << Korvel2Register::CollisionRule::Insist;
    }
    // The software keeps sending while an OFD session runs: every message
    // reaches the register unchanged and in order, each answer comes back,
    // the session's bytes come back intact, and the log shows the software's
    // messages in between the OFD traffic.
    void softwareTrafficDuringSession()
    {
        QFETCH(Korvel2Register::CollisionRule, rule);
        EchoServer server;
        QVERIFY(server.start());
        PtyPair dev, app;
        QVERIFY(dev.isValid() && app.isValid());
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        QVERIFY(pobrid.isValid());
        QVERIFY(pobrid.writeSettings(PobridProcess::sarnDevice(QStringLiteral("k2"), 2, app.slaveName(), dev.slaveName())));

        Korvel2Register line(dev.masterFd(), rule);
        QList<QByteArray> atRegister;
        connect(&line, &Korvel2Register::softwareMessage, this, [&](const QByteArray &m) { atRegister.append(m); });
        QVERIFY(pobrid.start());
        QVERIFY2(pobrid.waitForOutput(QStringLiteral("[ComProxy2-k2] Open %1...").arg(app.slaveName()), 20000), qPrintable(pobrid.output()));
        QTRY_VERIFY_WITH_TIMEOUT(pobrid.output().count(QStringLiteral("[ComProxy2-k2] OK")) == 2, 10000);
        line.start();

        RegisterSession::Config config;
        config.port = server.serverPort();
        for (int i = 0; i < 4000; ++i)
            config.payload.append(char(i * 13));
        RegisterSession session(config);
        connect(&line, &Korvel2Register::linkBytes, &session, &RegisterSession::onLinkBytes);
        connect(&session, &RegisterSession::sendLink, &line, &Korvel2Register::sendLink, Qt::DirectConnection);
        // The software starts once the register's channel is up, so that its
        // messages meet the OFD data on both lines.
        bool relaying = false;
        connect(&session, &RegisterSession::step, this, [&](const QString &step) {
            relaying = relaying || step.startsWith(QStringLiteral("connected"));
        });
        session.begin();
        QTRY_VERIFY_WITH_TIMEOUT(relaying, 30000);
        QList<QByteArray> sent;
        while (!session.isDone() && sent.size() < 20000) {
            // DLE and ETX in every message: the stuffing must pass unchanged too.
            const QByteArray message = QByteArray::fromHex("A1B21003") + QByteArray::number(int(sent.size()));
            QCOMPARE(softwareRoundTrip(app, message), QByteArray("ok"));
            sent.append(message);
        }
        QTRY_VERIFY_WITH_TIMEOUT(session.isDone(), 30000);
        QVERIFY2(session.succeeded(), qPrintable(pobrid.output()));
        QCOMPARE(session.received().toHex(), config.payload.toHex());
        QCOMPARE(atRegister, sent);

        line.requestStop();
        line.wait();
        QCOMPARE(pobrid.terminate(), 0);
        const QStringList log = pobrid.readLogFile().split(QLatin1Char('\n'));
        const auto isOfd = [](const QString &l) { return l.contains(QStringLiteral("dev -> ofd | ")) || l.contains(QStringLiteral("ofd -> dev | ")); };
        const auto firstOfd = std::find_if(log.begin(), log.end(), isOfd);
        const auto lastOfd = std::find_if(log.rbegin(), log.rend(), isOfd).base();
        QVERIFY2(std::any_of(firstOfd, lastOfd, [](const QString &l) { return l.contains(QStringLiteral("app -> dev | A1 B2 10 03")); }), "no software message between the first and the last OFD message");
        QVERIFY2(!log.join(QLatin1Char('\n')).contains(QStringLiteral("not sent")), "a message was dropped");
    }

    void sigtermInEveryState_data()
    {
        QTest::addColumn<int>("state");
        QTest::newRow("the version request waiting for a silent register") << 0;
        QTest::newRow("the software's ENQ acknowledged, no frame") << 1;
        QTest::newRow("the register's ENQ acknowledged, no frame") << 2;
        QTest::newRow("the register answered ENQ with ENQ") << 3;
    }
    // pobrid ends within a second of SIGTERM whatever the proxy waits for.
    // Once the register's line is up the exchange worker's version request
    // goes to it: the proxy's first ENQ on that line.
    void sigtermInEveryState()
    {
        using namespace Korvel2Frame;
        QFETCH(int, state);
        const QByteArray enq(1, char(ENQ));
        const QByteArray ack(1, char(ACK));
        PtyPair dev, app;
        QVERIFY(dev.isValid() && app.isValid());
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        QVERIFY(pobrid.isValid());
        QVERIFY(pobrid.writeSettings(PobridProcess::sarnDevice(QStringLiteral("k2"), 2, app.slaveName(), dev.slaveName())));
        QVERIFY(pobrid.start());
        QVERIFY2(pobrid.waitForOutput(QStringLiteral("[ComProxy2-k2] Open %1...").arg(app.slaveName()), 20000), qPrintable(pobrid.output()));
        QTRY_VERIFY_WITH_TIMEOUT(pobrid.output().count(QStringLiteral("[ComProxy2-k2] OK")) == 2, 10000);
        QCOMPARE(dev.readExactly(1, 5000), enq);
        if (state == 1) {
            // Answered once the send to the silent register has given up.
            app.write(enq);
            QCOMPARE(app.readExactly(1, 5000), ack);
        } else if (state == 2) {
            // The first ENQ meets pobrid's, the second is the one pobrid gives way to.
            dev.write(enq + enq);
            QCOMPARE(dev.readExactly(1, 3000), ack);
        } else if (state == 3) {
            dev.write(enq);
            QVERIFY(pobrid.waitForOutput(QStringLiteral("Conflict"), 3000));
        }
        QCOMPARE(pobrid.terminate(1000), 0);
    }
};

QTEST_GUILESS_MAIN(TestE2eSerial2)
#include "tst_e2e_serial2.moc"
