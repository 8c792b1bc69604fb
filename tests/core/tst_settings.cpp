// settings.xml: the element tree, tolerant reading, the settings and log directory searches.
#include "settings.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

class TestSettings : public QObject
{
    Q_OBJECT

private:
    // Always creates app/, home/ and root/ under the tree. Then each entry becomes a directory if
    // it ends in "/", or otherwise an empty file with its parent directories. For example,
    // "root/var/log" creates a file named log, so nothing can later be made beneath it. The
    // returned roots are, in order, the app, home and system root.
    static SearchRoots makeTree(const QTemporaryDir &tree, const QStringList &present)
    {
        for (const char *dir : {"app", "home", "root"})
            QDir().mkpath(tree.filePath(dir));
        for (const QString &entry : present) {
            if (entry.endsWith('/')) {
                QDir().mkpath(tree.filePath(entry));
            } else {
                QDir().mkpath(QFileInfo(tree.filePath(entry)).path());
                QFile file(tree.filePath(entry));
                // Opening for writing creates the empty file; it is closed when `file` goes out of
                // scope.
                file.open(QIODevice::WriteOnly);
            }
        }
        return {tree.filePath("app"), tree.filePath("home"), tree.filePath("root")};
    }

    // Root may write anywhere, so the writability checks run as nobody, in a
    // tree that nobody may enter and change.
    class Unprivileged
    {
    public:
        // Changes nothing unless the process runs as root (effective uid 0).
        explicit Unprivileged(const QTemporaryDir &tree)
        {
            if (::geteuid() != 0)
                return;
            QDirIterator it(tree.path(), QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            ::chmod(QFile::encodeName(tree.path()).constData(), 0777);
            while (it.hasNext()) {
                const QString dir = it.next();
                if (QFileInfo(dir).permission(QFile::WriteOwner))
                    ::chmod(QFile::encodeName(dir).constData(), 0777);
            }
            // The group is dropped first, while the uid is still root. The uid is switched only if
            // the group switch worked. Both saved ids stay 0, which is what allows the destructor
            // to switch back.
            m_gid = ::setresgid(NOBODY, NOBODY, 0) == 0;
            m_uid = m_gid && ::setresuid(NOBODY, NOBODY, 0) == 0;
        }
        ~Unprivileged()
        {
            // The uid is restored before the gid, because setting the gid back needs root again.
            // If either fails, the whole run stops.
            if ((m_uid && ::setresuid(0, 0, 0) != 0) || (m_gid && ::setresgid(0, 0, 0) != 0))
                qFatal("cannot return to root");
        }
        // True when not running as root, or when the switch to nobody took effect.
        bool ok() const { return ::geteuid() != 0 || m_uid; }

    private:
        static constexpr uid_t NOBODY = 65534;
        bool m_gid = false;
        bool m_uid = false;
    };

    // Wraps the bytes in a read-only QBuffer; a null diagnostics pointer asks the parser for no
    // diagnostics.
    static Settings parse(const QByteArray &xml, SettingsDiagnostics *diagnostics = nullptr)
    {
        QBuffer buffer;
        buffer.setData(xml);
        buffer.open(QIODevice::ReadOnly);
        return Settings::parse(buffer, diagnostics);
    }

    // Formats each warning as "line: text", the form that the expected lists in
    // diagnosticsWarnings_data use.
    static QStringList warningLines(const SettingsDiagnostics &d)
    {
        QStringList lines;
        for (const SettingsDiagnostics::Warning &w : d.warnings)
            lines << QStringLiteral("%1: %2").arg(w.line).arg(w.text);
        return lines;
    }

private slots:
    void fullFile()
    {
        const Settings s = parse(R"(<?xml version="1.0"?>
<settings>
  <hotplug>auto</hotplug>
  <logs><dir>/tmp/a</dir></logs>
  <device><id>1</id><port>1-1.4</port></device>
  <device type="sarn">
    <id>kassa</id><protocol>2</protocol>
    <app><port>/dev/ttyS1</port><baudrate>9600</baudrate></app>
    <dev><port>/dev/ttyS2</port><baudrate>57600</baudrate></dev>
  </device>
  <device><id>2</id><port>c</port></device>
</settings>)");
        // A device without a type attribute counts as a Pob device, and type="sarn" counts as a
        // Sarn device. File order is kept within each list, so the device with port "c", which
        // comes after the sarn device, is pobDevices[1].
        QVERIFY(s.hotplug);
        QCOMPARE(s.logsDir, QStringLiteral("/tmp/a"));
        QCOMPARE(s.pobDevices.size(), 2);
        QCOMPARE(s.pobDevices[0].id, QStringLiteral("1"));
        QCOMPARE(s.pobDevices[0].port, QStringLiteral("1-1.4"));
        // A device read from the file is never marked hotplugged.
        QVERIFY(!s.pobDevices[0].hotplugged);
        QCOMPARE(s.pobDevices[1].port, QStringLiteral("c"));
        QCOMPARE(s.sarnDevices.size(), 1);
        const SarnSettings &d = s.sarnDevices[0];
        QCOMPARE(d.id, QStringLiteral("kassa"));
        QCOMPARE(int(d.protocol), 2);
        QCOMPARE(d.appPortName, QStringLiteral("/dev/ttyS1"));
        QCOMPARE(d.appBaudRate, 9600);
        QCOMPARE(d.devPortName, QStringLiteral("/dev/ttyS2"));
        QCOMPARE(d.devBaudRate, 57600);
    }

    void hotplugText_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<bool>("hotplug");
        // Only the exact text "auto" turns hotplug on: no trimming and no case folding. The last
        // element wins, and it may sit at any depth except inside a device.
        QTest::newRow("auto") << QByteArray("<s><hotplug>auto</hotplug></s>") << true;
        QTest::newRow("spaces") << QByteArray("<s><hotplug> auto </hotplug></s>") << false;
        QTest::newRow("upper case") << QByteArray("<s><hotplug>AUTO</hotplug></s>") << false;
        QTest::newRow("empty") << QByteArray("<s><hotplug/></s>") << false;
        QTest::newRow("last wins") << QByteArray("<s><hotplug>auto</hotplug><hotplug>no</hotplug></s>") << false;
        QTest::newRow("nested anywhere") << QByteArray("<s><x><y><hotplug>auto</hotplug></y></x></s>") << true;
        QTest::newRow("inside device ignored") << QByteArray("<s><device><hotplug>auto</hotplug></device></s>") << false;
    }
    void hotplugText()
    {
        QFETCH(QByteArray, xml);
        QFETCH(bool, hotplug);
        QCOMPARE(parse(xml).hotplug, hotplug);
    }

    void sarnFields_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("protocol");
        QTest::addColumn<int>("appBaud");
        QTest::addColumn<int>("devBaud");
        // Both baud rates default to 115200, and only protocol 2 or 3 is taken. A baud rate must
        // fit a signed 32-bit int: 2147483647 is kept, 2147483648 falls back. The value 4294967298
        // (2 + 2^32) must not wrap round to 2. Zero is a number and is kept.
        QTest::newRow("defaults") << QByteArray("") << int(DEFAULT_SARN_PROTOCOL) << 115200 << 115200;
        QTest::newRow("protocol 3") << QByteArray("<protocol>3</protocol>") << 3 << 115200 << 115200;
        QTest::newRow("protocol 4 ignored") << QByteArray("<protocol>4</protocol>") << int(DEFAULT_SARN_PROTOCOL) << 115200 << 115200;
        QTest::newRow("protocol text ignored") << QByteArray("<protocol>two</protocol>") << int(DEFAULT_SARN_PROTOCOL) << 115200 << 115200;
        QTest::newRow("bad baudrate") << QByteArray("<app><baudrate>fast</baudrate></app>") << int(DEFAULT_SARN_PROTOCOL) << 115200 << 115200;
        QTest::newRow("largest baudrate") << QByteArray("<app><baudrate>2147483647</baudrate></app>") << int(DEFAULT_SARN_PROTOCOL) << 2147483647 << 115200;
        QTest::newRow("baudrate 2^31 does not fit") << QByteArray("<app><baudrate>2147483648</baudrate></app>") << int(DEFAULT_SARN_PROTOCOL) << 115200 << 115200;
        QTest::newRow("baudrate 2^32-1 does not fit") << QByteArray("<dev><baudrate>4294967295</baudrate></dev>") << int(DEFAULT_SARN_PROTOCOL) << 115200 << 115200;
        QTest::newRow("baudrate past 2^32") << QByteArray("<dev><baudrate>4294967296</baudrate></dev>") << int(DEFAULT_SARN_PROTOCOL) << 115200 << 115200;
        QTest::newRow("protocol 2 plus 2^32") << QByteArray("<protocol>4294967298</protocol>") << int(DEFAULT_SARN_PROTOCOL) << 115200 << 115200;
        QTest::newRow("zero baudrate") << QByteArray("<dev><baudrate>0</baudrate></dev>") << int(DEFAULT_SARN_PROTOCOL) << 115200 << 0;
        QTest::newRow("last child wins") << QByteArray("<protocol>2</protocol><protocol>3</protocol>") << 3 << 115200 << 115200;
    }
    void sarnFields()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, protocol);
        QFETCH(int, appBaud);
        QFETCH(int, devBaud);
        const Settings s = parse("<settings><device type=\"sarn\">" + body + "</device></settings>");
        QCOMPARE(s.sarnDevices.size(), 1);
        QCOMPARE(int(s.sarnDevices[0].protocol), protocol);
        QCOMPARE(s.sarnDevices[0].appBaudRate, appBaud);
        QCOMPARE(s.sarnDevices[0].devBaudRate, devBaud);
    }

    void deviceKinds()
    {
        // The type attribute is compared case-sensitively, so "SARN" reads as a Pob device.
        // Devices are read at any depth.
        const Settings s = parse(R"(<settings><a><b><device type="SARN"><id>x</id></device></b></a>
            <device type="sarn"><id>y</id></device></settings>)");
        QCOMPARE(s.pobDevices.size(), 1);
        QCOMPARE(s.pobDevices[0].id, QStringLiteral("x"));
        QCOMPARE(s.sarnDevices.size(), 1);
        QCOMPARE(s.sarnDevices[0].id, QStringLiteral("y"));
    }

    void logsElements_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QString>("dir");
        // A later <logs> replaces the whole earlier one. An empty <dir> or a missing one leaves
        // logsDir empty rather than keeping "/a".
        QTest::newRow("second logs wins") << QByteArray("<s><logs><dir>/a</dir></logs><logs><dir>/b</dir></logs></s>") << "/b";
        QTest::newRow("last dir wins") << QByteArray("<s><logs><dir>/a</dir><dir>/c</dir></logs></s>") << "/c";
        QTest::newRow("empty dir") << QByteArray("<s><logs><dir>/a</dir></logs><logs><dir></dir></logs></s>") << "";
        QTest::newRow("no dir") << QByteArray("<s><logs><dir>/a</dir></logs><logs/></s>") << "";
    }
    void logsElements()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QString, dir);
        QCOMPARE(parse(xml).logsDir, dir);
    }

    // The proxy a register's connections use: its own <proxy>, else the
    // global one; only a complete one (type, host, port) counts.
    void proxyElements_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QString>("global");
        QTest::addColumn<QString>("pob");   // what the first Pob device uses
        QTest::addColumn<QString>("sarn");  // what the first Sarn device uses
        // Every row but four adds one Pob device and one Sarn device, so the device proxy can be
        // checked next to the global one.
        const QByteArray devices = "<device><id>p</id></device><device type=\"sarn\"><id>s</id></device>";
        const QByteArray http = "<proxy><type>http</type><host>proxy.shop.lan</host><port>3128</port></proxy>";
        QTest::newRow("none") << devices << "direct" << "direct" << "direct";
        QTest::newRow("global http") << http + devices << "http proxy proxy.shop.lan:3128" << "http proxy proxy.shop.lan:3128"
                                     << "http proxy proxy.shop.lan:3128";
        QTest::newRow("global socks5 at any depth")
            << QByteArray("<a><proxy><type>socks5</type><host>::1</host><port>1080</port></proxy></a>") + devices << "socks5 proxy [::1]:1080"
            << "socks5 proxy [::1]:1080" << "socks5 proxy [::1]:1080";
        // The second <proxy> replaces the first one whole. Because it has no host, the result is
        // direct, not the earlier http proxy.
        QTest::newRow("last proxy wins whole") << http + "<proxy><type>socks5</type><port>1080</port></proxy>" + devices << "direct" << "direct"
                                               << "direct";
        QTest::newRow("type in capitals") << QByteArray("<proxy><type>HTTP</type><host>h</host><port>3128</port></proxy>") << "direct" << "direct"
                                          << "direct";
        QTest::newRow("no host") << QByteArray("<proxy><type>http</type><port>3128</port></proxy>") << "direct" << "direct" << "direct";
        QTest::newRow("port 0") << QByteArray("<proxy><type>http</type><host>h</host><port>0</port></proxy>") << "direct" << "direct" << "direct";
        QTest::newRow("port too big") << QByteArray("<proxy><type>http</type><host>h</host><port>65536</port></proxy>") << "direct" << "direct"
                                      << "direct";
        // An unreadable port inside the same <proxy> leaves the earlier 3128 in place.
        QTest::newRow("unreadable port keeps the earlier one")
            << QByteArray("<proxy><type>http</type><host>h</host><port>3128</port><port>x</port></proxy>") << "http proxy h:3128"
            << "http proxy h:3128" << "http proxy h:3128";
        // A device's type "none" makes it go direct even when a global proxy is set, and even with
        // a host and port given.
        QTest::newRow("devices going direct")
            << http + "<device><id>p</id><proxy><type>none</type></proxy></device>"
                      "<device type=\"sarn\"><id>s</id><proxy><type>none</type><host>x</host><port>1</port></proxy></device>"
            << "http proxy proxy.shop.lan:3128" << "direct" << "direct";
        QTest::newRow("devices with their own")
            << http + "<device><id>p</id><proxy><type>socks5</type><host>a</host><port>1</port></proxy></device>"
                      "<device type=\"sarn\"><id>s</id><proxy><type>http</type><host>b</host><port>2</port></proxy></device>"
            << "http proxy proxy.shop.lan:3128" << "socks5 proxy a:1" << "http proxy b:2";
        // An incomplete device proxy also goes direct instead of falling back to the global one.
        QTest::newRow("device's incomplete one goes direct")
            << http + "<device><id>p</id><proxy><port>3129</port></proxy></device>" << "http proxy proxy.shop.lan:3128" << "direct" << "direct";
    }
    void proxyElements()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QString, global);
        QFETCH(QString, pob);
        QFETCH(QString, sarn);
        const Settings s = parse("<settings>" + xml + "</settings>");
        QCOMPARE(s.proxy.describe(), global);
        // Some rows have no devices, so the lists are checked before indexing.
        if (!s.pobDevices.isEmpty())
            QCOMPARE(s.proxyFor(s.pobDevices[0].proxy).describe(), pob);
        if (!s.sarnDevices.isEmpty())
            QCOMPARE(s.proxyFor(s.sarnDevices[0].proxy).describe(), sarn);
    }

    void proxyCredentials()
    {
        const Settings s = parse(R"(<settings><proxy><type>socks5</type><host>h</host><port>1080</port>
            <user>pos</user><password> sec ret </password></proxy></settings>)");
        QCOMPARE(s.proxy.user, QStringLiteral("pos"));
        // The password is kept exactly, spaces included, and describe() never includes it.
        QCOMPARE(s.proxy.password, QStringLiteral(" sec ret "));
        QVERIFY(!s.proxy.describe().contains(QStringLiteral("sec")));
    }

    // The example shipped with the service (the packaged /etc file) turns hotplug on and
    // starts no register of its own; the device examples in its comments read as described.
    void shippedExample()
    {
        // The path comes from a build-time macro naming the shipped example.
        QFile file(QStringLiteral(POBRID_EXAMPLE_SETTINGS));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        const Settings s = parse(text);
        QVERIFY(s.hotplug);
        QCOMPARE(s.logsDir, QStringLiteral("/var/log/Pob"));
        QVERIFY(s.pobDevices.isEmpty());
        QVERIFY(s.sarnDevices.isEmpty());

        QByteArray examples;
        // Collects every "<device ... </device>" block found in the raw text, including those
        // inside XML comments, which the parser itself skips. The offset end + 9 takes in the nine
        // characters of "</device>".
        for (qsizetype from = text.indexOf("<device"); from >= 0; from = text.indexOf("<device", from + 1)) {
            const qsizetype end = text.indexOf("</device>", from);
            QVERIFY(end > from);
            examples += text.mid(from, end + 9 - from);
        }
        // The collected blocks are parsed on their own inside <settings>, as if they were not
        // commented out.
        const Settings e = parse("<settings>" + examples + "</settings>");
        QCOMPARE(e.pobDevices.size(), 2);
        QCOMPARE(e.pobDevices[0].port, QStringLiteral("1-1.4"));
        QCOMPARE(e.pobDevices[1].port, QStringLiteral("000C"));
        QCOMPARE(e.sarnDevices.size(), 1);
        QCOMPARE(int(e.sarnDevices[0].protocol), 3);
        QCOMPARE(e.sarnDevices[0].appPortName, QStringLiteral("/dev/tnt0"));
        QCOMPARE(e.sarnDevices[0].devPortName, QStringLiteral("/dev/ttyS0"));
    }

    // What a check is told about each mistake: the line, and what the service does instead.
    void diagnosticsWarnings_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QStringList>("warnings");
        QTest::newRow("clean") << QByteArray("<settings>\n<hotplug>off</hotplug>\n<device><id>a</id><port>1-1</port></device>\n"
                                             "<metrics><listen>9464</listen></metrics>\n</settings>")
                               << QStringList();
        QTest::newRow("misspelt child") << QByteArray("<settings>\n<device type=\"sarn\">\n<protocl>2</protocl>\n</device>\n</settings>")
                                        << QStringList {"3: <protocl> is not read in a serial device"};
        QTest::newRow("hotplug inside a device") << QByteArray("<settings>\n<device>\n<hotplug>auto</hotplug></device></settings>")
                                                 << QStringList {"3: <hotplug> is not read in a device"};
        QTest::newRow("protocol 4") << QByteArray("<settings>\n<device type=\"sarn\"><protocol>4</protocol></device></settings>")
                                    << QStringList {"2: <protocol> \"4\" is neither 2 nor 3: protocol 3 is used"};
        QTest::newRow("baud rate not a number") << QByteArray("<settings><device type=\"sarn\">\n<dev>\n<baudrate>fast</baudrate></dev></device></settings>")
                                                << QStringList {"3: <baudrate> \"fast\" is not read as a number: 115200 is used"};
        QTest::newRow("type in other case") << QByteArray("<settings>\n\n<device type=\"Sarn\"><app><port>/dev/x</port></app></device></settings>")
                                            << QStringList {"3: device type \"Sarn\" is not \"sarn\": read as a USB device",
                                                            "3: <app> is not read in a USB device (a serial one needs type=\"sarn\")"};
        QTest::newRow("hotplug almost auto") << QByteArray("<settings>\n<hotplug> Auto</hotplug></settings>")
                                             << QStringList {"2: <hotplug> \" Auto\" is not \"auto\" exactly: hotplug mode stays off"};
        // A repeated child is reported at the later line and names the line it replaces.
        QTest::newRow("child given twice") << QByteArray("<settings><device>\n<id>a</id>\n<id>b</id></device></settings>")
                                           << QStringList {"3: <id> given again; this one replaces line 2"};
        QTest::newRow("unknown top-level element") << QByteArray("<settings>\n<log><dir>/x</dir></log></settings>")
                                                   << QStringList {"2: <log> is not read here (what it holds is still read)",
                                                                   "2: <dir> is not read here (what it holds is still read)"};
        QTest::newRow("logs without dir") << QByteArray("<settings>\n<logs><dri>/x</dri></logs></settings>")
                                          << QStringList {"2: <dri> is not read in <logs>",
                                                          "2: <logs> without a <dir> text: the default log directory is used"};
        // Reading stops at the mismatched tag; device "a", read before it, is still kept.
        QTest::newRow("xml error") << QByteArray("<settings>\n<device><id>a</id></device>\n<device><id>b</i></device></settings>")
                                   << QStringList {"3: XML error (Opening and ending tag mismatch.): only what came before it is used"};
    }
    void diagnosticsWarnings()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QStringList, warnings);
        SettingsDiagnostics diagnostics;
        const Settings checked = parse(xml, &diagnostics);
        QCOMPARE(warningLines(diagnostics), warnings);
        // Asking for diagnostics changes nothing the service reads.
        const Settings plain = parse(xml);
        QCOMPARE(checked.pobDevices.size(), plain.pobDevices.size());
        QCOMPARE(checked.sarnDevices.size(), plain.sarnDevices.size());
        QCOMPARE(checked.hotplug, plain.hotplug);
        QCOMPARE(checked.logsDir, plain.logsDir);
    }

    // Each value knows the line it came from; a value without one is a default.
    void diagnosticsOrigins()
    {
        SettingsDiagnostics d;
        const Settings s = parse("<settings>\n<device type=\"sarn\">\n<id>k</id>\n<app><port>/a</port></app>\n"
                                 "<dev><port>/d</port>\n<baudrate>9600</baudrate></dev>\n</device>\n"
                                 "<device><port>1-2</port></device>\n<metrics/>\n</settings>",
                                 &d);
        QCOMPARE(d.sarnDevices.size(), 1);
        // Each field maps to the line it came from. The app baud rate, never given, has no entry
        // because it keeps its default.
        const SettingsDiagnostics::Origins expected {{"device", 2}, {"id", 3}, {"appPort", 4}, {"devPort", 5}, {"devBaudRate", 6}};
        QCOMPARE(d.sarnDevices[0], expected);
        QCOMPARE(d.pobDevices.size(), 1);
        QCOMPARE(d.pobDevices[0], (SettingsDiagnostics::Origins {{"device", 8}, {"port", 8}}));
        QCOMPARE(d.global, (SettingsDiagnostics::Origins {{"metrics", 9}}));
        // An empty <metrics/> turns metrics on and leaves the listen text empty, so parseListen's
        // defaults apply.
        QVERIFY(s.metrics);
        QVERIFY(s.metricsListen.isEmpty());
        QVERIFY(d.warnings.isEmpty());
        QVERIFY(!d.xmlError);
    }

    void truncatedFileKeepsWhatWasRead()
    {
        // The file ends inside a tag, but the second device and its port, read before the cut, are
        // kept.
        const Settings s = parse("<settings><device><id>1</id></device><device><id>2</id><port>1-1</port><po");
        QCOMPARE(s.pobDevices.size(), 2);
        QCOMPARE(s.pobDevices[1].id, QStringLiteral("2"));
        QCOMPARE(s.pobDevices[1].port, QStringLiteral("1-1"));
        const Settings broken = parse("<settings><device><id>1</id></device><<<garbage");
        QCOMPARE(broken.pobDevices.size(), 1);
        // Binary input yields no devices.
        QVERIFY(parse(QByteArray("\x00\xff\x01 binary", 10)).pobDevices.isEmpty());
    }

    // present: what exists under a private tree of app/, home/ and root/
    // (a trailing "/" makes a directory, else a file); expected: the result, relative to the tree.
    void settingsSearch_data()
    {
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QString>("expected");
        const QString home = "home/.korvel/Pob/";
        const QString etc = "root/etc/KORVEL/Pob/";
        // Home is preferred over /etc, and when neither exists the settings file is looked for in
        // the system root itself.
        QTest::newRow("home before /etc") << QStringList{home, etc} << "home/.korvel/Pob/settings.xml";
        QTest::newRow("/etc without home") << QStringList{etc} << "root/etc/KORVEL/Pob/settings.xml";
        QTest::newRow("neither: the root directory") << QStringList() << "root/settings.xml";
        // A marker named USE_LOCAL_CONFIGS.txt, or a directory named USE_LOCAL_CONFIGS, in the app
        // directory puts the settings beside the executable. The name is case-sensitive, so a
        // lower-case one is ignored.
        QTest::newRow("marker file beats both") << QStringList{home, etc, "app/USE_LOCAL_CONFIGS.txt"} << "app/settings.xml";
        QTest::newRow("marker directory") << QStringList{etc, "app/USE_LOCAL_CONFIGS/"} << "app/settings.xml";
        QTest::newRow("other marker spelling ignored") << QStringList{etc, "app/use_local_configs"} << "root/etc/KORVEL/Pob/settings.xml";
    }
    void settingsSearch()
    {
        QFETCH(QStringList, present);
        QFETCH(QString, expected);
        QTemporaryDir tree;
        const SearchRoots roots = makeTree(tree, present);
        QCOMPARE(settingsFileFor(roots), tree.filePath(expected));
    }

    void settingsInTheRealRootDirectory()
    {
        // The search would find a real /etc/KORVEL/Pob, so the check is skipped on such a machine.
        if (QFileInfo::exists("/etc/KORVEL/Pob"))
            QSKIP("this machine has /etc/KORVEL/Pob");
        QTemporaryDir tree;
        SearchRoots roots = makeTree(tree, {});
        roots.systemRoot = "/";
        // A system root of "/" gives "/settings.xml", with no doubled slash.
        QCOMPARE(settingsFileFor(roots), QStringLiteral("/settings.xml"));
    }

    void logSearch_data()
    {
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<bool>("readOnlyVarLog");
        QTest::addColumn<QString>("expected");
        // /var/log/Pob is made when it is missing.
        QTest::newRow("/var/log/Pob first, made") << QStringList() << false << "root/var/log/Pob";
        // A file at root/var/log stops /var/log/Pob from being made, so the home directory is
        // used.
        QTest::newRow("/var/log/Pob cannot be made") << QStringList{"root/var/log"} << false << "home/.korvel/Pob/logs";
        // The directory exists but has no write bit (set below), so the home directory is used.
        QTest::newRow("/var/log/Pob not writable") << QStringList{"root/var/log/Pob/"} << true << "home/.korvel/Pob/logs";
        // Files at root/var and home/.korvel block both directories, so the result is the logs
        // directory beside the executable.
        QTest::newRow("neither: beside the executable") << QStringList{"root/var", "home/.korvel"} << false << "app/logs";
    }
    void logSearch()
    {
        QFETCH(QStringList, present);
        QFETCH(bool, readOnlyVarLog);
        QFETCH(QString, expected);
        QTemporaryDir tree;
        const SearchRoots roots = makeTree(tree, present);
        if (readOnlyVarLog)
            QVERIFY(QFile::setPermissions(tree.filePath("root/var/log/Pob"), QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
        QString found;
        {
            // The scope ends before the comparisons, so the process is root again before the test
            // checks results and before the tree is deleted.
            const Unprivileged unprivileged(tree);
            QVERIFY(unprivileged.ok());
            found = defaultLogPathFor(roots);
        }
        QCOMPARE(found, tree.filePath(expected));
        // Found directories exist; the fallback beside the executable is left alone.
        QCOMPARE(QFileInfo(found).isDir(), expected != "app/logs");
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
