// What /metrics says: the process's own figures from /proc, and the status board in Prometheus's text format.
#include "metricsexposition.h"
#include "processstats.h"
#include "statusboard.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

class TestMetricsExposition : public QObject
{
    Q_OBJECT

private slots:
    // The process metrics come from /proc: a copy of its files gives known figures.
    void processStats()
    {
        // A fake /proc root: ProcessStats::read takes its path, so every figure it reads is known.
        QTemporaryDir proc;
        QVERIFY(QDir(proc.path()).mkpath(QStringLiteral("self/fd")));
        // Four entries in self/fd make openFds 4; they point at /dev/null only so that they exist.
        for (const char *fd : {"0", "1", "2", "7"})
            QVERIFY(QFile::link(QStringLiteral("/dev/null"), proc.filePath(QStringLiteral("self/fd/") + QLatin1String(fd))));
        auto write = [&proc](const char *name, const QByteArray &text) {
            QFile file(proc.filePath(QLatin1String(name)));
            return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
        };
        // The clock tick rate and page size of this host, so the values written below convert to
        // whole seconds and bytes on any machine.
        const double ticks = double(::sysconf(_SC_CLK_TCK));
        const double page = double(::sysconf(_SC_PAGESIZE));
        // statm: 1000 pages of virtual memory and 250 resident, each multiplied by the page size.
        QVERIFY(write("self/statm", "1000 250 40 1 0 300 0\n"));
        // A command name with spaces and a parenthesis of its own.
        QVERIFY(write("self/stat", "812 (pob rid) x) S 1 812 812 0 -1 4194560 500 0 0 0 " + QByteArray::number(3 * ticks) + " "
                                       + QByteArray::number(ticks) + " 0 0 20 0 9 0 " + QByteArray::number(50 * ticks) + " 1 2 3\n"));
        // Only btime matters here: 1700000000 seconds is the base for the start time.
        QVERIFY(write("stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n"));
        // utime (field 14) holds 3 s of ticks and stime (field 15) 1 s, giving cpuSeconds 4;
        // starttime (field 22) is 50 s of ticks after btime, giving 1700000050. These come out
        // right only if the fields are found after the last ')', since the command name holds
        // spaces and a ')' of its own.
        const ProcessStats stats = ProcessStats::read(proc.path(), 1024);
        QCOMPARE(stats.openFds, 4.0);
        // maxFds comes from the second argument, not from the files.
        QCOMPARE(stats.maxFds, 1024.0);
        QCOMPARE(stats.virtualMemoryBytes, 1000 * page);
        QCOMPARE(stats.residentMemoryBytes, 250 * page);
        QCOMPARE(stats.cpuSeconds, 4.0);
        QCOMPARE(stats.startTimeSeconds, 1700000050.0);

        // And this process's own, which surely has some of each.
        const ProcessStats self = ProcessStats::current();
        // Real figures vary, so only loose bounds are checked, and the start time only to within
        // an hour of now.
        QVERIFY(self.openFds >= 3 && self.maxFds >= self.openFds);
        QVERIFY(self.residentMemoryBytes > 0 && self.cpuSeconds >= 0);
        QVERIFY(qAbs(self.startTimeSeconds - QDateTime::currentSecsSinceEpoch()) < 3600);
    }

    // What Prometheus reads: valid text format (promtool), one sample per link and channel.
    void exposition()
    {
        StatusBoard board;
        board.setService({{QStringLiteral("version"), QStringLiteral("4782")}}, 1000);
        // The name is kassa "1" followed by a backslash and n; in the label each quote and the
        // backslash must get a backslash before them.
        const auto a = board.link(QStringLiteral("kassa \"1\"\\n"));
        a->lineUp();
        a->linkRunning(2);
        a->channelConnecting(0, QStringLiteral("h"), 1);
        a->channelConnected(0);
        a->dataToServer(0, 520);
        a->dataFromServer(0, 300);
        a->traceRecord();
        // Channel 1 of b starts connecting and is dropped without ever being connected, which
        // shows below as one connection failure.
        board.link(QStringLiteral("b"))->channelConnecting(1, QStringLiteral("h"), 1);
        board.link(QStringLiteral("b"))->channelDisconnected(1);
        // With lineEnded(false), b is expected to show line_up 0 and the state "given up".
        board.link(QStringLiteral("b"))->lineEnded(false);
        board.link(QStringLiteral("b"))->bytesDropped(1, 9);
        // virtualMemoryBytes is left unset, for the check at the end.
        ProcessStats process;
        process.openFds = 12;
        process.maxFds = 1024;
        process.residentMemoryBytes = 5e6;
        process.cpuSeconds = 1.5;
        process.startTimeSeconds = 1700000000;
        const QByteArray text = metricsExposition(board.toJson(), process);

        // promtool check metrics parses the text as Prometheus would; when it is not installed the
        // test fails rather than being skipped.
        const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
        QVERIFY2(!promtool.isEmpty(), "promtool (Debian package prometheus) is needed");
        QProcess check;
        // Merged channels, so a warning on stderr also fails the check through the empty-output
        // test.
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
        QVERIFY(check.waitForStarted());
        check.write(text);
        check.closeWriteChannel();
        QVERIFY(check.waitForFinished(30000));
        const QByteArray verdict = check.readAll();
        QVERIFY2(check.exitCode() == 0 && verdict.isEmpty(), verdict.constData());

        // The label the first link's name must become once escaped.
        const QByteArray name = "link=\"kassa \\\"1\\\"\\\\n\"";
        // Each sample must fill a whole line, so 520 cannot match as a prefix of, say, 5200.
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
        // Link b never connected, so it has no timestamp series.
        QVERIFY2(!text.contains("pobrid_channel_last_exchange_timestamp_seconds{link=\"b\""), text.constData());
        // The first link has no channel 1, so there is no series for it either.
        QVERIFY2(!text.contains("pobrid_channel_last_exchange_timestamp_seconds{" + name + ",channel=\"1\"}"), text.constData());
        // Not known: left out, not zero.
        QVERIFY2(!text.contains("process_virtual_memory_bytes"), text.constData());
    }
};

QTEST_GUILESS_MAIN(TestMetricsExposition)
#include "tst_metricsexposition.moc"
