// The link status that `pobridctl status` and /metrics read: channel and line states, counters, the exposition.
#include "metricsexposition.h"
#include "processstats.h"
#include "statusboard.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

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
        QTest::addColumn<int>("lost");
        QTest::addColumn<bool>("lastAttemptFailed");
        QTest::newRow("relaying") << QStringList {"connecting", "connected", "to 10", "from 4", "from 6"} << "connected" << 1 << 0 << 0 << false;
        QTest::newRow("attempt fails") << QStringList {"connecting", "disconnected"} << "lost" << 0 << 1 << 0 << true;
        QTest::newRow("server goes away") << QStringList {"connecting", "connected", "disconnected", "disconnected"} << "lost" << 1 << 0 << 1 << false;
        QTest::newRow("register closes") << QStringList {"connecting", "connected", "closed", "disconnected"} << "idle" << 1 << 0 << 0 << false;
        QTest::newRow("line lost closes quietly") << QStringList {"connecting", "connected", "paused", "disconnected"} << "idle" << 1 << 0 << 0 << false;
        QTest::newRow("connects again") << QStringList {"connecting", "connected", "disconnected", "connecting", "connected", "connected"}
                                        << "connected" << 2 << 0 << 1 << false;
        QTest::newRow("fails after a success") << QStringList {"connecting", "connected", "disconnected", "connecting", "disconnected", "closed"}
                                               << "idle" << 1 << 1 << 1 << true;
        QTest::newRow("succeeds after a failure") << QStringList {"connecting", "disconnected", "connecting", "connected"}
                                                  << "connected" << 1 << 1 << 0 << false;
    }
    void channelLife()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, state);
        QFETCH(int, connections);
        QFETCH(int, failures);
        QFETCH(int, lost);
        QFETCH(bool, lastAttemptFailed);
        LinkStatus status(QStringLiteral("k"));
        for (const QString &step : steps)
            play(status, step);
        const QJsonObject c = channel(status, 0);
        QCOMPARE(c.value(QStringLiteral("state")).toString(), state);
        QCOMPARE(c.value(QStringLiteral("connections")).toInt(), connections);
        QCOMPARE(c.value(QStringLiteral("connectionFailures")).toInt(), failures);
        QCOMPARE(c.value(QStringLiteral("connectionsLost")).toInt(), lost);
        QCOMPARE(c.value(QStringLiteral("lastAttemptFailed")).toBool(), lastAttemptFailed);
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

    // Why the line is not open, and how the channels go: facts the operator
    // would otherwise dig out of Pob.log and settings.xml.
    void lineErrorAndRoute()
    {
        qint64 now = 3000;
        LinkStatus status(QStringLiteral("k"), [&now] { return now; });
        const auto line = [&status] { return status.toJson().value(QStringLiteral("line")).toObject(); };
        QVERIFY(line().value(QStringLiteral("lastError")).isNull());
        QVERIFY(line().value(QStringLiteral("lastErrorAt")).isNull());
        QCOMPARE(channel(status, 0).value(QStringLiteral("via")).toString(), QStringLiteral("direct"));
        status.lineError(QStringLiteral("open /dev/ttyS0 failed: No such file or directory"));
        now = 4000;
        status.lineUp();
        QCOMPARE(line().value(QStringLiteral("lastError")).toString(), QStringLiteral("open /dev/ttyS0 failed: No such file or directory"));
        QCOMPARE(line().value(QStringLiteral("lastErrorAt")).toString(), QStringLiteral("1970-01-01T00:00:03.000Z"));
        status.setRoute(QStringLiteral("socks5 proxy 127.0.0.1:1080"));
        QCOMPARE(channel(status, 0).value(QStringLiteral("via")).toString(), QStringLiteral("socks5 proxy 127.0.0.1:1080"));
        QCOMPARE(channel(status, 1).value(QStringLiteral("via")).toString(), QStringLiteral("socks5 proxy 127.0.0.1:1080"));
    }

    // The process metrics come from /proc: a copy of its files gives known figures.
    void processStats()
    {
        QTemporaryDir proc;
        QVERIFY(QDir(proc.path()).mkpath(QStringLiteral("self/fd")));
        for (const char *fd : {"0", "1", "2", "7"})
            QVERIFY(QFile::link(QStringLiteral("/dev/null"), proc.filePath(QStringLiteral("self/fd/") + QLatin1String(fd))));
        auto write = [&proc](const char *name, const QByteArray &text) {
            QFile file(proc.filePath(QLatin1String(name)));
            return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
        };
        const double ticks = double(::sysconf(_SC_CLK_TCK));
        const double page = double(::sysconf(_SC_PAGESIZE));
        QVERIFY(write("self/statm", "1000 250 40 1 0 300 0\n"));
        // A command name with spaces and a parenthesis of its own.
        QVERIFY(write("self/stat", "812 (pob rid) x) S 1 812 812 0 -1 4194560 500 0 0 0 " + QByteArray::number(3 * ticks) + " "
                                       + QByteArray::number(ticks) + " 0 0 20 0 9 0 " + QByteArray::number(50 * ticks) + " 1 2 3\n"));
        QVERIFY(write("stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n"));
        const ProcessStats stats = ProcessStats::read(proc.path(), 1024);
        QCOMPARE(stats.openFds, 4.0);
        QCOMPARE(stats.maxFds, 1024.0);
        QCOMPARE(stats.virtualMemoryBytes, 1000 * page);
        QCOMPARE(stats.residentMemoryBytes, 250 * page);
        QCOMPARE(stats.cpuSeconds, 4.0);
        QCOMPARE(stats.startTimeSeconds, 1700000050.0);

        // And this process's own, which surely has some of each.
        const ProcessStats self = ProcessStats::current();
        QVERIFY(self.openFds >= 3 && self.maxFds >= self.openFds);
        QVERIFY(self.residentMemoryBytes > 0 && self.cpuSeconds >= 0);
        QVERIFY(qAbs(self.startTimeSeconds - QDateTime::currentSecsSinceEpoch()) < 3600);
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
        board.link(QStringLiteral("b"))->lineEnded(false);
        board.link(QStringLiteral("b"))->bytesDropped(1, 9);
        ProcessStats process;
        process.openFds = 12;
        process.maxFds = 1024;
        process.residentMemoryBytes = 5e6;
        process.cpuSeconds = 1.5;
        process.startTimeSeconds = 1700000000;
        const QByteArray text = metricsExposition(board.toJson(), process);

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
                                         "pobrid_channel_dropped_bytes_total{link=\"b\",channel=\"1\"} 9",
                                         "pobrid_line_state{" + name + ",state=\"open\"} 1",
                                         "pobrid_line_state{" + name + ",state=\"retrying\"} 0",
                                         "pobrid_line_state{link=\"b\",state=\"given up\"} 1",
                                         "pobrid_line_state{link=\"b\",state=\"open\"} 0",
                                         "process_open_fds 12",
                                         "process_max_fds 1024",
                                         "process_resident_memory_bytes 5000000",
                                         "process_cpu_seconds_total 1.5",
                                         "process_start_time_seconds 1700000000"})
            QVERIFY2(text.contains("\n" + sample + "\n"), (sample + " is missing in:\n" + text).constData());
        // A channel without an exchange has no timestamp at all: its age would be the epoch's.
        QVERIFY2(text.contains("\npobrid_channel_last_exchange_timestamp_seconds{" + name + ",channel=\"0\"} "), text.constData());
        QVERIFY2(!text.contains("pobrid_channel_last_exchange_timestamp_seconds{link=\"b\""), text.constData());
        QVERIFY2(!text.contains("pobrid_channel_last_exchange_timestamp_seconds{" + name + ",channel=\"1\"}"), text.constData());
        // Not known: left out, not zero.
        QVERIFY2(!text.contains("process_virtual_memory_bytes"), text.constData());
    }
};

QTEST_GUILESS_MAIN(TestStatusBoard)
#include "tst_statusboard.moc"
