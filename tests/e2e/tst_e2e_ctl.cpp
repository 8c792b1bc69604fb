// Operating the service as a fleet does: pobridctl status while a register relays, goes and comes back;
// /metrics scraped by a real Prometheus; bad metrics settings; garbage and strangers on the control socket.
#include "fakeusbregister.h"
#include "loopbackserver.h"
#include "pobridprocess.h"
#include "usbsession.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>
#include <unistd.h>

namespace {

// Result of one pobridctl run. The code stays -1 when the run timed out or did not exit normally,
// so any comparison with 0 to 3 then fails.
struct CtlRun
{
    // -1 means no usable exit code; real runs give 0 to 3 and more.
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// pobridctl with the service copy's environment (its control directory);
// runAs: a command that runs the rest as another user, e.g. setpriv.
CtlRun ctl(const PobridProcess &pobrid, const QStringList &arguments, const QStringList &runAs = {})
{
    QProcess process;
    // The service copy's environment carries its control directory, so this pobridctl finds that
    // copy's socket and no other.
    process.setProcessEnvironment(pobrid.environment());
    QStringList command = runAs;
    command << QStringLiteral(POBRIDCTL_BINARY) << arguments;
    // The runAs words come first, so the program is the first of them, and pobridctl's path
    // becomes one of its arguments. With runAs empty, pobridctl itself is the program.
    process.start(command.takeFirst(), command);
    CtlRun run;
    // After 30 s the process is killed and the run comes back with code -1 and no output.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    // A crash yields -1 instead of whatever exitCode holds then.
    run.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// A background service kept busy by a serial register whose ports never open,
// once its control socket is there; more: further settings.
bool startBusyService(PobridProcess &pobrid, const QByteArray &more = QByteArray())
{
    // The extra settings go in front of the one serial device. Its ports under /nonexistent never
    // open, so the service keeps working and its line keeps retrying.
    return pobrid.writeSettings(more + PobridProcess::sarnDevice(QStringLiteral("x"), 3, QStringLiteral("/nonexistent/app"), QStringLiteral("/nonexistent/dev")))
           && pobrid.startAsService()
           && QTest::qWaitFor([&pobrid] { return QFile::exists(pobrid.dir() + QStringLiteral("/control/Pob.sock")); }, 10000);
}

QJsonObject status(const PobridProcess &pobrid)
{
    // A failed run is reported with its exit code and stderr. Its output then does not parse, and
    // the empty object makes later lookups return empty values, so a QTRY loop simply tries again.
    const CtlRun run = ctl(pobrid, {QStringLiteral("status"), QStringLiteral("--json")});
    if (run.code != 0)
        qWarning("pobridctl status --json: exit %d: %s", run.code, run.err.constData());
    return QJsonDocument::fromJson(run.out).object();
}

QJsonObject link(const QJsonObject &status, const QString &name)
{
    // Returns the first link with that name, or an empty object if none has it.
    for (const QJsonValue &l : status.value(QStringLiteral("links")).toArray()) {
        if (l.toObject().value(QStringLiteral("name")).toString() == name)
            return l.toObject();
    }
    return QJsonObject();
}

// "line.state", "channels.0.bytesToServer": one value of a link's status.
QJsonValue field(const QJsonObject &link, const QString &path)
{
    // Each dotted key steps one level down from the link. For example, "channels.0.bytesToServer"
    // takes channels, then element 0, then its bytesToServer. A missing key or an index out of
    // range yields an undefined value, which reads as "" or 0.
    QJsonValue value = link;
    for (const QString &key : path.split(QLatin1Char('.'))) {
        bool isIndex = false;
        // A key that parses as an integer always indexes an array; an object key made only of
        // digits could not be reached this way.
        const int index = key.toInt(&isIndex);
        value = isIndex ? value.toArray().at(index) : value.toObject().value(key);
    }
    return value;
}

QByteArray httpGet(const QUrl &url, int *status = nullptr)
{
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(QNetworkRequest(url));
    // qWaitFor runs the event loop while it waits, which the reply needs to progress. After 10 s
    // the request is aborted.
    if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, 10000))
        reply->abort();
    // The status stays 0 when no HTTP answer came.
    if (status)
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    return body;
}

} // namespace

class TestE2eCtl : public QObject
{
    Q_OBJECT

private slots:
    void notRunning()
    {
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        // With no service started, plain status reports that on stdout with code 3.
        CtlRun run = ctl(pobrid, {QStringLiteral("status")});
        QCOMPARE(run.code, 3);
        QCOMPARE(run.out, QByteArray("pobrid is not running\n"));
        // With --json, the same message goes to stderr and stdout stays empty, so a caller parsing
        // stdout never takes the message for JSON.
        run = ctl(pobrid, {QStringLiteral("status"), QStringLiteral("--json")});
        QCOMPARE(run.code, 3);
        QVERIFY(run.out.isEmpty());
        QCOMPARE(run.err, QByteArray("pobrid is not running\n"));
    }

    // Beside pobrid, check reads the file pobrid would read and says so.
    void checkBesideTheService()
    {
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        // A pobridctl placed in the service copy's directory is expected to pick that directory's
        // settings.xml and to name it as the one pobrid uses.
        const QString besideIt = pobrid.dir() + QStringLiteral("/pobridctl");
        QVERIFY(QFile::copy(QStringLiteral(POBRIDCTL_BINARY), besideIt));
        QVERIFY(pobrid.writeSettings("<device type=\"sarn\"><id>k</id>\n<protocl>2</protocl></device>"));
        // Runs "pobridctl check" with stdout and stderr joined into one buffer; returns -1 on a
        // timeout.
        auto check = [&](const QStringList &arguments, QByteArray *out) {
            QProcess process;
            process.setProcessEnvironment(pobrid.environment());
            process.start(besideIt, QStringList {QStringLiteral("check")} << arguments);
            if (!process.waitForFinished(30000))
                return -1;
            *out = process.readAllStandardOutput() + process.readAllStandardError();
            return process.exitCode();
        };
        QByteArray out;
        // Warnings alone give exit code 1.
        QCOMPARE(check({}, &out), 1);
        QVERIFY2(out.startsWith("settings file: " + pobrid.dir().toUtf8() + "/settings.xml (the one pobrid uses)\n"), out.constData());
        QVERIFY2(out.contains("\nwarning: line 5: <protocl> is not read in a serial device\n"), out.constData());
        // Empty settings mean no devices; that too ends in 1, not 0.
        QVERIFY(pobrid.writeSettings(QByteArray()));
        QCOMPARE(check({}, &out), 1);  // nothing to do is worth a warning
        // A file that cannot be read gives 2, above the warnings' 1.
        QCOMPARE(check({pobrid.dir() + QStringLiteral("/missing.xml")}, &out), 2);
        QVERIFY2(out.contains("missing.xml: cannot be read: "), out.constData());
        // The shipped example settings must pass with 0 and without any warning line.
        QVERIFY(QFile::copy(QStringLiteral(POBRID_EXAMPLE_SETTINGS), pobrid.dir() + QStringLiteral("/example.xml")));
        // The shipped file switches hotplug on and keeps its device examples in comments: nothing to warn of.
        QCOMPARE(check({pobrid.dir() + QStringLiteral("/example.xml")}, &out), 0);
        QVERIFY2(!out.contains("warning:"), out.constData());
    }

    // The register relays, is pulled out, comes back and relays again; status follows each step.
    void statusFollowsARegister()
    {
        LoopbackServer server;
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        // The libusb double starts with one device on bus 1, port 1.4, which the settings name as
        // port 1-1.4.
        QVERIFY(pobrid.installLibusbDouble(QStringLiteral(POBRID_LIBUSB_DOUBLE), "add 1 1.4\n"));
        QVERIFY(pobrid.writeSettings("<device><id>u</id><port>1-1.4</port></device>"));
        QVERIFY(pobrid.startAsService());
        // The SUCCESS log line shows the USB line has opened; the fake register connects only
        // after that.
        QVERIFY(pobrid.waitForLogFile(QStringLiteral("[USB-u] SUCCESS")));
        FakeUsbRegister reg(pobrid.fakeUsbSocket(), 1);
        QVERIFY(reg.connectToBus());
        relayUsbSession(reg, server, 0, 0, 1);
        // relayUsbSession reports failures through QTest, so the test stops here and does not pile
        // up status failures.
        if (QTest::currentTestFailed())
            return;

        // The relayed session's bytes show on channel 0: 520 to the server and 300 back in 3 DATA
        // records, over 1 connection. The line's own counters are only required to exceed the
        // channel's.
        QJsonObject s = status(pobrid);
        QCOMPARE(s.value(QStringLiteral("service")).toObject().value(QStringLiteral("version")).toString(), QStringLiteral("4782"));
        QCOMPARE(s.value(QStringLiteral("service")).toObject().value(QStringLiteral("settingsFile")).toString(), pobrid.dir() + QStringLiteral("/settings.xml"));
        QJsonObject u = link(s, QStringLiteral("u"));
        QCOMPARE(field(u, QStringLiteral("attachment.kind")).toString(), QStringLiteral("usb"));
        QCOMPARE(field(u, QStringLiteral("attachment.port")).toString(), QStringLiteral("1-1.4"));
        QCOMPARE(field(u, QStringLiteral("line.state")).toString(), QStringLiteral("open"));
        QCOMPARE(field(u, QStringLiteral("link.state")).toString(), QStringLiteral("running"));
        QVERIFY(field(u, QStringLiteral("link.version")).isDouble());
        QCOMPARE(field(u, QStringLiteral("channels.0.host")).toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(field(u, QStringLiteral("channels.0.port")).toInt(), int(server.port()));
        // The payload counts come from the relayed session, so they are exact.
        QCOMPARE(field(u, QStringLiteral("channels.0.bytesToServer")).toInt(), 520);
        QCOMPARE(field(u, QStringLiteral("channels.0.bytesFromServer")).toInt(), 300);
        QCOMPARE(field(u, QStringLiteral("channels.0.dataRecordsFromServer")).toInt(), 3);
        QCOMPARE(field(u, QStringLiteral("channels.0.connections")).toInt(), 1);
        QVERIFY(field(u, QStringLiteral("channels.0.lastDataToServerAt")).isString());
        // The line counts only need to be larger than the channel's, not equal to them.
        QVERIFY(field(u, QStringLiteral("line.bytesFromRegister")).toInt() > 520);
        QVERIFY(field(u, QStringLiteral("line.bytesToRegister")).toInt() > 300);
        QCOMPARE(field(u, QStringLiteral("channels.1.state")).toString(), QStringLiteral("idle"));

        const CtlRun text = ctl(pobrid, {QStringLiteral("status")});
        QCOMPARE(text.code, 0);
        QVERIFY2(text.out.contains("\nlink u: USB 1-1.4\n  line:      open since "), text.out.constData());
        QVERIFY2(text.out.contains("             520 bytes sent in "), text.out.constData());
        // The session is over: the register has closed the channel.
        QVERIFY2(text.out.contains("  channel 0: idle (127.0.0.1:" + QByteArray::number(server.port()) + " directly) since "), text.out.constData());
        // One open link with these counters gives OK and exit 0.
        CtlRun check = ctl(pobrid, {QStringLiteral("status"), QStringLiteral("--check")});
        QCOMPARE(check.code, 0);
        QVERIFY2(check.out.startsWith("POBRID OK: 1 of 1 links up | links=1;;;0 links_up=1;;;0 bytes_to_server=520c bytes_from_server=300c"), check.out.constData());

        // After the unplug, status is asked again on each try, for up to 10 s, until the line
        // reads lost.
        reg.command(QStringLiteral("unplug 1"));
        QTRY_COMPARE_WITH_TIMEOUT(field(link(status(pobrid), QStringLiteral("u")), QStringLiteral("line.state")).toString(), QStringLiteral("lost"), 10000);
        check = ctl(pobrid, {QStringLiteral("status"), QStringLiteral("--check")});
        // A lost line is critical at once: exit 2.
        QCOMPARE(check.code, 2);
        QVERIFY2(check.out.startsWith("POBRID CRITICAL: 0 of 1 links up; link u lost for "), check.out.constData());
        // Its reopening attempts fail meanwhile, and say so.
        QTRY_VERIFY_WITH_TIMEOUT(field(link(status(pobrid), QStringLiteral("u")), QStringLiteral("line.lastError")).toString()
                                     == QLatin1String("Not found device 1-1.4"), 30000);
        // While the line is lost and its reopening fails, the link is paused and channel 0 is not
        // connected.
        u = link(status(pobrid), QStringLiteral("u"));
        QCOMPARE(field(u, QStringLiteral("link.state")).toString(), QStringLiteral("paused"));
        QVERIFY(field(u, QStringLiteral("channels.0.state")).toString() != QLatin1String("connected"));

        // The device returns on the bus; the link reopens it without any command.
        reg.command(QStringLiteral("plug 1"));
        // After its pause the link finds the register again by itself.
        QTRY_COMPARE_WITH_TIMEOUT(field(link(status(pobrid), QStringLiteral("u")), QStringLiteral("line.state")).toString(), QStringLiteral("open"), 30000);
        relayUsbSession(reg, server, 1, 0, 2);
        if (QTest::currentTestFailed())
            return;
        u = link(status(pobrid), QStringLiteral("u"));
        // Counters are not reset by the loss: 520 + 520 = 1040 bytes sent, over 2 connections.
        QCOMPARE(field(u, QStringLiteral("channels.0.bytesToServer")).toInt(), 1040);
        QCOMPARE(field(u, QStringLiteral("channels.0.connections")).toInt(), 2);
        QCOMPARE(field(u, QStringLiteral("link.state")).toString(), QStringLiteral("running"));
        // After a clean stop, plain status exits with 3.
        QCOMPARE(pobrid.terminate(), 0);
        QCOMPARE(ctl(pobrid, {QStringLiteral("status")}).code, 3);
        // Unlike status --json, --check prints its UNKNOWN line on stdout, still with code 3.
        check = ctl(pobrid, {QStringLiteral("status"), QStringLiteral("--check")});
        QCOMPARE(check.code, 3);
        QCOMPARE(check.out, QByteArray("POBRID UNKNOWN: pobrid is not running\n"));
    }

    // A register that never opens: status says why without Pob.log, --check warns while it is new.
    // Its channels would go through the file's proxy, which status names without the password.
    void lineThatNeverOpens()
    {
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        // The proxy has a user and a password. The channel's via is expected to name only the
        // type, host and port.
        QVERIFY(startBusyService(pobrid, "<proxy><type>http</type><host>127.0.0.1</host><port>3128</port>"
                                         "<user>pos</user><password>s3cret</password></proxy>"));
        // Waits up to 20 s for the first failed open of the serial ports to be recorded as the
        // line's last error.
        QTRY_VERIFY_WITH_TIMEOUT(field(link(status(pobrid), QStringLiteral("x")), QStringLiteral("line.lastError")).toString().startsWith(QLatin1String("open /nonexistent/")), 20000);
        const QJsonObject x = link(status(pobrid), QStringLiteral("x"));
        QCOMPARE(field(x, QStringLiteral("line.state")).toString(), QStringLiteral("retrying"));
        QVERIFY(field(x, QStringLiteral("line.lastErrorAt")).isString());
        // The channel's route shows the proxy even though no connection is ever made.
        QCOMPARE(field(x, QStringLiteral("channels.0.via")).toString(), QStringLiteral("http proxy 127.0.0.1:3128"));
        const CtlRun text = ctl(pobrid, {QStringLiteral("status")});
        QCOMPARE(text.code, 0);
        const CtlRun json = ctl(pobrid, {QStringLiteral("status"), QStringLiteral("--json")});
        // The password must appear in neither the human text nor the JSON.
        QVERIFY(!text.out.contains("s3cret") && !json.out.contains("s3cret"));
        QVERIFY2(text.out.contains("\n             last error at "), text.out.constData());
        QVERIFY2(text.out.contains(": open /nonexistent/"), text.out.constData());
        const CtlRun check = ctl(pobrid, {QStringLiteral("status"), QStringLiteral("--check")});
        // A line that is still new and retrying is a warning, exit 1, with the open error in
        // parentheses.
        QCOMPARE(check.code, 1);
        QVERIFY2(check.out.startsWith("POBRID WARNING: 0 of 1 links up; link x retrying for "), check.out.constData());
        QVERIFY2(check.out.contains(" (open /nonexistent/"), check.out.constData());
        // The whole verdict is a single line.
        QCOMPARE(check.out.count('\n'), 1);
        QCOMPARE(pobrid.terminate(), 0);
    }

    // Another control directory (another XDG_RUNTIME_DIR) does not make room for a
    // second instance on the same log directory: both ways of starting it are refused.
    void secondInstanceRefused()
    {
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        QVERIFY(startBusyService(pobrid));
        // The expected refusal names the shared log directory, the running service's pid and its
        // settings file.
        const QByteArray running = "pobrid already runs with the log directory " + pobrid.logsDir().toUtf8() + ": pid "
            + QByteArray::number(pobrid.process().processId()) + ", settings file " + pobrid.dir().toUtf8() + "/settings.xml\n";
        // Both starts are tried: with QTSERVICE_RUN set, as the unit starts it, and without it.
        for (const bool asTheUnitRunsIt : {true, false}) {
            QProcessEnvironment env = pobrid.environment();
            // A different control directory means the socket cannot be what stops the second copy;
            // only the shared log directory can.
            env.insert(QStringLiteral("POBRID_CONTROL_DIR"), pobrid.dir() + QStringLiteral("/elsewhere"));
            if (asTheUnitRunsIt)
                env.insert(QStringLiteral("QTSERVICE_RUN"), QStringLiteral("1"));
            QProcess second;
            second.setProcessEnvironment(env);
            second.start(pobrid.executable(), QStringList());
            QVERIFY(second.waitForFinished(30000));
            // The second copy exits with 252, prints the start failure on stdout and the reason on
            // stderr.
            QCOMPARE(second.exitCode(), 252);
            QCOMPARE(second.readAllStandardOutput(), QByteArray("The service Pob could not start\n"));
            QCOMPARE(second.readAllStandardError(), running);
        }
        // The first copy still answers, and the log holds a single start, so the second copy never
        // began a service.
        QCOMPARE(ctl(pobrid, {QStringLiteral("status")}).code, 0);
        QCOMPARE(pobrid.readLogFile().count(QStringLiteral("Start service Pob")), 1);
        QCOMPARE(pobrid.terminate(), 0);
    }

    // A real Prometheus scrapes the service and has the relayed session's byte counters.
    void prometheusScrapes()
    {
        const QString prometheus = QStandardPaths::findExecutable(QStringLiteral("prometheus"));
        const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
        // Missing tools fail the test; they do not skip it.
        QVERIFY2(!prometheus.isEmpty() && !promtool.isEmpty(), "prometheus and promtool (Debian package prometheus) are needed");
        LoopbackServer server;
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        // The port is picked free beforehand. The log line at 471 confirms the service is
        // listening on it.
        const quint16 metricsPort = freeLoopbackPort();
        QVERIFY(pobrid.installLibusbDouble(QStringLiteral(POBRID_LIBUSB_DOUBLE), "add 1 1.4\n"));
        QVERIFY(pobrid.writeSettings(QStringLiteral("<device><id>u</id><port>1-1.4</port></device>"
                                                    "<metrics><listen>127.0.0.1:%1</listen></metrics>").arg(metricsPort).toUtf8()));
        QVERIFY(pobrid.startAsService());
        // Waiting for this line means the listener is up before any scrape.
        QVERIFY(pobrid.waitForLogFile(QStringLiteral("INFO  [Pob] Metrics on http://127.0.0.1:%1/metrics").arg(metricsPort)));
        QVERIFY(pobrid.waitForLogFile(QStringLiteral("[USB-u] SUCCESS")));
        FakeUsbRegister reg(pobrid.fakeUsbSocket(), 1);
        QVERIFY(reg.connectToBus());
        relayUsbSession(reg, server, 0, 0, 1);
        if (QTest::currentTestFailed())
            return;

        const QUrl metrics(QStringLiteral("http://127.0.0.1:%1/metrics").arg(metricsPort));
        QCOMPARE(status(pobrid).value(QStringLiteral("service")).toObject().value(QStringLiteral("metrics")).toString(), metrics.toString());
        int code = 0;
        const QByteArray exposition = httpGet(metrics, &code);
        QCOMPARE(code, 200);
        // Series carry link and channel labels. The sent counter equals the session's 520 bytes,
        // and the line state is a series labelled with its state whose value is 1.
        QVERIFY2(exposition.contains("\npobrid_channel_sent_bytes_total{link=\"u\",channel=\"0\"} 520\n"), exposition.constData());
        QVERIFY2(exposition.contains("\npobrid_line_state{link=\"u\",state=\"open\"} 1\n"), exposition.constData());
        // Only the presence of the timestamp is checked, since its value depends on when the
        // exchange happened.
        QVERIFY2(exposition.contains("\npobrid_channel_last_exchange_timestamp_seconds{link=\"u\",channel=\"0\"} "), exposition.constData());
        // The service's own process, read from /proc: the descriptor flood would show here first.
        for (const char *metric : {"process_open_fds", "process_max_fds", "process_resident_memory_bytes", "process_cpu_seconds_total",
                                   "process_start_time_seconds"})
            QVERIFY2(exposition.contains("\n" + QByteArray(metric) + ' '), metric);
        // The output is merged so that a failing promtool shows its complaints in the message.
        QProcess check;
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
        QVERIFY(check.waitForStarted());
        // promtool reads the exposition from stdin; closing the write channel gives it end of
        // input.
        check.write(exposition);
        check.closeWriteChannel();
        QVERIFY(check.waitForFinished(30000));
        QVERIFY2(check.exitCode() == 0, check.readAll().constData());

        const QString dir = pobrid.dir() + QStringLiteral("/prometheus");
        QVERIFY(QDir().mkpath(dir));
        QFile config(dir + QStringLiteral("/prometheus.yml"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        // Scrape and evaluation run every second, so a sample arrives within seconds of start.
        config.write(QStringLiteral("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                    "scrape_configs:\n  - job_name: pobrid\n    static_configs:\n"
                                    "      - targets: ['127.0.0.1:%1']\n").arg(metricsPort).toUtf8());
        config.close();
        const quint16 webPort = freeLoopbackPort();
        QProcess prom;
        prom.setProcessChannelMode(QProcess::MergedChannels);
        prom.setWorkingDirectory(dir);
        // Prometheus keeps its data inside the test directory and serves its API on a second free
        // port.
        prom.start(prometheus, {QStringLiteral("--config.file=") + config.fileName(),
                                QStringLiteral("--storage.tsdb.path=") + dir + QStringLiteral("/data"),
                                QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(webPort)});
        QVERIFY(prom.waitForStarted());
        // Sends an instant query through the HTTP API, with the PromQL percent-encoded. A value is
        // returned only when exactly one series matches, as element 1 of the [time, value] pair;
        // otherwise the result is empty, so QTRY keeps polling.
        auto value = [webPort](const QString &promql) {
            QUrl url(QStringLiteral("http://127.0.0.1:%1/api/v1/query").arg(webPort));
            url.setQuery(QStringLiteral("query=") + QString::fromLatin1(QUrl::toPercentEncoding(promql)));
            const QJsonObject answer = QJsonDocument::fromJson(httpGet(url)).object();
            const QJsonArray result = answer.value(QStringLiteral("data")).toObject().value(QStringLiteral("result")).toArray();
            // A missing, empty or multi-series result is an empty string, never a value.
            return result.size() == 1 ? result.at(0).toObject().value(QStringLiteral("value")).toArray().at(1).toString() : QString();
        };
        // Allows up to 60 s for the first scrape to land; after that, the other series are read at
        // once.
        QTRY_COMPARE_WITH_TIMEOUT(value(QStringLiteral("pobrid_channel_sent_bytes_total{link=\"u\",channel=\"0\"}")), QStringLiteral("520"), 60000);
        QCOMPARE(value(QStringLiteral("pobrid_channel_received_bytes_total{link=\"u\",channel=\"0\"}")), QStringLiteral("300"));
        QCOMPARE(value(QStringLiteral("pobrid_line_up{link=\"u\"}")), QStringLiteral("1"));
        prom.terminate();
        QVERIFY(prom.waitForFinished(30000));
        QCOMPARE(pobrid.terminate(), 0);
        // The port closes with the service.
        QTcpServer again;
        // Listening again on metricsPort works only if the service released the port when it
        // stopped.
        QVERIFY(again.listen(QHostAddress::LocalHost, metricsPort));
    }

    // A <metrics> the service cannot use is said in Pob.log; the relay runs all the same.
    void badMetricsSetting_data()
    {
        QTest::addColumn<QString>("listen");
        QTest::addColumn<QString>("error");
        // "http" is not a port number 1 to 65535, so metrics are switched off with this message.
        QTest::newRow("not a port") << "127.0.0.1:http" << "ERROR [Pob] Metrics off: <metrics><listen> \"127.0.0.1:http\" has no port number 1-65535";
        // %1 becomes the port the test itself holds. The expected text ends at ": " because the
        // system's reason follows.
        QTest::newRow("port taken") << "127.0.0.1:%1" << "ERROR [Pob] Metrics off: cannot listen on 127.0.0.1:%1: ";
    }
    void badMetricsSetting()
    {
        QFETCH(QString, listen);
        QFETCH(QString, error);
        // This server holds a free loopback port for the whole test, so the service's listen on it
        // fails.
        QTcpServer taken;
        QVERIFY(taken.listen(QHostAddress::LocalHost));
        // Only the "port taken" row contains %1.
        if (listen.contains(QLatin1String("%1"))) {
            listen = listen.arg(taken.serverPort());
            error = error.arg(taken.serverPort());
        }
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        QVERIFY(pobrid.installLibusbDouble(QStringLiteral(POBRID_LIBUSB_DOUBLE), "add 1 1.4\n"));
        QVERIFY(pobrid.writeSettings(QStringLiteral("<metrics><listen>%1</listen></metrics><device><id>u</id><port>1-1.4</port></device>").arg(listen).toUtf8()));
        QVERIFY(pobrid.startAsService());
        // If the expected error never appears, the whole log is printed.
        QVERIFY2(pobrid.waitForLogFile(error), qPrintable(pobrid.readLogFile()));
        QVERIFY(pobrid.waitForLogFile(QStringLiteral("[USB-u] SUCCESS")));
        LoopbackServer server;
        FakeUsbRegister reg(pobrid.fakeUsbSocket(), 1);
        QVERIFY(reg.connectToBus());
        relayUsbSession(reg, server, 0, 0, 1);
        // The relay worked regardless, and status reports metrics as null when they are off.
        QVERIFY(status(pobrid).value(QStringLiteral("service")).toObject().value(QStringLiteral("metrics")).isNull());
        QCOMPARE(pobrid.terminate(), 0);
    }

    // Garbage closes its own connection; the service and its status go on.
    void garbageOnTheControlSocket()
    {
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        QVERIFY(startBusyService(pobrid));
        const QString path = pobrid.dir() + QStringLiteral("/control/Pob.sock");
        // Three payloads: 4096 bytes of 0xff, an unknown command line, and "status\n" preceded by
        // a NUL byte. The explicit length 8 keeps the NUL, which the char-pointer constructor
        // would end the data at.
        for (const QByteArray &garbage : {QByteArray(4096, '\xff'), QByteArray("status please\n"), QByteArray("\x00status\n", 8)}) {
            QLocalSocket socket;
            socket.connectToServer(path);
            QVERIFY(socket.waitForConnected(5000));
            socket.write(garbage);
            // The service may already have dropped the connection before the write completes, so a
            // lost connection also passes.
            QVERIFY(socket.waitForBytesWritten(5000) || socket.state() != QLocalSocket::ConnectedState);
            // The service itself closes each connection within 10 s.
            QTRY_VERIFY_WITH_TIMEOUT(socket.state() == QLocalSocket::UnconnectedState, 10000);
            const QByteArray reply = socket.readAll();
            QVERIFY2(reply.isEmpty() || reply == "error\n", reply.constData());
        }
        const CtlRun run = ctl(pobrid, {QStringLiteral("status")});
        QCOMPARE(run.code, 0);
        // After the garbage, status still describes link x in full.
        QVERIFY2(run.out.contains("\nlink x: serial, software's port /nonexistent/app, register's port /nonexistent/dev, protocol 3\n"), run.out.constData());
        QCOMPARE(pobrid.terminate(), 0);
    }

    // A control directory that others could enter is not trusted, not even by its owner.
    void looseControlDirectoryIsRefused()
    {
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        QVERIFY(startBusyService(pobrid));
        const QString control = pobrid.dir() + QStringLiteral("/control");
        // Keeps the directory's current permissions so the test can restore them at 600.
        const QFileDevice::Permissions privateOnly = QFile::permissions(control);
        // Group read and search on the control directory make pobridctl refuse even its owner:
        // exit 1, a message on stderr, nothing on stdout.
        QVERIFY(QFile::setPermissions(control, privateOnly | QFile::ReadGroup | QFile::ExeGroup));
        const CtlRun refused = ctl(pobrid, {QStringLiteral("status")});
        QCOMPARE(refused.code, 1);
        QVERIFY2(refused.err.contains("is not a private directory of this user"), refused.err.constData());
        QVERIFY(refused.out.isEmpty());
        // Once the permissions are restored, status works again, so the refusal came only from
        // them.
        QVERIFY(QFile::setPermissions(control, privateOnly));
        QCOMPARE(ctl(pobrid, {QStringLiteral("status")}).code, 0);
        QCOMPARE(pobrid.terminate(), 0);
    }

    // Another user learns nothing, even where the directory has been opened to everyone.
    void onlyTheServiceUserAsks()
    {
        // Only root can switch to another user through setpriv, so the test is skipped otherwise.
        if (::geteuid() != 0)
            QSKIP("needs root to act as another user");
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        const QString socat = QStandardPaths::findExecutable(QStringLiteral("socat"));
        QVERIFY2(!setpriv.isEmpty() && !socat.isEmpty(), "setpriv and socat are needed");
        // setpriv runs the rest of the command as uid and gid 65534, with no supplementary groups.
        const QStringList asNobody {setpriv, QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups")};
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        QVERIFY(startBusyService(pobrid));
        const QString control = pobrid.dir() + QStringLiteral("/control");
        // A baseline: the owner gets status before anything is opened up.
        QCOMPARE(ctl(pobrid, {QStringLiteral("status")}).code, 0);

        // The test's own directories must let the other user reach the control directory at all.
        for (const QString &dir : {control, pobrid.dir()})
            QVERIFY(QFile::setPermissions(dir, QFile::permissions(dir) | QFile::ExeOther | QFile::ReadOther));
        // 0x7777 sets every read, write and execute flag in Qt's permission set, for owner, user,
        // group and others, on the socket.
        QVERIFY(QFile::setPermissions(control + QStringLiteral("/Pob.sock"), QFileDevice::Permissions(0x7777)));

        // pobridctl run as the other user stops at its directory check and shows nothing about
        // link x.
        const CtlRun refused = ctl(pobrid, {QStringLiteral("status")}, asNobody);
        QCOMPARE(refused.code, 1);
        QVERIFY2(refused.err.contains("is not a private directory of this user"), refused.err.constData());
        QVERIFY(!refused.out.contains("link x"));

        // Straight to the socket, past pobridctl's own check: the service still says no.
        QProcess raw;
        // setpriv's arguments are followed by socat, which relays stdin to the socket and the
        // answer to stdout, with no pobridctl in between.
        raw.start(asNobody.first(), asNobody.mid(1) << socat << QStringLiteral("-") << QStringLiteral("UNIX-CONNECT:") + control + QStringLiteral("/Pob.sock"));
        QVERIFY(raw.waitForStarted());
        raw.write("status\n");
        raw.closeWriteChannel();
        QVERIFY(raw.waitForFinished(10000));
        const QByteArray answer = raw.readAllStandardOutput();
        // Even with the socket open to everyone, the service answers a peer of another user only
        // with "error\n".
        QVERIFY2(answer == "error\n", (answer + raw.readAllStandardError()).constData());
        QCOMPARE(pobrid.terminate(), 0);
    }
};

QTEST_GUILESS_MAIN(TestE2eCtl)
#include "tst_e2e_ctl.moc"
