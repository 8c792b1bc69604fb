// pobridctl check: what the service will use from a file, and the mistakes a reader of the file would miss.
#include "settingscheck.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

class TestSettingsCheck : public QObject
{
    Q_OBJECT

private:
    // One temporary directory holds the two port files and every settings file. write() always
    // uses the name settings.xml, so each test overwrites the previous file.
    QTemporaryDir m_dir;

    // Writes the file; "%TTY1" and "%TTY2" stand for two serial ports that exist.
    QString write(QByteArray xml, QFileDevice::Permissions permissions = {})
    {
        // The placeholders become full paths inside m_dir, where initTestCase() created the port
        // files.
        xml.replace("%TTY1", m_dir.filePath(QStringLiteral("tty1")).toUtf8());
        xml.replace("%TTY2", m_dir.filePath(QStringLiteral("tty2")).toUtf8());
        const QString path = m_dir.filePath(QStringLiteral("settings.xml"));
        QFile file(path);
        // On an open or short-write failure the caller gets an empty path instead of a written
        // file.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(xml) != xml.size())
            return QString();
        // Empty permissions keep the mode the file was created with, and that mode depends on the
        // process umask.
        if (permissions)
            file.setPermissions(permissions);
        return path;
    }

    static QStringList warnings(const QString &report)
    {
        QStringList found;
        for (const QString &line : report.split(QLatin1Char('\n'))) {
            // "warning: " is nine characters long, so mid(9) keeps only the message, which the
            // rows compare exactly.
            if (line.startsWith(QLatin1String("warning: ")))
                found << line.mid(9);
        }
        return found;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The rows expect no warning for these paths, so an existing empty regular file passes the
        // port check.
        for (const char *name : {"tty1", "tty2"}) {
            QFile port(m_dir.filePath(QLatin1String(name)));
            QVERIFY(port.open(QIODevice::WriteOnly));
        }
    }

    void warnings_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QStringList>("expected");
        const QByteArray sarn = "<device type=\"sarn\"><id>k</id><app><port>%TTY1</port></app><dev><port>%TTY2</port></dev></device>\n";
        QTest::newRow("clean") << "<settings>\n" + sarn + "<device><id>u</id><port>1-1</port></device></settings>" << QStringList();
        QTest::newRow("duplicate link name")
            << "<settings>\n<device><id>k</id><port>1-1</port></device>\n" + sarn + "</settings>"
            << QStringList {"line 3: link name \"k\" is already used at line 2"};
        QTest::newRow("same port twice")
            << QByteArray("<settings>\n<device type=\"sarn\"><id>a</id><app><port>%TTY1</port></app>\n<dev><port>%TTY1</port></dev></device>\n</settings>")
            << QStringList {"line 3: port " + m_dir.filePath(QStringLiteral("tty1")) + " is already used at line 2"};
        QTest::newRow("serial port missing")
            << QByteArray("<settings><device type=\"sarn\">\n<id>a</id>\n<app>\n<port>/nonexistent/tnt0</port></app><dev><port>%TTY2</port></dev></device></settings>")
            << QStringList {"line 4: serial port /nonexistent/tnt0 does not exist"};
        QTest::newRow("no port given")
            << QByteArray("<settings>\n<device type=\"sarn\"><id>a</id><dev><port>%TTY2</port></dev></device></settings>")
            << QStringList {"line 2: no software's serial port"};
        QTest::newRow("bad metrics listen")
            << "<settings>" + sarn + "<metrics>\n<listen>127.0.0.1:99999</listen></metrics></settings>"
            << QStringList {"line 3: <metrics><listen> \"127.0.0.1:99999\" has no port number 1-65535: pobrid starts without metrics"};
        QTest::newRow("metrics on a host name")
            << "<settings>" + sarn + "<metrics>\n<listen>ofd.example:9464</listen></metrics></settings>"
            << QStringList {"line 3: <metrics><listen> \"ofd.example\" is no IP address: pobrid starts without metrics"};
        QTest::newRow("nothing to do") << QByteArray("<settings><hotplug>off</hotplug></settings>")
                                       << QStringList {"no devices and hotplug mode off: pobrid logs \"No devices in config\" and ends"};
        QTest::newRow("usb device in hotplug mode")
            << QByteArray("<settings><hotplug>auto</hotplug>\n<device><id>u</id></device></settings>")
            << QStringList {"line 2: hotplug mode is on: this USB device is not started from the file"};
        QTest::newRow("reader warning kept")
            << "<settings>" + sarn + "<device type=\"sarn\"><id>b</id>\n<protocl>2</protocl></device></settings>"
            << QStringList {"line 2: no software's serial port", "line 2: no register's serial port",
                            "line 3: <protocl> is not read in a serial device"};
    }
    void warnings()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QStringList, expected);
        const SettingsCheck check(write(xml));
        const QString report = check.report();
        QCOMPARE(warnings(report), expected);
        // The result is Clean exactly when no warning line appears, and only then does the report
        // contain the "no warnings" line.
        QCOMPARE(check.result(), expected.isEmpty() ? SettingsCheck::Clean : SettingsCheck::Warnings);
        QCOMPARE(report.contains(QLatin1String("\nno warnings\n")), expected.isEmpty());
    }

    // Every value the service will use, with where it came from.
    void valuesAndTheirOrigins()
    {
        // Line layout: 1 <settings>, 2 serial <device>, 3 <id>, 4 <protocol>, 5 <app>, 6 <dev>, 7
        // </device>, 8 <metrics>, 9 USB <device>, 10 <port>. Each value cites the line it came
        // from, and unset values say "(default)".
        const SettingsCheck check(write("<settings>\n<device type=\"sarn\">\n<id>k</id>\n<protocol>2</protocol>\n"
                                        "<app><port>%TTY1</port></app>\n<dev><port>%TTY2</port></dev>\n</device>\n"
                                        "<metrics><listen>[::1]:9100</listen></metrics>\n<device>\n<port>000C</port></device></settings>"));
        const QStringList lines = check.report().split(QLatin1Char('\n'));
        for (const QString &expected : {QStringLiteral("hotplug mode:  off (default)"),
                                        QStringLiteral("metrics:       http://[::1]:9100/metrics (line 8)"),
                                        QStringLiteral("serial device at line 2"),
                                        QStringLiteral("  id:              k (line 3)"),
                                        QStringLiteral("  protocol:        2 (line 4)"),
                                        QStringLiteral("  software's baud: 115200 (default; that side always runs at 115200)"),
                                        QStringLiteral("  register's port: %1 (line 6)").arg(m_dir.filePath(QStringLiteral("tty2"))),
                                        QStringLiteral("  register's baud: 115200 (default)"),
                                        QStringLiteral("USB device at line 9"),
                                        QStringLiteral("  id:   (empty) (default)"),
                                        QStringLiteral("  port: 000C (line 10)")})
            QVERIFY2(lines.contains(expected), qPrintable(expected + QStringLiteral(" is missing in:\n") + lines.join('\n')));
        // Devices come in file order.
        QVERIFY(lines.indexOf(QStringLiteral("serial device at line 2")) < lines.indexOf(QStringLiteral("USB device at line 9")));
        QCOMPARE(warnings(check.report()), QStringList {"line 9: device without <id>: its link has no name in the logs"});
    }

    // Each register's OFD way: the file's proxy, its own, or direct; the password is never shown.
    void proxiesAndNoPassword()
    {
        // The file is owner-only so that the warning about a world-readable password stays out.
        // Line layout: 2 file proxy, 3 device a using it, 4 device b, 5 b's "none" proxy (direct),
        // 6 device c, 7 c's http proxy without a port (warned, direct).
        const SettingsCheck check(write("<settings>\n<proxy><type>socks5</type><host>p.lan</host><port>1080</port>"
                                        "<user>pos</user><password>s3cr3t</password></proxy>\n"
                                        "<device><id>a</id><port>1-1</port></device>\n"
                                        "<device><id>b</id><port>1-2</port>\n<proxy><type>none</type></proxy></device>\n"
                                        "<device><id>c</id><port>1-3</port>\n<proxy><type>http</type><host>h</host></proxy></device>\n</settings>",
                                        QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        const QString report = check.report();
        const QStringList lines = report.split(QLatin1Char('\n'));
        for (const QString &expected : {QStringLiteral("OFD proxy:     socks5 proxy p.lan:1080, user pos (line 2)"),
                                        QStringLiteral("  OFD:  socks5 proxy p.lan:1080, user pos (as the file's: line 2)"),
                                        QStringLiteral("  OFD:  direct (line 5)"),
                                        QStringLiteral("  OFD:  direct (line 7)")})
            QVERIFY2(lines.contains(expected), qPrintable(expected + QStringLiteral(" is missing in:\n") + report));
        // The user name is shown, but the password must appear nowhere in the report.
        QVERIFY2(!report.contains(QStringLiteral("s3cr3t")), qPrintable(report));
        QCOMPARE(warnings(report), QStringList {"line 7: <proxy> without a type, host and port: connections go direct"});
    }

    // A file that is not there, or is there but cannot be read whole and at
    // once, is said with its reason, and the check does not wait for it.
    void unreadableFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << "missing" << "it does not exist";
        QTest::newRow("directory") << "directory" << "it is a directory";
        QTest::newRow("FIFO") << "fifo" << "it is not a regular file";
        QTest::newRow("larger than 1 MiB") << "large" << "it is larger than 1048576 bytes";
        if (::geteuid() != 0)  // root reads whatever the mode says
            QTest::newRow("no read permission") << "unreadable" << "Permission denied";
    }
    void unreadableFile()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        // Each kind gets its own path, so the rows do not disturb one another.
        const QString path = m_dir.filePath(kind + QStringLiteral(".xml"));
        if (kind == QLatin1String("directory")) {
            QVERIFY(QDir().mkpath(path));
        } else if (kind == QLatin1String("fifo")) {
            QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        } else if (kind == QLatin1String("large")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // "<settings>" plus MAX_FILE_BYTES spaces is ten bytes past the limit. The expected
            // reason gives that limit as 1048576.
            QVERIFY(file.write("<settings>" + QByteArray(Settings::MAX_FILE_BYTES, ' ')) > Settings::MAX_FILE_BYTES);
        } else if (kind == QLatin1String("unreadable")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Write-only for the owner: the file exists, but opening it for reading fails with the
            // system's "Permission denied".
            QVERIFY(file.setPermissions(QFileDevice::WriteOwner));
        }
        const SettingsCheck check(path);
        QCOMPARE(check.result(), SettingsCheck::Unreadable);
        QVERIFY2(check.report().startsWith(path + QStringLiteral(": cannot be read: ") + reason), qPrintable(check.report()));
    }

    // However many warnings a file earns, the check holds and prints a bounded number.
    void warningsBounded()
    {
        QByteArray xml = "<settings><hotplug>auto</hotplug>\n";
        for (int i = 0; i < SettingsDiagnostics::MAX_WARNINGS + 500; ++i)
            xml += "<x/>\n";
        const SettingsCheck check(write(xml + "</settings>"));
        QCOMPARE(check.result(), SettingsCheck::Warnings);
        const QStringList shown = warnings(check.report());
        // MAX_WARNINGS warnings are printed, plus one summary line for the rest: (MAX_WARNINGS +
        // 500) − MAX_WARNINGS = 500.
        QCOMPARE(shown.size(), SettingsDiagnostics::MAX_WARNINGS + 1);
        QCOMPARE(shown.first(), QStringLiteral("line 2: <x> is not read here (what it holds is still read)"));
        QCOMPARE(shown.last(), QStringLiteral("500 more warnings not shown"));
    }

    // A proxy password is worth a warning in a file that every user can read.
    void passwordReadableByEveryone_data()
    {
        QTest::addColumn<QByteArray>("proxy");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("warned");
        const QByteArray password = "<proxy><type>http</type><host>p</host><port>3128</port><user>u</user><password>pw</password></proxy>";
        // Only the others' read bit counts: 0640 (group only) gives no warning, while 0604 does.
        QTest::newRow("password, 0644") << password << 0644 << true;
        QTest::newRow("password, 0640") << password << 0640 << false;
        QTest::newRow("device's own password, 0604") << QByteArray() << 0604 << true;
        QTest::newRow("no password, 0644") << QByteArray("<proxy><type>http</type><host>p</host><port>3128</port></proxy>") << 0644 << false;
    }
    void passwordReadableByEveryone()
    {
        QFETCH(QByteArray, proxy);
        QFETCH(int, mode);
        QFETCH(bool, warned);
        // An empty proxy column gives the device its own password-bearing proxy in place of a
        // file-level one.
        const QByteArray own = proxy.isEmpty() ? "<proxy><type>socks5</type><host>s</host><port>1080</port><password>pw</password></proxy>" : "";
        const QString path = write("<settings>" + proxy + "<device><id>u</id><port>1-1</port>" + own + "</device></settings>");
        // chmod after writing sets the exact mode, whatever the umask was.
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
        const SettingsCheck check(path);
        const QString warning = QStringLiteral("the file holds a proxy password and every user can read it: chmod o-r it "
                                               "(the package installs it 0640 root:pobrid)");
        QCOMPARE(warnings(check.report()).contains(warning), warned);
    }

    // Text from the file reaches the terminal escaped: it can neither add a
    // line (a forged warning) nor send control sequences.
    void fileTextEscaped()
    {
        // &#10;, &#9; and &#13; are XML character references for newline, tab and carriage return.
        // The reader turns them into real control characters, and the report must show them as \n,
        // \t and \r on a single line.
        const SettingsCheck check(write("<settings>\n<device><id>a&#10;warning: forged&#9;x</id><port>1-1&#13;</port></device></settings>"));
        const QString report = check.report();
        QVERIFY2(report.contains(QStringLiteral("  id:   a\\nwarning: forged\\tx (line 2)\n")), qPrintable(report));
        QVERIFY2(report.contains(QStringLiteral("  port: 1-1\\r (line 2)\n")), qPrintable(report));
        // "warning: forged" stays inside the escaped id line, so warnings() finds no warning line
        // at all.
        QCOMPARE(warnings(report), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestSettingsCheck)
#include "tst_settingscheck.moc"
