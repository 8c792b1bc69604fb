// The service's life as an administrator sees it: help, runs with nothing to do, the links it
// registers, a background start, its status, a refused second start, and the stop request.
#include "fakeusbregister.h"
#include "pobridprocess.h"
#include "tlvcodec.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

// Each slot builds its own PobridProcess on POBRID_BINARY, so no service, settings file or log
// carries over from one test to the next.
class TestE2eDaemon : public QObject
{
    Q_OBJECT
private slots:
    // The whole -h text is compared byte for byte, with only the executable path taken from
    // pobrid.executable(). Any change to a word, tab or line break of the usage text fails here.
    void helpText()
    {
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        QString out;
        QCOMPARE(pobrid.run({QStringLiteral("-h")}, &out), 0);
        const QString exe = pobrid.executable();
        QCOMPARE(out, QStringLiteral("\n%1 -[i|u|e|s|v|h]\n\t-i(nstall) [account] [password]\t: Install the service, optionally using given account and password\n"
                                     "\t-u(ninstall)\t: Uninstall the service.\n\t-e(xec)\t\t: Run as a regular application. Useful for debugging.\n"
                                     "\t-t(erminate)\t: Stop the service.\n\t-c(ommand) num\t: Send command code num to the service.\n"
                                     "\t-v(ersion)\t: Print version and status information.\n\t-h(elp)   \t: Show this help\n\tNo arguments\t: Start the service.\n")
                          .arg(exe));
    }

    // A file without devices: the service starts, says so and ends normally,
    // in the foreground and in the background alike.
    void nothingToDo_data()
    {
        // Two spellings of the foreground flag, plus an empty argument list for a background
        // start. The console column says whether the run's own output should repeat the log.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("console");
        QTest::newRow("-e") << QStringList{"-e"} << true;
        QTest::newRow("-exec") << QStringList{"-exec"} << true;
        QTest::newRow("background") << QStringList() << false;
    }
    void nothingToDo()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, console);
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        // An empty settings file lists no device, so the service logs "No devices in config" and
        // ends by itself instead of waiting to be stopped.
        QVERIFY(pobrid.writeSettings(QByteArray()));
        QString out;
        QCOMPARE(pobrid.run(arguments, &out, 10000), 0);
        // The trailing newline makes the wait succeed only once the whole line has been written to
        // the log.
        QVERIFY(pobrid.waitForLogFile(QStringLiteral(" INFO  [Pob] No devices in config\n")));
        const QString log = pobrid.readLogFile();
        // MultilineOption lets ^ and $ match a single log line. The version in the pattern is
        // fixed, so a version bump must be reflected here.
        const QRegularExpression start(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} INFO  \\[Pob\\] Start service Pob \\(v4782\\)$"),
                                       QRegularExpression::MultilineOption);
        QVERIFY2(start.match(log).hasMatch(), qPrintable(log));
        // In the foreground the log also reaches the console. A background start must print
        // nothing at all from the launching process.
        if (console)
            QVERIFY2(out.contains(QStringLiteral("INFO  [Pob] No devices in config")), qPrintable(out));
        else
            QCOMPARE(out, QString());
    }

    // Which links the service registers, in which order, and that hotplug
    // mode keeps running for registers yet to come.
    void registrations_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QStringList>("expected");
        // Serial (sarn) and plain USB devices are interleaved in the file. Their /nonexistent
        // ports are never opened, so registration is all this test sees.
        const QByteArray devices = R"(<device type="sarn"><id>s1</id><protocol>2</protocol><dev><port>/nonexistent/s1</port></dev></device>
            <device><id>p1</id><port>1-7</port></device>
            <device type="sarn"><id>s2</id><dev><port>/nonexistent/s2</port></dev></device>
            <device><id>p2</id><port>1-8</port></device>)";
        // Pob workers come first, then Sarn, each group in file order, even though the file
        // alternates them.
        QTest::newRow("Pob before Sarn, each in file order") << devices
            << QStringList{"Register Pob worker [p1]", "Register Pob worker [p2]", "Register Sarn worker [s1]", "Register Sarn worker [s2]"};
        QTest::newRow("hotplug: listed Pob left out, Sarn started") << "<hotplug>auto</hotplug>" + devices
            << QStringList{"Hotplug mode", "Register Sarn worker [s1]", "Register Sarn worker [s2]"};
        QTest::newRow("hotplug with no device") << QByteArray("<hotplug>auto</hotplug>") << QStringList{"Hotplug mode"};
    }
    void registrations()
    {
        QFETCH(QByteArray, settings);
        QFETCH(QStringList, expected);
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        // The libusb double starts with an empty script, so no USB device is present when the
        // service starts.
        QVERIFY(pobrid.installLibusbDouble(QStringLiteral(POBRID_LIBUSB_DOUBLE), QByteArray()));
        QVERIFY(pobrid.writeSettings(settings));
        QVERIFY(pobrid.start());
        // Only the last expected line is awaited here; the order of all the lines is checked
        // afterwards from the full output.
        QVERIFY2(pobrid.waitForOutput(QStringLiteral("[Pob] ") + expected.last()), qPrintable(pobrid.output()));
        if (expected.first() == QLatin1String("Hotplug mode")) {
            // Still there for a register plugged in now.
            FakeUsbRegister bus(pobrid.fakeUsbSocket(), 1);
            QVERIFY(bus.connectToBus());
            QTRY_COMPARE_WITH_TIMEOUT(bus.command(QStringLiteral("count callbacks")), QStringLiteral("1"), 10000);
            // A device added on bus 1 at port 1.4 shows up as worker [1-1.4].
            bus.command(QStringLiteral("add 1 1.4"));
            expected << QStringLiteral("Register Pob worker [1-1.4]");
            QVERIFY2(pobrid.waitForOutput(QStringLiteral("[Pob] ") + expected.last()), qPrintable(pobrid.output()));
        }
        QStringList registered;
        // Group 1 captures the text after "[Pob] " for these three kinds of line only. The list
        // must equal expected exactly, so an extra registration or a reordering fails.
        static const QRegularExpression serviceLine(QStringLiteral(" INFO  \\[Pob\\] (Register .*|Hotplug mode|No devices in config)$"),
                                                    QRegularExpression::MultilineOption);
        for (const QRegularExpressionMatch &match : serviceLine.globalMatch(pobrid.output()))
            registered << match.captured(1);
        QCOMPARE(registered, expected);
        QCOMPARE(pobrid.terminate(), 0);
    }

    // The log directory is read once, at start: a register that arrives after
    // settings.xml has been changed still traces to the service's Debug.log.
    void traceStaysInTheStartLogDirectory()
    {
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        QVERIFY(pobrid.installLibusbDouble(QStringLiteral(POBRID_LIBUSB_DOUBLE), QByteArray()));
        QVERIFY(pobrid.writeSettings("<hotplug>auto</hotplug>"));
        QVERIFY(pobrid.start());
        QVERIFY2(pobrid.waitForOutput(QStringLiteral("[Pob] Hotplug mode")), qPrintable(pobrid.output()));
        QTemporaryDir elsewhere;
        // settings.xml is rewritten while the service runs, now pointing logs at a fresh temporary
        // directory.
        QVERIFY(pobrid.writeSettings("<hotplug>auto</hotplug><logs><dir>" + elsewhere.path().toUtf8() + "</dir></logs>", false));

        FakeUsbRegister bus(pobrid.fakeUsbSocket(), 0);
        QVERIFY(bus.connectToBus());
        QTRY_COMPARE_WITH_TIMEOUT(bus.command(QStringLiteral("count callbacks")), QStringLiteral("1"), 10000);
        // The reply to "add" is read as a number and identifies the new register's own connection
        // to the bus.
        FakeUsbRegister reg(pobrid.fakeUsbSocket(), bus.command(QStringLiteral("add 1 1.4")).toInt());
        QVERIFY(reg.connectToBus());
        QVERIFY2(pobrid.waitForOutput(QStringLiteral("[USB-1-1.4] SUCCESS")), qPrintable(pobrid.output()));
        // Three bytes are sent, but the expected log line shows only 0A FF, two bytes, in the
        // Debug log of link 1-1.4.
        reg.sendLink(tlvEncode(TlvField(LNK_TLV_TX_LOG, QByteArray::fromHex("010AFF"))));
        QVERIFY2(pobrid.waitForLogFile(QStringLiteral("INFO  [Debug-1-1.4] Начало передачи сообщения в ФН: [0A FF (2 bytes)]"), QStringLiteral("Debug.log")),
                 qPrintable(pobrid.output()));
        // No Debug.log in the new directory shows the changed logs setting was not applied.
        QVERIFY(!QFile::exists(elsewhere.filePath(QStringLiteral("Debug.log"))));
        QCOMPARE(pobrid.terminate(), 0);
    }

    void backgroundLifecycle()
    {
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        // A serial register whose ports never open keeps the service busy retrying.
        QVERIFY(pobrid.writeSettings(PobridProcess::sarnDevice(QStringLiteral("x"), 2, QStringLiteral("/nonexistent/app"), QStringLiteral("/nonexistent/dev"))));
        QString out;
        // With no arguments the start returns 0 at once, while the service keeps running in the
        // background.
        QCOMPARE(pobrid.run({}, &out), 0);
        QCOMPARE(pobrid.run({QStringLiteral("-v")}, &out), 0);
        QVERIFY2(out.contains(QStringLiteral("is not installed and running")), qPrintable(out));
        // The retrying open in the log shows the background service is alive before the second
        // start is tried.
        QVERIFY(pobrid.waitForLogFile(QStringLiteral("[ComProxy2-x] Open /nonexistent/dev...")));

        // A second background start exits with 252 and a single-line message.
        QCOMPARE(pobrid.run({}, &out), 252);
        QCOMPARE(out, QStringLiteral("The service Pob could not start\n"));
        // Not even a foreground run may write the same logs beside it; it names the running one.
        QString foreground;
        QCOMPARE(pobrid.run({QStringLiteral("-e")}, &foreground, 10000), 252);
        QVERIFY2(foreground.contains(QStringLiteral("pobrid already runs with the log directory %1: pid ").arg(pobrid.logsDir())), qPrintable(foreground));

        // The control directory must grant nothing to group or others; the six masked permission
        // bits must all be clear.
        const QFileInfo control(pobrid.dir() + QStringLiteral("/control"));
        QVERIFY(control.isDir());
        QCOMPARE(int(control.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther)), 0);

        // -t returns 0 without waiting for the stop, so -v is polled for up to 20000 ms until it
        // reports "not running".
        QCOMPARE(pobrid.run({QStringLiteral("-t")}, &out), 0);
        QTRY_VERIFY_WITH_TIMEOUT(pobrid.run({QStringLiteral("-v")}, &out) == 0 && out.contains(QStringLiteral("not running")), 20000);
    }
};

// The tests need only an event loop and no GUI, hence the GUI-less main.
QTEST_GUILESS_MAIN(TestE2eDaemon)
#include "tst_e2e_daemon.moc"
