// The link status that `pobridctl status` and /metrics read: channel and line states, counters, the exposition.
#include "metricsexposition.h"
#include "statusboard.h"

#include <QJsonArray>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

class TestStatusBoard : public QObject
{
    Q_OBJECT

private:
    static QJsonObject channel(const LinkStatus &status, int number)
    {
        return status.toJson().value(QStringLiteral("channels")).toArray().at(number).toObject();
    }

    // Plays one line of a script on channel 0: "connecting", "connected", "disconnected",
    // "closed", "paused", "to N" (DATA to the server), "from N" (DATA from it).
    static void play(LinkStatus &status, const QString &step)
    {
        const QStringList words = step.split(QLatin1Char(' '));
        const QString &what = words[0];
        if (what == QLatin1String("connecting"))
            status.channelConnecting(0, QStringLiteral("ofd.example"), 21101);
        else if (what == QLatin1String("connected"))
            status.channelConnected(0);
        else if (what == QLatin1String("disconnected"))
            status.channelDisconnected(0);
        else if (what == QLatin1String("closed"))
            status.channelClosed(0);
        else if (what == QLatin1String("paused"))
            status.linkPaused();
        else if (what == QLatin1String("to"))
            status.dataToServer(0, words[1].toInt());
        else if (what == QLatin1String("from"))
            status.dataFromServer(0, words[1].toInt());
        else
            QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
    }

private slots:
    void channelLife_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("connections");
        QTest::addColumn<int>("failures");
        QTest::newRow("relaying") << QStringList {"connecting", "connected", "to 10", "from 4", "from 6"} << "connected" << 1 << 0;
        QTest::newRow("attempt fails") << QStringList {"connecting", "disconnected"} << "lost" << 0 << 1;
        QTest::newRow("server goes away") << QStringList {"connecting", "connected", "disconnected", "disconnected"} << "lost" << 1 << 0;
        QTest::newRow("register closes") << QStringList {"connecting", "connected", "closed", "disconnected"} << "idle" << 1 << 0;
        QTest::newRow("line lost closes quietly") << QStringList {"connecting", "connected", "paused", "disconnected"} << "idle" << 1 << 0;
        QTest::newRow("connects again") << QStringList {"connecting", "connected", "disconnected", "connecting", "connected", "connected"}
                                        << "connected" << 2 << 0;
    }
    void channelLife()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, state);
        QFETCH(int, connections);
        QFETCH(int, failures);
        LinkStatus status(QStringLiteral("k"));
        for (const QString &step : steps)
            play(status, step);
        const QJsonObject c = channel(status, 0);
        QCOMPARE(c.value(QStringLiteral("state")).toString(), state);
        QCOMPARE(c.value(QStringLiteral("connections")).toInt(), connections);
        QCOMPARE(c.value(QStringLiteral("connectionFailures")).toInt(), failures);
        QCOMPARE(c.value(QStringLiteral("host")).toString(), QStringLiteral("ofd.example"));
        QCOMPARE(c.value(QStringLiteral("port")).toInt(), 21101);
        // The other channel saw none of it.
        QCOMPARE(channel(status, 1).value(QStringLiteral("state")).toString(), QStringLiteral("idle"));
        QCOMPARE(channel(status, 1).value(QStringLiteral("connections")).toInt(), 0);
    }

    void countersAndTimes()
    {
        qint64 now = 1000000;
        LinkStatus status(QStringLiteral("k"), [&now] { return now; });
        status.dataToServer(1, 255);
        now += 1000;
        status.dataToServer(1, 10);
        status.dataFromServer(1, 100);
        status.channelError(1, QStringLiteral("connection lost: The remote host closed the connection"));
        status.dataToServer(7, 1);  // no such channel: ignored
        const QJsonObject c = channel(status, 1);
        QCOMPARE(c.value(QStringLiteral("bytesToServer")).toInteger(), 265);
        QCOMPARE(c.value(QStringLiteral("dataRecordsToServer")).toInteger(), 2);
        QCOMPARE(c.value(QStringLiteral("bytesFromServer")).toInteger(), 100);
        QCOMPARE(c.value(QStringLiteral("dataRecordsFromServer")).toInteger(), 1);
        QCOMPARE(c.value(QStringLiteral("lastDataToServerAt")).toString(), QStringLiteral("1970-01-01T00:16:41.000Z"));
        QCOMPARE(c.value(QStringLiteral("lastErrorAt")).toString(), QStringLiteral("1970-01-01T00:16:41.000Z"));
        QCOMPARE(c.value(QStringLiteral("lastError")).toString(), QStringLiteral("connection lost: The remote host closed the connection"));
        QVERIFY(channel(status, 0).value(QStringLiteral("lastDataToServerAt")).isNull());
    }

    void lineAndLinkStates()
    {
        qint64 now = 5000;
        LinkStatus status(QStringLiteral("k"), [&now] { return now; });
        auto line = [&status] { return status.toJson().value(QStringLiteral("line")).toObject(); };
        auto link = [&status] { return status.toJson().value(QStringLiteral("link")).toObject(); };
        QCOMPARE(line().value(QStringLiteral("state")).toString(), QStringLiteral("retrying"));
        QCOMPARE(link().value(QStringLiteral("state")).toString(), QStringLiteral("paused"));
        now = 7000;
        status.lineUp();
        status.linkWaiting();
        status.bytesFromRegister(5);
        status.bytesToRegister(3);
        QCOMPARE(line().value(QStringLiteral("state")).toString(), QStringLiteral("open"));
        QCOMPARE(line().value(QStringLiteral("since")).toString(), QStringLiteral("1970-01-01T00:00:07.000Z"));
        QCOMPARE(link().value(QStringLiteral("state")).toString(), QStringLiteral("waiting for the version"));
        QVERIFY(link().value(QStringLiteral("version")).isNull());
        now = 9000;
        status.linkRunning(2);
        status.lineUp();  // no change: the time stays
        QCOMPARE(line().value(QStringLiteral("since")).toString(), QStringLiteral("1970-01-01T00:00:07.000Z"));
        QCOMPARE(link().value(QStringLiteral("version")).toInt(), 2);
        QCOMPARE(line().value(QStringLiteral("bytesFromRegister")).toInt(), 5);
        QCOMPARE(line().value(QStringLiteral("bytesToRegister")).toInt(), 3);
        status.lineDown();
        QCOMPARE(line().value(QStringLiteral("state")).toString(), QStringLiteral("lost"));
        status.lineEnded(false);
        QCOMPARE(line().value(QStringLiteral("state")).toString(), QStringLiteral("given up"));
        status.lineEnded(true);
        QCOMPARE(line().value(QStringLiteral("state")).toString(), QStringLiteral("stopped"));
    }

    // What Prometheus reads: valid text format (promtool), one sample per link and channel.
    void exposition()
    {
        StatusBoard board;
        board.setService({{QStringLiteral("version"), QStringLiteral("4782")}}, 1000);
        const auto a = board.link(QStringLiteral("kassa \"1\"\\n"));
        a->lineUp();
        a->linkRunning(2);
        a->channelConnecting(0, QStringLiteral("h"), 1);
        a->channelConnected(0);
        a->dataToServer(0, 520);
        a->dataFromServer(0, 300);
        a->traceRecord();
        board.link(QStringLiteral("b"))->channelConnecting(1, QStringLiteral("h"), 1);
        board.link(QStringLiteral("b"))->channelDisconnected(1);
        const QByteArray text = metricsExposition(board.toJson());

        const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
        QVERIFY2(!promtool.isEmpty(), "promtool (Debian package prometheus) is needed");
        QProcess check;
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
        QVERIFY(check.waitForStarted());
        check.write(text);
        check.closeWriteChannel();
        QVERIFY(check.waitForFinished(30000));
        const QByteArray verdict = check.readAll();
        QVERIFY2(check.exitCode() == 0 && verdict.isEmpty(), verdict.constData());

        const QByteArray name = "link=\"kassa \\\"1\\\"\\\\n\"";
        for (const QByteArray &sample : QByteArrayList {"pobrid_build_info{version=\"4782\"} 1",
                                         "pobrid_start_time_seconds 1",
                                         "pobrid_line_up{" + name + "} 1",
                                         "pobrid_line_up{link=\"b\"} 0",
                                         "pobrid_link_running{" + name + "} 1",
                                         "pobrid_trace_records_total{" + name + "} 1",
                                         "pobrid_channel_connected{" + name + ",channel=\"0\"} 1",
                                         "pobrid_channel_sent_bytes_total{" + name + ",channel=\"0\"} 520",
                                         "pobrid_channel_received_bytes_total{" + name + ",channel=\"0\"} 300",
                                         "pobrid_channel_sent_records_total{" + name + ",channel=\"0\"} 1",
                                         "pobrid_channel_connections_total{" + name + ",channel=\"0\"} 1",
                                         "pobrid_channel_connection_failures_total{link=\"b\",channel=\"1\"} 1",
                                         "pobrid_channel_last_exchange_timestamp_seconds{link=\"b\",channel=\"1\"} 0"})
            QVERIFY2(text.contains("\n" + sample + "\n"), (sample + " is missing in:\n" + text).constData());
    }
};

QTEST_GUILESS_MAIN(TestStatusBoard)
#include "tst_statusboard.moc"
