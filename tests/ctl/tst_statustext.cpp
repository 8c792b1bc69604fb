// pobridctl status as a person reads it: one block per link, ages counted from the service's clock.
#include "statustext.h"

#include <QJsonDocument>
#include <QTest>

class TestStatusText : public QObject
{
    Q_OBJECT
private slots:
    void durations_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("seconds") << qint64(59) << "59 s";
        QTest::newRow("minutes") << qint64(125) << "2 min";
        QTest::newRow("hours") << qint64(3 * 3600 + 5 * 60 + 7) << "3 h 5 min";
        QTest::newRow("days") << qint64(2 * 86400 + 3 * 3600) << "2 d 3 h";
    }
    void durations()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(durationText(seconds), text);
    }

    void oneBlockPerLink()
    {
        const QByteArray json = R"({"now": "2026-12-12T10:02:00.000Z",
            "service": {"version": "4782", "pid": 42, "uptimeSeconds": 7320, "settingsFile": "/etc/KORVEL/Pob/settings.xml",
                        "logsDir": "/var/log/Pob", "hotplug": false},
            "links": [{"name": "kassa1", "attachment": {"kind": "usb", "port": "1-1.4"},
                       "line": {"state": "open", "since": "2026-12-12T10:01:57.000Z", "bytesFromRegister": 900, "bytesToRegister": 700},
                       "link": {"state": "running", "since": "2026-12-12T10:01:58.000Z", "version": 2},
                       "channels": [{"channel": 0, "state": "connected", "host": "ofd.example", "port": 21101,
                                     "since": "2026-12-12T10:01:57.000Z", "bytesToServer": 520, "bytesFromServer": 300,
                                     "dataRecordsToServer": 3, "dataRecordsFromServer": 1, "connections": 1, "connectionFailures": 2,
                                     "lastError": "connect to 10.0.0.1:21101 failed: Connection refused",
                                     "lastErrorAt": "2026-12-12T10:00:00.000Z",
                                     "lastDataToServerAt": "2026-12-12T10:00:00.000Z", "lastDataFromServerAt": null},
                                    {"channel": 1, "state": "idle", "host": "", "port": 0, "since": null, "connections": 0,
                                     "connectionFailures": 0}],
                       "traceRecords": 4},
                      {"name": "kassa3", "attachment": {"kind": "serial", "appPort": "/dev/tnt0", "devPort": "/dev/ttyS0", "protocol": 2},
                       "line": {"state": "given up", "since": "2026-12-12T09:02:00.000Z", "bytesFromRegister": 0, "bytesToRegister": 0},
                       "link": {"state": "paused", "since": "2026-12-12T09:02:00.000Z", "version": 1},
                       "channels": [], "traceRecords": 0}]})";
        const QJsonDocument doc = QJsonDocument::fromJson(json);
        QVERIFY(doc.isObject());
        // Added here: moc reads a double slash inside the raw string above as a comment.
        QJsonObject status = doc.object();
        QJsonObject service = status.value(QStringLiteral("service")).toObject();
        service.insert(QStringLiteral("metrics"), QStringLiteral("http://127.0.0.1:9464/metrics"));
        status.insert(QStringLiteral("service"), service);
        QCOMPARE(statusText(status), QStringLiteral(
            "pobrid 4782, pid 42, up 2 h 2 min\n"
            "settings file: /etc/KORVEL/Pob/settings.xml\n"
            "log directory: /var/log/Pob\n"
            "hotplug mode:  off\n"
            "metrics:       http://127.0.0.1:9464/metrics\n"
            "\n"
            "link kassa1: USB 1-1.4\n"
            "  line:      open for 3 s; 900 bytes from the register, 700 to it\n"
            "  link:      running (register's version 2) for 2 s\n"
            "  channel 0: connected to ofd.example:21101 for 3 s\n"
            "             520 bytes sent in 3 DATA records, 300 bytes received in 1 DATA record\n"
            "             1 connection made, 2 failed attempts; last DATA sent 2 min ago, received never\n"
            "             last error 2 min ago: connect to 10.0.0.1:21101 failed: Connection refused\n"
            "  channel 1: idle\n"
            "  trace records written to Debug.log: 4\n"
            "\n"
            "link kassa3: serial, software's port /dev/tnt0, register's port /dev/ttyS0, protocol 2\n"
            "  line:      given up for 1 h 0 min; 0 bytes from the register, 0 to it\n"
            "  link:      paused for 1 h 0 min\n"
            "  trace records written to Debug.log: 0\n"));
    }
};

QTEST_GUILESS_MAIN(TestStatusText)
#include "tst_statustext.moc"
