// pobridctl status as a person reads it: one block per link, ages counted from the service's clock.
#include "statustext.h"

#include <QJsonDocument>
#include <QTest>
#include <ctime>

namespace {

// The service's answer, as JSON text.
const char STATUS_JSON[] =
    "{\"now\": \"2026-12-12T10:02:00.000Z\",\n"
    "            \"service\": {\"version\": \"4782\", \"pid\": 42, \"uptimeSeconds\": 7320, \"settingsFile\": \"/etc/KORVEL/Pob/settings.xml\",\n"
    "                        \"logsDir\": \"/var/log/Pob\\u001b[2J\", \"hotplug\": false,\n"
    "                        \"metrics\": \"http://127.0.0.1:9464/metrics\"},\n"
    "            \"links\": [{\"name\": \"kassa1\", \"attachment\": {\"kind\": \"usb\", \"port\": \"1-1.4\"},\n"
    "                       \"line\": {\"state\": \"open\", \"since\": \"2026-12-12T10:01:57.000Z\", \"bytesFromRegister\": 900, \"bytesToRegister\": 700,\n"
    "                                \"lastError\": \"Not found device 1-1.4\", \"lastErrorAt\": \"2026-12-12T09:59:00.000Z\"},\n"
    "                       \"link\": {\"state\": \"running\", \"since\": \"2026-12-12T10:01:58.000Z\", \"version\": 2},\n"
    "                       \"channels\": [{\"channel\": 0, \"state\": \"connected\", \"host\": \"ofd.example\", \"port\": 21101,\n"
    "                                     \"via\": \"http proxy proxy.shop.lan:3128\",\n"
    "                                     \"since\": \"2026-12-12T10:01:57.000Z\", \"bytesToServer\": 520, \"bytesFromServer\": 300,\n"
    "                                     \"dataRecordsToServer\": 3, \"dataRecordsFromServer\": 1, \"connections\": 1, \"connectionsLost\": 0,\n"
    "                                     \"connectionFailures\": 2, \"bytesDropped\": 12,\n"
    "                                     \"lastError\": \"connect to 10.0.0.1:21101 failed: Connection refused\",\n"
    "                                     \"lastErrorAt\": \"2026-12-12T10:00:00.000Z\",\n"
    "                                     \"lastDataToServerAt\": \"2026-12-12T10:00:00.000Z\", \"lastDataFromServerAt\": null},\n"
    "                                    {\"channel\": 1, \"state\": \"idle\", \"host\": \"\", \"port\": 0, \"via\": \"direct\", \"since\": null,\n"
    "                                     \"connections\": 0, \"connectionFailures\": 0}],\n"
    "                       \"traceRecords\": 4},\n"
    "                      {\"name\": \"kassa3\\r\", \"attachment\": {\"kind\": \"serial\", \"appPort\": \"/dev/tnt0\", \"devPort\": \"/dev/ttyS0\\n\", \"protocol\": 2},\n"
    "                       \"line\": {\"state\": \"given up\", \"since\": \"2026-12-12T09:02:00.000Z\", \"bytesFromRegister\": 0, \"bytesToRegister\": 0},\n"
    "                       \"link\": {\"state\": \"paused\", \"since\": \"2026-12-12T09:02:00.000Z\", \"version\": 1},\n"
    "                       \"channels\": [{\"channel\": 0, \"state\": \"lost\", \"host\": \"ofd\\u0007.example\", \"port\": 7, \"via\": \"direct\",\n"
    "                                     \"since\": \"2026-12-12T09:01:00.000Z\", \"connections\": 3, \"connectionsLost\": 2, \"connectionFailures\": 0,\n"
    "                                     \"lastError\": \"connection lost: reset\\nby peer\", \"lastErrorAt\": \"2026-12-12T09:01:00.000Z\"}],\n"
    "                       \"traceRecords\": 0}]}";

} // namespace

// Each slot checks the human-readable text against fixed input, so the expected strings must match
// character for character.
class TestStatusText : public QObject
{
    Q_OBJECT
private slots:
    // Times are shown in the local zone: a fixed one here, east of UTC.
    void initTestCase()
    {
        // In the POSIX form the sign is inverted, so "MSK-3" is three hours ahead of UTC. As a
        // result, 10:01:57Z is printed as 13:01:57 MSK.
        qputenv("TZ", "MSK-3");
        // tzset makes the C library read TZ again now; without it, local times could still follow
        // the zone in force before.
        tzset();
    }

    void durations_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        // Below a minute, the duration is shown in whole seconds.
        QTest::newRow("seconds") << qint64(59) << "59 s";
        // 125 s is 2 min 5 s; once the value reaches minutes, the seconds are dropped.
        QTest::newRow("minutes") << qint64(125) << "2 min";
        // 11107 s keeps its two largest units, hours and minutes, and the 7 s are dropped.
        QTest::newRow("hours") << qint64(3 * 3600 + 5 * 60 + 7) << "3 h 5 min";
        // 183600 s is 2 d 3 h, again keeping only the two largest units.
        QTest::newRow("days") << qint64(2 * 86400 + 3 * 3600) << "2 d 3 h";
    }
    void durations()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(durationText(seconds), text);
    }

    // Control characters from the service are escaped, not passed to the terminal. The escape
    // character in logsDir becomes \e, the carriage return in kassa3's name becomes \r, the
    // newlines in its port and error become \n, and the bell in the host becomes \x07.
    void oneBlockPerLink()
    {
        // The parse is checked first, so a broken literal fails here and not as a puzzling text
        // mismatch.
        const QJsonDocument doc = QJsonDocument::fromJson(STATUS_JSON);
        QVERIFY(doc.isObject());
        // Ages count from the document's "now", 10:02:00Z, and not from the machine's clock. The
        // line opened at 10:01:57 is "3 s ago", the error at 09:59 is "3 min ago", and uptime 7320
        // s is "2 h 2 min". Counters missing from kassa3's channel print as 0, a null time prints
        // as "never", and channel 1, whose since is null, prints only its state. "1 DATA record"
        // and "1 connection" take the singular, and every other count takes the plural.
        QCOMPARE(statusText(doc.object()), QStringLiteral(
            "pobrid 4782, pid 42, up 2 h 2 min\n"
            "settings file: /etc/KORVEL/Pob/settings.xml\n"
            "log directory: /var/log/Pob\\e[2J\n"
            "hotplug mode:  off\n"
            "metrics:       http://127.0.0.1:9464/metrics\n"
            "\n"
            "link kassa1: USB 1-1.4\n"
            "  line:      open since Sat 2026-12-12 13:01:57 MSK (3 s ago); 900 bytes from the register, 700 to it\n"
            "             last error at Sat 2026-12-12 12:59:00 MSK (3 min ago): Not found device 1-1.4\n"
            "  link:      running (register's version 2) since Sat 2026-12-12 13:01:58 MSK (2 s ago)\n"
            "  channel 0: connected to ofd.example:21101 via http proxy proxy.shop.lan:3128 since Sat 2026-12-12 13:01:57 MSK (3 s ago)\n"
            "             520 bytes sent in 3 DATA records, 300 bytes received in 1 DATA record; 12 bytes dropped\n"
            "             1 connection made, 0 lost, 2 failed attempts; last DATA sent 2 min ago, received never\n"
            "             last error at Sat 2026-12-12 13:00:00 MSK (2 min ago): connect to 10.0.0.1:21101 failed: Connection refused\n"
            "  channel 1: idle\n"
            "  trace records written to Debug.log: 4\n"
            "\n"
            "link kassa3\\r: serial, software's port /dev/tnt0, register's port /dev/ttyS0\\n, protocol 2\n"
            "  line:      given up since Sat 2026-12-12 12:02:00 MSK (1 h 0 min ago); 0 bytes from the register, 0 to it\n"
            "  link:      paused since Sat 2026-12-12 12:02:00 MSK (1 h 0 min ago)\n"
            "  channel 0: lost (ofd\\x07.example:7 directly) since Sat 2026-12-12 12:01:00 MSK (1 h 1 min ago)\n"
            "             0 bytes sent in 0 DATA records, 0 bytes received in 0 DATA records; 0 bytes dropped\n"
            "             3 connections made, 2 lost, 0 failed attempts; last DATA sent never, received never\n"
            "             last error at Sat 2026-12-12 12:01:00 MSK (1 h 1 min ago): connection lost: reset\\nby peer\n"
            "  trace records written to Debug.log: 0\n"));
    }
};

QTEST_GUILESS_MAIN(TestStatusText)
#include "tst_statustext.moc"
