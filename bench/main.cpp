// pobrid-bench: runs the real service with simulated registers and a loopback server and measures it against a plain relay.
#include "benchclock.h"
#include "blackholeserver.h"
#include "echoserver.h"
#include "fakeusbregister.h"
#include "grantceiling.h"
#include "idleprobe.h"
#include "korvel2link.h"
#include "korvel2register.h"
#include "linkprobe.h"
#include "loopbackserver.h"
#include "pobridprocess.h"
#include "procsampler.h"
#include "ptyend.h"
#include "ptypair.h"
#include "report.h"
#include "serial2registerend.h"
#include "serialregisterend.h"
#include "soakregister.h"
#include "timedline.h"
#include "usbbus.h"
#include "usbregisterend.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QTime>
#include <QTimer>
#include <memory>
#include <vector>

namespace {

// Every progress note and the final markdown report go through this one stream on stdout.
QTextStream out(stdout);
// Qt's previous message handler, kept so the filter installed in main can pass on everything it
// does not drop.
QtMessageHandler standardHandler = nullptr;
// The executable under test; another build can be compared with --pobrid.
QString pobridBinary = QStringLiteral(POBRID_BINARY);
// Results of an earlier run (another build), shown beside every target; empty for none.
QJsonObject beforeRun;

// Each note is prefixed with the wall-clock time and flushed with endl, so progress shows as it
// happens during long runs.
void note(const QString &text)
{
    out << QTime::currentTime().toString(QStringLiteral("HH:mm:ss ")) << text << Qt::endl;
}

// bytes_per_second comes from bytesPerSecond, which gives 0 when no time was measured, as with a
// stream that stalled before a second record.
QJsonObject throughputJson(const LinkProbe::Throughput &t)
{
    QJsonObject o;
    o[QStringLiteral("bytes")] = double(t.bytes);
    o[QStringLiteral("records")] = t.records;
    o[QStringLiteral("seconds")] = t.seconds;
    o[QStringLiteral("bytes_per_second")] = t.bytesPerSecond();
    o[QStringLiteral("grant_to_data")] = t.grantToData.toJson();
    o[QStringLiteral("data_to_data")] = t.dataToData.toJson();
    return o;
}

// The probe's measurements on one established link; the stream comes last, since it
// leaves the server's surplus queued in the relay.
void measureLink(LinkProbe &probe, QJsonObject &result, int samples, int streamMs, const std::function<void(bool)> &finePolling,
                 bool otherChannel = false)
{
    // The order is fixed: register to server, then fine polling on for everything from server to
    // register onward, off again once the stream is done.
    note(QStringLiteral("  register -> server, %1 samples").arg(samples));
    result[QStringLiteral("to_server")] = probe.toServer(samples).toJson();
    finePolling(true);
    note(QStringLiteral("  server -> register, %1 samples").arg(samples));
    result[QStringLiteral("to_register")] = probe.toRegister(samples).toJson();
    // otherChannel is asked only by the pobrid links; the BlackHoleServer's port serves as the
    // port that never answers.
    if (otherChannel) {
        BlackHoleServer dead;
        // Enough samples to outlast one whole connection attempt (10 s) at the usual spacing.
        const int count = qMin(samples, 100);
        note(QStringLiteral("  server -> register on channel 0 while channel 1 connects to a port that never answers, %1 samples").arg(count));
        int attempts = 0;
        int failures = 0;
        const qint64 start = BenchClock::nowNs();
        // If the dead server is not valid, no samples are taken, but the object still gets seconds
        // and zero attempts and failures. 120000 is the time budget for the whole run.
        QJsonObject independence = dead.isValid() ? probe.toRegisterWhileConnecting(count, dead.port(), 120000, &attempts, &failures).toJson() : QJsonObject();
        // seconds is wall time from before the run to its end, failures included.
        independence[QStringLiteral("seconds")] = BenchClock::msSince(start) / 1000;
        independence[QStringLiteral("connect_attempts")] = attempts;
        independence[QStringLiteral("connect_failures")] = failures;
        result[QStringLiteral("while_other_channel_connects")] = independence;
    }
    // streamMs of 0, as the floor link passes, skips the stream.
    if (streamMs > 0) {
        note(QStringLiteral("  stream under back-to-back grants, %1 s").arg(streamMs / 1000));
        result[QStringLiteral("throughput")] = throughputJson(probe.throughput(streamMs));
    }
    // Fine polling is turned off before leaving, and the probe's first failure, if any, is
    // recorded under error.
    finePolling(false);
    if (!probe.error().isEmpty())
        result[QStringLiteral("error")] = probe.error();
}

// The same stream against a relay that does nothing but answer each grant on the same kind of link.
void measureCeiling(QJsonObject &result, int streamMs, LinkProbe::Throughput (*ceiling)(int, QString *))
{
    // No stream was asked for, so there is nothing to compare against.
    if (streamMs <= 0)
        return;
    // The ceiling runs for half the stream's time: streamMs 10000 shows 5.0 s and calls ceiling
    // with 5000.
    note(QStringLiteral("  the same stream against a relay that only answers grants, %1 s").arg(streamMs / 2000.0, 0, 'f', 1));
    QString error;
    // An error from the ceiling is stored in the ceiling's own object, not in the link's error
    // key.
    QJsonObject o = throughputJson(ceiling(streamMs / 2, &error));
    if (!error.isEmpty())
        o[QStringLiteral("error")] = error;
    result[QStringLiteral("ceiling")] = o;
}

QJsonObject usbLink(int samples, int streamMs)
{
    QJsonObject result;
    note(QStringLiteral("USB register through pobrid"));
    LoopbackServer server;
    PobridProcess pobrid(pobridBinary);
    if (!pobrid.isValid() || !UsbBus::prepare(pobrid, 1) || !pobrid.start()) {
        result[QStringLiteral("error")] = QStringLiteral("pobrid did not start");
        return result;
    }
    // The control connection is made with device id 1, matching the single device UsbBus::prepare
    // was asked for.
    FakeUsbRegister bus(UsbBus::socketPath(pobrid), 1);
    if (!bus.connectToBus(10000)) {
        result[QStringLiteral("error")] = QStringLiteral("no control socket");
        return result;
    }
    // The control socket's own round trip: every feed pays it before the bytes
    // exist on the bus, every poll pays it before the bytes are seen.
    Samples rtt;
    // Times one control-socket command per sample, the same number of samples as each direction.
    for (int i = 0; i < samples; ++i) {
        const qint64 start = BenchClock::nowNs();
        bus.command(QStringLiteral("count handles"));
        rtt.add(BenchClock::msSince(start));
    }
    result[QStringLiteral("control_socket_rtt")] = rtt.toJson();
    UsbRegisterEnd end(bus, 1, true);
    // Each link has its own fixed seed, so its random spacings repeat from run to run.
    LinkProbe probe(end, server, true, 11);
    // On a failed handshake the result holds only the probe's error and the control socket round
    // trip.
    if (!probe.handshake(20000)) {
        result[QStringLiteral("error")] = probe.error();
        return result;
    }
    measureLink(probe, result, samples, streamMs, [&](bool on) { end.setFinePolling(on); }, true);
    // pobrid is ended before the ceiling run, which talks to the double loaded into the bench
    // itself.
    pobrid.terminate();
    measureCeiling(result, streamMs, GrantCeiling::usb);
    return result;
}

QJsonObject serialLink(int samples, int streamMs)
{
    QJsonObject result;
    note(QStringLiteral("protocol-3 register through pobrid's serial proxy"));
    LoopbackServer server;
    // dev is the register's line and app the software's; pobrid is given both slaves.
    PtyPair dev, app;
    PobridProcess pobrid(pobridBinary);
    if (!dev.isValid() || !app.isValid() || !pobrid.isValid()) {
        result[QStringLiteral("error")] = QStringLiteral("no pseudo-terminals");
        return result;
    }
    pobrid.writeSettings(PobridProcess::sarnDevice(QStringLiteral("k3"), 3, app.slaveName(), dev.slaveName()));
    pobrid.process().setStandardOutputFile(QProcess::nullDevice());
    // The register end is opened on the dev master before pobrid starts.
    SerialRegisterEnd end(dev.masterFd());
    if (!pobrid.start()) {
        result[QStringLiteral("error")] = QStringLiteral("pobrid did not start");
        return result;
    }
    LinkProbe probe(end, server, true, 12);
    // The proxy settles the register's port for two times three seconds first.
    if (!probe.handshake(40000)) {
        result[QStringLiteral("error")] = probe.error();
        return result;
    }
    // No fine polling on a serial end, so the callback does nothing.
    measureLink(probe, result, samples, streamMs, [](bool) {}, true);
    pobrid.terminate();
    measureCeiling(result, streamMs, GrantCeiling::pty);
    return result;
}

// The cash-register software's message through the proxy: how long its ENQ waits for
// the ACK, and whether the register's answer comes back to it.
QJsonObject softwareExchanges(int fd, int count)
{
    // TimedLine stamps every byte written and read on the app line; the ENQ and ACK times below
    // are looked up in it.
    TimedLine line(fd);
    Korvel2Link link(line, false, QStringLiteral("bench"));
    QRandomGenerator random(15);
    Samples enqToAck;
    int unanswered = 0;
    for (int i = 0; i < count; ++i) {
        // Random spacing of 10 to 109 ms, from a fixed seed, so the runs repeat.
        BenchClock::pause(10 + int(random.bounded(100)));
        // Each message is a fixed prefix followed by the index as decimal digits, so i = 7 ends in
        // "7" and no two messages match.
        const QByteArray message = QByteArray::fromHex("1234") + QByteArray::number(i);
        const qint64 start = BenchClock::nowNs();
        // The register's answer may come in the middle of the send, when pobrid asked for the line at the same time.
        QList<QByteArray> answers;
        link.send(message, answers);
        // firstAfter gives 0 when nothing matching was seen; the ACK is looked for only after a
        // found ENQ, and a sample is added only when both were found.
        const qint64 enq = line.firstAfter(start, TimedLine::Written, TimedLine::ENQ);
        const qint64 ack = enq > 0 ? line.firstAfter(enq, TimedLine::Read, TimedLine::ACK) : 0;
        if (ack > 0)
            enqToAck.add(double(ack - enq) / 1e6);
        // When the send gathered no answer, receive waits up to 3 s for one.
        if (answers.isEmpty())
            answers.append(link.receive(3000));
        // Only the first answer is checked; a wrong answer and one that never came both count as
        // unanswered.
        if (answers.first() != Korvel2Register::reply(message))
            ++unanswered;
    }
    QJsonObject result = enqToAck.toJson();
    result[QStringLiteral("unanswered")] = unanswered;
    return result;
}

QJsonObject serial2Link(int samples)
{
    QJsonObject result;
    note(QStringLiteral("protocol-2 register through pobrid's serial proxy"));
    LoopbackServer server;
    PtyPair dev, app;
    PobridProcess pobrid(pobridBinary);
    if (!dev.isValid() || !app.isValid() || !pobrid.isValid()) {
        result[QStringLiteral("error")] = QStringLiteral("no pseudo-terminals");
        return result;
    }
    pobrid.writeSettings(PobridProcess::sarnDevice(QStringLiteral("k2"), 2, app.slaveName(), dev.slaveName()));
    pobrid.process().setStandardOutputFile(QProcess::nullDevice());
    Serial2RegisterEnd end(dev.masterFd());
    if (!pobrid.start()) {
        result[QStringLiteral("error")] = QStringLiteral("pobrid did not start");
        return result;
    }
    LinkProbe probe(end, server, true, 14);
    if (!probe.handshake(40000)) {
        result[QStringLiteral("error")] = probe.error();
        return result;
    }
    note(QStringLiteral("  register -> server, %1 samples").arg(samples));
    result[QStringLiteral("to_server")] = probe.toServer(samples).toJson();
    note(QStringLiteral("  server -> register, %1 samples, with the ENQ on the register's line").arg(samples));
    Samples enq;
    // enq receives, per sample, the time until the first sign of the record on the register's
    // line.
    result[QStringLiteral("to_register")] = probe.toRegister(samples, &enq).toJson();
    result[QStringLiteral("server_to_enq")] = enq.toJson();
    note(QStringLiteral("  the software's messages, %1 samples").arg(samples));
    // The software side runs on the app master after the probe's own measurements, with the same
    // number of samples.
    result[QStringLiteral("software_enq_to_ack")] = softwareExchanges(app.masterFd(), samples);
    if (!probe.error().isEmpty())
        result[QStringLiteral("error")] = probe.error();
    pobrid.terminate();
    return result;
}

QJsonObject floorLink(int samples)
{
    QJsonObject result;
    note(QStringLiteral("the floor: socat between a pseudo-terminal and TCP"));
    LoopbackServer server;
    QTemporaryDir dir;
    // socat creates this path as a link to its pty; the temporary directory removes it at the end
    // of the function.
    const QString link = dir.filePath(QStringLiteral("tty"));
    QProcess socat;
    socat.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    socat.start(QStringLiteral("socat"),
                {QStringLiteral("PTY,link=%1,raw,echo=0").arg(link), QStringLiteral("TCP:127.0.0.1:%1").arg(server.port())});
    // Ended on every way out, so no relay outlives its measurement.
    const auto stopSocat = qScopeGuard([&socat] {
        socat.terminate();
        socat.waitForFinished(5000);
    });
    PtyEnd end;
    // Each step waits up to 5 s: socat's start, the pty link's appearance, then opening it.
    if (!socat.waitForStarted(5000) || !BenchClock::waitUntil([&] { return QFile::exists(link); }, 5000) || !end.open(link)) {
        result[QStringLiteral("error")] = QStringLiteral("socat did not start");
        return result;
    }
    // false: socat passes bytes unchanged, so the probe talks no link records.
    LinkProbe probe(end, server, false, 13);
    if (!probe.handshake(5000)) {
        result[QStringLiteral("error")] = probe.error();
        return result;
    }
    // streamMs 0 skips the stream, and the floor has no fine polling and no second channel.
    measureLink(probe, result, samples, 0, [](bool) {});
    return result;
}

QJsonObject startUp(int runs)
{
    note(QStringLiteral("start-up to the first log line, %1 runs").arg(runs));
    Samples times;
    QString firstLine;
    for (int i = 0; i < runs; ++i) {
        // A fresh process each run, so every run measures a cold start.
        PobridProcess pobrid(pobridBinary);
        if (!pobrid.isValid() || !UsbBus::prepare(pobrid, 1, true))
            break;
        // The clock starts just before start, so process creation is included.
        const qint64 start = BenchClock::nowNs();
        if (!pobrid.start())
            break;
        // Waits in 2 ms slices for a complete first line, giving up when the process stops running
        // or after 10 s.
        while (!pobrid.output().contains(QLatin1Char('\n')) && pobrid.process().state() == QProcess::Running && BenchClock::msSince(start) < 10000)
            pobrid.process().waitForReadyRead(2);
        // Any failed run ends the loop: later runs are skipped and times holds only runs that
        // completed.
        if (!pobrid.output().contains(QLatin1Char('\n')))
            break;
        times.add(BenchClock::msSince(start));
        // first_line is the first log line of the last run that completed.
        firstLine = pobrid.output().section(QLatin1Char('\n'), 0, 0);
        pobrid.terminate();
    }
    QJsonObject result = times.toJson();
    result[QStringLiteral("first_line")] = firstLine;
    return result;
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    // The first three fields of /proc/loadavg, the 1, 5 and 15 minute load averages; empty when
    // the file cannot be read.
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2) : QString();
}

QString readText(const QString &path)
{
    QFile file(path);
    // An empty path gives an empty string without opening anything, which is how an unset
    // --findings reaches the report.
    return path.isEmpty() || !file.open(QIODevice::ReadOnly) ? QString() : QString::fromUtf8(file.readAll());
}

int runAll(const QString &resultsDir, const QString &findings, const QStringList &only, int samples, int streamMs, int idleWindowMs,
           const QList<int> &idleCounts, const QList<int> &serialIdleCounts)
{
    // An empty --only list runs every part.
    const auto wanted = [&only](const char *part) { return only.isEmpty() || only.contains(QLatin1String(part)); };
    QJsonObject root;
    QJsonObject machine;
    machine[QStringLiteral("cores")] = QThread::idealThreadCount();
    machine[QStringLiteral("load_before")] = loadAverage();
    machine[QStringLiteral("started")] = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    root[QStringLiteral("pobrid")] = pobridBinary;
    root[QStringLiteral("samples_per_direction")] = samples;
    root[QStringLiteral("message_bytes")] = LinkProbe::MESSAGE_SIZE;

    // Parts run in this fixed order whatever order --only names them in.
    if (wanted("floor"))
        root[QStringLiteral("floor")] = floorLink(samples);
    if (wanted("usb"))
        root[QStringLiteral("usb")] = usbLink(samples, streamMs);
    if (wanted("serial"))
        root[QStringLiteral("serial3")] = serialLink(samples, streamMs);
    if (wanted("serial2"))
        root[QStringLiteral("serial2")] = serial2Link(samples);
    QJsonArray idle;
    IdleProbe::Timing timing;
    // Only the window comes from the command line; the warm-up keeps its default.
    timing.windowMs = idleWindowMs;
    const auto idleRuns = [&](IdleProbe::Kind kind, const QList<int> &counts) {
        for (int count : counts) {
            note(QStringLiteral("idle: %1 linked silent %2 registers, %3 s window")
                     .arg(count).arg(kind == IdleProbe::Usb ? QStringLiteral("USB") : QStringLiteral("protocol-3")).arg(idleWindowMs / 1000));
            // A new IdleProbe for each count, so each run starts its own pobrid.
            idle.append(IdleProbe(pobridBinary, timing).run(kind, count));
        }
    };
    if (wanted("idle")) {
        idleRuns(IdleProbe::Usb, idleCounts);
        idleRuns(IdleProbe::Serial3, serialIdleCounts);
    }
    // idle is written even when no idle run was wanted, as an empty array.
    root[QStringLiteral("idle")] = idle;
    if (wanted("startup"))
        root[QStringLiteral("startup")] = startUp(10);

    // The load is read again once every part has finished, so it can be set beside load_before.
    machine[QStringLiteral("load_after")] = loadAverage();
    root[QStringLiteral("machine")] = machine;
    // beforeRun, empty unless --before was given, is shown beside every target.
    Report report(root, beforeRun);
    if (!report.write(resultsDir, readText(findings))) {
        note(QStringLiteral("could not write the results to %1").arg(resultsDir));
        return 1;
    }
    // The markdown is printed only after the files were written.
    out << report.markdown();
    return 0;
}

int rewrite(const QString &json, const QString &resultsDir, const QString &findings)
{
    const QJsonDocument doc = QJsonDocument::fromJson(readText(json).toUtf8());
    if (!doc.isObject()) {
        note(QStringLiteral("%1 holds no results").arg(json));
        return 1;
    }
    // The report is rebuilt from the saved results with the current beforeRun and findings;
    // nothing is measured.
    return Report(doc.object(), beforeRun).write(resultsDir, readText(findings)) ? 0 : 1;
}

int soak(const QString &file, int registers, int durationS, int intervalS)
{
    note(QStringLiteral("soak: %1 USB registers relaying for %2 s, sampled every %3 s").arg(registers).arg(durationS).arg(intervalS));
    // The echo server returns what each register's connection sends, which the soak registers
    // check as mismatches and bytes echoed.
    EchoServer echo;
    PobridProcess pobrid(pobridBinary);
    if (!echo.start() || !pobrid.isValid() || !UsbBus::prepare(pobrid, registers) || !pobrid.start()) {
        note(QStringLiteral("pobrid did not start"));
        return 1;
    }
    FakeUsbRegister bus(UsbBus::socketPath(pobrid), 1);
    if (!bus.connectToBus(10000)) {
        note(QStringLiteral("no control socket"));
        return 1;
    }
    std::vector<std::unique_ptr<UsbRegisterEnd>> ends;
    std::vector<std::unique_ptr<SoakRegister>> soakers;
    // Register i gets device id i + 1 and message size 100 + (i * 97) % 600, between 100 and 699
    // bytes: i = 0 gives 100, i = 1 gives 197, i = 7 gives 179.
    for (int i = 0; i < registers; ++i) {
        ends.push_back(std::make_unique<UsbRegisterEnd>(bus, i + 1, i == 0));
        // Messages of different sizes: one to three DATA records each way.
        soakers.push_back(std::make_unique<SoakRegister>(*ends.back(), echo.serverPort(), 100 + (i * 97) % 600));
    }
    // One pass over the bus polls every register's OUT endpoint.
    QTimer poll;
    // The timer fires every 20 ms while the event loop runs.
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The pass starts at index 1, so the first end, made with true as its third argument, is
        // not polled by this timer.
        for (size_t i = 1; i < ends.size(); ++i)
            ends[i]->poll();
    });
    poll.start();

    const ProcSampler sampler(pobrid.process().processId());
    QList<ProcSampler::Snapshot> snapshots;
    QList<qint64> cycles;
    QList<int> stalls;
    const qint64 start = BenchClock::nowNs();
    // Samples at 0 s and then every intervalS up to durationS: 1800 and 30 give 61 snapshots, at
    // 0, 30, ..., 1800.
    for (int at = 0; at <= durationS; at += intervalS) {
        if (at > 0)
            BenchClock::pause(intervalS * 1000);
        // The first snapshot is taken at once, before any pause.
        snapshots.append(sampler.take());
        qint64 c = 0;
        int s = 0;
        for (const auto &r : soakers) {
            // cycles and stalls are summed over every register at the moment of the sample.
            c += r->cycles();
            s += r->stalls();
        }
        cycles.append(c);
        stalls.append(s);
        note(QStringLiteral("  %1 s: rss %2 kB, %3 threads, %4 fds, %5 cycles")
                 .arg(at).arg(snapshots.last().rssKb).arg(snapshots.last().threads).arg(snapshots.last().fds).arg(c));
    }
    poll.stop();
    int mismatches = 0;
    qint64 echoed = 0;
    for (const auto &r : soakers) {
        mismatches += r->mismatches();
        echoed += r->bytesEchoed();
    }
    // ranS is the wall time actually spent, which the report gets beside the requested duration.
    const double ranS = BenchClock::msSince(start) / 1000;
    // pobrid's exit code is passed to the report.
    const int exitCode = pobrid.terminate();
    return Report::writeSoak(file, registers, durationS, intervalS, ranS, snapshots, cycles, stalls, mismatches, echoed, exitCode) ? 0 : 1;
}

}

int main(int argc, char *argv[])
{
    // pobrid's console output goes to /dev/null in most runs; the shared process
    // fixture still tries to read it, which Qt reports once per attempt.
    standardHandler = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &message) {
        // Only messages containing "WriteOnly device" are dropped; everything else reaches Qt's
        // previous handler.
        if (!message.contains(QLatin1String("WriteOnly device")))
            standardHandler(type, context, message);
    });
    // The handler is installed before the application object, so messages raised while it is built
    // are filtered too.
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Measures pobrid against a plain socat relay."));
    parser.addHelpOption();
    const QCommandLineOption results(QStringLiteral("results"), QStringLiteral("Directory for latest.md and latest.json."), QStringLiteral("dir"), QStringLiteral("."));
    const QCommandLineOption samples(QStringLiteral("samples"), QStringLiteral("Samples per direction."), QStringLiteral("n"), QStringLiteral("200"));
    const QCommandLineOption stream(QStringLiteral("stream"), QStringLiteral("Seconds of grant-paced streaming."), QStringLiteral("s"), QStringLiteral("10"));
    const QCommandLineOption idleWindow(QStringLiteral("idle-window"), QStringLiteral("Seconds of each idle measurement."), QStringLiteral("s"), QStringLiteral("20"));
    const QCommandLineOption idleCounts(QStringLiteral("idle-counts"), QStringLiteral("USB register counts of the idle runs."), QStringLiteral("list"), QStringLiteral("1,10,100"));
    const QCommandLineOption serialIdleCounts(QStringLiteral("serial-idle-counts"), QStringLiteral("Protocol-3 register counts of the idle runs."), QStringLiteral("list"), QStringLiteral("1,10"));
    const QCommandLineOption soakFile(QStringLiteral("soak"), QStringLiteral("Run the soak instead and write its table to this file."), QStringLiteral("file"));
    const QCommandLineOption duration(QStringLiteral("duration"), QStringLiteral("Soak duration in seconds."), QStringLiteral("s"), QStringLiteral("1800"));
    const QCommandLineOption registers(QStringLiteral("registers"), QStringLiteral("Soak registers."), QStringLiteral("n"), QStringLiteral("50"));
    const QCommandLineOption interval(QStringLiteral("interval"), QStringLiteral("Soak sampling interval in seconds."), QStringLiteral("s"), QStringLiteral("30"));
    const QCommandLineOption findings(QStringLiteral("findings"), QStringLiteral("Markdown appended to latest.md (the analysis of the misses)."), QStringLiteral("file"));
    const QCommandLineOption only(QStringLiteral("only"), QStringLiteral("Runs only these parts: floor,usb,serial,serial2,idle,startup."), QStringLiteral("list"));
    const QCommandLineOption fromJson(QStringLiteral("from-json"), QStringLiteral("Measures nothing: writes latest.md again from this latest.json (with --findings)."), QStringLiteral("file"));
    const QCommandLineOption before(QStringLiteral("before"), QStringLiteral("latest.json of an earlier run (another build), shown beside every target."), QStringLiteral("file"));
    // The default is the binary this bench was built against, as the global holds it before
    // parsing.
    const QCommandLineOption binary(QStringLiteral("pobrid"), QStringLiteral("The pobrid executable to measure (default: this build's)."), QStringLiteral("path"), pobridBinary);
    parser.addOptions({fromJson, before, binary, results, findings, only, samples, stream, idleWindow, idleCounts, serialIdleCounts, soakFile, duration, registers, interval});
    parser.process(app);
    pobridBinary = parser.value(binary);
    // --before is read before any mode is chosen, because both the rewrite and a full run show it;
    // an unreadable or non-object file ends the program with 1.
    if (parser.isSet(before)) {
        const QJsonDocument doc = QJsonDocument::fromJson(readText(parser.value(before)).toUtf8());
        if (!doc.isObject()) {
            note(QStringLiteral("%1 holds no results").arg(parser.value(before)));
            return 1;
        }
        beforeRun = doc.object();
    }

    // --from-json wins over --soak, and either one replaces the full run.
    if (parser.isSet(fromJson))
        return rewrite(parser.value(fromJson), parser.value(results), parser.value(findings));
    if (parser.isSet(soakFile))
        return soak(parser.value(soakFile), parser.value(registers).toInt(), parser.value(duration).toInt(), parser.value(interval).toInt());
    // Parses a comma list of counts; toInt gives 0 for an entry that is not a number, and empty
    // entries are skipped.
    const auto counts = [&parser](const QCommandLineOption &option) {
        QList<int> list;
        for (const QString &n : parser.value(option).split(QLatin1Char(','), Qt::SkipEmptyParts))
            list.append(n.toInt());
        return list;
    };
    // --stream and --idle-window are given in seconds and passed on in milliseconds: 10 becomes
    // 10000.
    return runAll(parser.value(results), parser.value(findings), parser.value(only).split(QLatin1Char(','), Qt::SkipEmptyParts),
                  parser.value(samples).toInt(), parser.value(stream).toInt() * 1000, parser.value(idleWindow).toInt() * 1000,
                  counts(idleCounts), counts(serialIdleCounts));
}
