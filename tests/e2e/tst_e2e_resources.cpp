// Hostile clients of /metrics and a process short of descriptors, against the real executable:
// the registers go on relaying, the service survives, and what it creates is not for everyone.
#include "fakeusbregister.h"
#include "loopbackserver.h"
#include "pobridprocess.h"
#include "usbsession.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// One request on a connection of its own; the answer until the service closes it.
QByteArray scrape(quint16 port, const QByteArray &request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return QByteArray();
    socket.write(request);
    QByteArray answer;
    (void)QTest::qWaitFor([&] {
        if (socket.isOpen())
            answer += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, 15000);
    return answer;
}

// "Max open files  160  160  files" of a process.
QString openFileLimits(qint64 pid)
{
    QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
    if (!limits.open(QIODevice::ReadOnly))
        return QString();
    for (const QByteArray &line : limits.readAll().split('\n')) {
        if (line.startsWith("Max open files"))
            return QString::fromLatin1(line.mid(14).simplified());
    }
    return QString();
}

// CPU seconds the process has used so far.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // utime and stime: fields 14 and 15 of the line, counted after the name from field 3.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

// Starts a service with one USB register (on the libusb double) and /metrics on metricsPort.
bool startWithMetrics(PobridProcess &pobrid, quint16 metricsPort)
{
    return pobrid.installLibusbDouble(QStringLiteral(POBRID_LIBUSB_DOUBLE), "add 1 1.4\n")
           && pobrid.writeSettings(QStringLiteral("<device><id>u</id><port>1-1.4</port></device>"
                                                  "<metrics><listen>127.0.0.1:%1</listen></metrics>").arg(metricsPort).toUtf8())
           && pobrid.start() && pobrid.waitForOutput(QStringLiteral("[USB-u] SUCCESS"))
           && pobrid.waitForOutput(QStringLiteral("INFO  [Pob] Metrics on http://127.0.0.1:%1/metrics").arg(metricsPort));
}

} // namespace

class TestE2eResources : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The flood below needs more descriptors than the usual soft limit.
        rlimit limit {};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &limit) == 0);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    // Over a thousand idle connections to /metrics while a register relays,
    // in a service started with few descriptors: the service takes only a
    // few of them, the register's session goes through, and once the flood
    // is over /metrics answers again.
    void metricsFloodWhileRelaying()
    {
        rlimit own {};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &own) == 0);
        if (own.rlim_cur < 1200)
            QSKIP("the flood needs 1200 descriptors in this process");
        LoopbackServer server;
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        const quint16 metricsPort = freeLoopbackPort();
        // A soft limit below the hard one, as a shell's ulimit leaves it: the service raises it.
        pobrid.process().setChildProcessModifier([] {
            const rlimit limit {100, 160};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        });
        QVERIFY(startWithMetrics(pobrid, metricsPort));
        const qint64 pid = pobrid.process().processId();
        QVERIFY2(pobrid.output().contains(QStringLiteral("INFO  [Pob] Open files: soft limit 160 (raised from 100), hard limit 160")),
                 qPrintable(pobrid.output()));
        QCOMPARE(openFileLimits(pid), QStringLiteral("160 160 files"));

        std::vector<std::unique_ptr<QTcpSocket>> flood;
        for (int i = 0; i < 1050; ++i) {
            flood.push_back(std::make_unique<QTcpSocket>());
            flood.back()->connectToHost(QHostAddress::LocalHost, metricsPort);
        }
        // The system completes as many as its backlog holds; the rest keep trying.
        QTRY_VERIFY_WITH_TIMEOUT(std::count_if(flood.begin(), flood.end(), [](const auto &s) { return s->state() == QAbstractSocket::ConnectedState; }) >= 20,
                                 10000);
        const double cpuBefore = cpuSeconds(pid);
        FakeUsbRegister reg(pobrid.fakeUsbSocket(), 1);
        QVERIFY(reg.connectToBus());
        relayUsbSession(reg, server, 0, 0, 7);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(pobrid.process().state() == QProcess::Running, qPrintable(pobrid.output()));
        qInfo("CPU used by the service during the flood and the session: %.2f s", cpuSeconds(pid) - cpuBefore);

        flood.clear();
        QByteArray answer;
        QTRY_VERIFY_WITH_TIMEOUT((answer = scrape(metricsPort)).startsWith("HTTP/1.1 200 "), 20000);
        QVERIFY2(answer.contains("\npobrid_channel_sent_bytes_total{link=\"u\",channel=\"0\"} 520\n"), answer.constData());
        QCOMPARE(pobrid.terminate(), 0);
    }

    // A request head that never ends and one that never comes are cut off
    // by the real service, which answers the next scrape as ever.
    void hostileScrapes()
    {
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        const quint16 metricsPort = freeLoopbackPort();
        QVERIFY(startWithMetrics(pobrid, metricsPort));

        QTcpSocket idle;
        idle.connectToHost(QHostAddress::LocalHost, metricsPort);
        QVERIFY(idle.waitForConnected(5000));

        QTcpSocket endless;
        endless.connectToHost(QHostAddress::LocalHost, metricsPort);
        QVERIFY(endless.waitForConnected(5000));
        endless.write("GET /metrics HTTP/1.1\r\n");
        const QByteArray header = "X-Fill: " + QByteArray(4000, 'x') + "\r\n";
        qint64 sent = 0;
        const qint64 hundredMegabytes = 100 << 20;
        QVERIFY(QTest::qWaitFor([&] {
            if (endless.state() == QAbstractSocket::ConnectedState && endless.bytesToWrite() < (1 << 20) && sent < hundredMegabytes)
                sent += endless.write(header);
            return endless.state() == QAbstractSocket::UnconnectedState;
        }, 20000));
        QVERIFY2(sent < hundredMegabytes, "the service read a request head of 100 MB");

        QByteArray idleAnswer;
        QVERIFY(QTest::qWaitFor([&] {
            idleAnswer += idle.readAll();
            return idle.state() == QAbstractSocket::UnconnectedState;
        }, 20000));
        QVERIFY2(idleAnswer.startsWith("HTTP/1.1 408 "), idleAnswer.constData());
        QVERIFY(scrape(metricsPort).startsWith("HTTP/1.1 200 "));
        QCOMPARE(pobrid.terminate(), 0);
    }

    // Started with umask 000, the service still creates its log directory
    // and logs closed to other users: they hold dumps of fiscal traffic.
    // Its orderly end is the log's last line.
    void filesClosedToOthers()
    {
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        const QString logs = pobrid.dir() + QStringLiteral("/new/logs");
        QVERIFY(pobrid.writeSettings(QStringLiteral("<logs><dir>%1</dir></logs>%2")
                                         .arg(logs, QString::fromUtf8(PobridProcess::sarnDevice(QStringLiteral("x"), 3, QStringLiteral("/nonexistent/app"),
                                                                                                QStringLiteral("/nonexistent/dev"))))
                                         .toUtf8(),
                                     false));
        pobrid.process().setChildProcessModifier([] { ::umask(0); });
        QVERIFY(pobrid.start());
        QVERIFY(pobrid.waitForOutput(QStringLiteral("Register Sarn worker [x]")));
        QCOMPARE(pobrid.terminate(), 0);
        auto mode = [](const QString &path) {
            struct stat info {};
            return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
        };
        QCOMPARE(mode(pobrid.dir() + QStringLiteral("/new")), 0750);
        QCOMPARE(mode(logs), 0750);
        QCOMPARE(mode(logs + QStringLiteral("/Pob.log")), 0640);

        QFile log(logs + QStringLiteral("/Pob.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = log.readAll().trimmed().split('\n');
        QVERIFY2(lines.last().endsWith(" INFO  [Pob] Stop service Pob"), lines.last().constData());
    }
};

QTEST_GUILESS_MAIN(TestE2eResources)
#include "tst_e2e_resources.moc"
