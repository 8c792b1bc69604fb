// pobridctl status --check: the monitoring plugin's verdict, one line and its exit code, from the status document.
#include "statuscheck.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace {

// A link whose line is in that state since `since` (the document's "now" is 10:10:00).
QJsonObject link(const QString &name, const QString &state, const QString &since, const QJsonValue &lineError = QJsonValue(),
                 bool failedAttempt = false)
{
    // The line's lastError defaults to a null JSON value, read as no error. The retrying rows pass
    // a string instead, and the verdict repeats it in parentheses.
    QJsonObject line {{QStringLiteral("state"), state}, {QStringLiteral("since"), since}, {QStringLiteral("lastError"), lineError}};
    // Channel 0 holds the counters every row sums: 520 bytes to the server, 300 from it and 7
    // dropped. With failedAttempt set, its error contains a '|' that the verdict has to escape.
    QJsonObject channel0 {{QStringLiteral("channel"), 0}, {QStringLiteral("bytesToServer"), 520}, {QStringLiteral("bytesFromServer"), 300},
                          {QStringLiteral("bytesDropped"), 7}, {QStringLiteral("lastAttemptFailed"), failedAttempt},
                          {QStringLiteral("lastError"), failedAttempt ? QStringLiteral("connect to ofd|x:1 failed: refused") : QString()}};
    // Channel 1 has no bytesDropped, lastAttemptFailed or lastError, so the check must read
    // missing fields as zero or false. Its 1 and 2 bytes make each link total 521 sent and 302
    // received.
    QJsonObject channel1 {{QStringLiteral("channel"), 1}, {QStringLiteral("bytesToServer"), 1}, {QStringLiteral("bytesFromServer"), 2}};
    return {{QStringLiteral("name"), name}, {QStringLiteral("line"), line}, {QStringLiteral("channels"), QJsonArray {channel0, channel1}}};
}

} // namespace

class TestStatusCheck : public QObject
{
    Q_OBJECT
private slots:
    void verdict_data()
    {
        QTest::addColumn<QJsonArray>("links");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        // Minutes past 10:00 UTC. With "now" at 10:10, arg("08") gives a state 2 min old and
        // arg("05") one 5 min old.
        const QString at = QStringLiteral("2026-12-12T10:%1:00.000Z");
        // An empty link list is OK with exit 0. Every performance value still appears, in the
        // plugin form value;warn;crit;min, and byte counters carry the counter unit "c".
        QTest::newRow("no links") << QJsonArray() << 0 << "POBRID OK: no links | links=0;;;0 links_up=0;;;0 bytes_to_server=0c bytes_from_server=0c bytes_dropped=0c\n";
        // Two open links sum to 2 × 521 = 1042 bytes sent, 2 × 302 = 604 received and 2 × 7 = 14
        // dropped.
        QTest::newRow("relaying") << QJsonArray {link("a", "open", at.arg("01")), link("b", "open", at.arg("02"))} << 0
                                  << "POBRID OK: 2 of 2 links up | links=2;;;0 links_up=2;;;0 bytes_to_server=1042c bytes_from_server=604c bytes_dropped=14c\n";
        // The '|' in the channel's error is written as \x7c, because a bare one would begin the
        // performance data. An open line whose channel failed its last attempt still counts as up,
        // but it turns the verdict to WARNING.
        QTest::newRow("channel's last attempt failed")
            << QJsonArray {link("a", "open", at.arg("01"), QJsonValue(), true)} << 1
            << "POBRID WARNING: 1 of 1 links up; link a channel 0 failed to connect (connect to ofd\\x7cx:1 failed: refused)"
               " | links=1;;;0 links_up=1;;;0 bytes_to_server=521c bytes_from_server=302c bytes_dropped=7c\n";
        // The newline in the link's name is written as \n so the verdict stays one line. The open
        // link a adds no reason, and a line retrying for 2 min is only a warning.
        QTest::newRow("retrying briefly")
            << QJsonArray {link("a", "open", at.arg("01")), link("u\n1", "retrying", at.arg("08"), QStringLiteral("Not found device 1-9.9"))} << 1
            << "POBRID WARNING: 1 of 2 links up; link u\\n1 retrying for 2 min (Not found device 1-9.9)"
               " | links=2;;;0 links_up=1;;;0 bytes_to_server=1042c bytes_from_server=604c bytes_dropped=14c\n";
        // The same retrying state, held for 5 min, is critical.
        QTest::newRow("retrying for 5 min")
            << QJsonArray {link("u", "retrying", at.arg("05"), QStringLiteral("open /dev/ttyS0 failed: No such file or directory"))} << 2
            << "POBRID CRITICAL: 0 of 1 links up; link u retrying for 5 min (open /dev/ttyS0 failed: No such file or directory)"
               " | links=1;;;0 links_up=0;;;0 bytes_to_server=521c bytes_from_server=302c bytes_dropped=7c\n";
        // CRITICAL wins over the warning, and both reasons are kept, joined by "; " in link order.
        // A lost line is critical at once, here after only 1 min.
        QTest::newRow("lost outweighs a failed attempt")
            << QJsonArray {link("a", "open", at.arg("01"), QJsonValue(), true), link("b", "lost", at.arg("09"))} << 2
            << "POBRID CRITICAL: 1 of 2 links up; link a channel 0 failed to connect (connect to ofd\\x7cx:1 failed: refused); link b lost for 1 min"
               " | links=2;;;0 links_up=1;;;0 bytes_to_server=1042c bytes_from_server=604c bytes_dropped=14c\n";
        QTest::newRow("given up") << QJsonArray {link("1-1.4", "given up", at.arg("00"))} << 2
                                  << "POBRID CRITICAL: 0 of 1 links up; link 1-1.4 given up for 10 min"
                                     " | links=1;;;0 links_up=0;;;0 bytes_to_server=521c bytes_from_server=302c bytes_dropped=7c\n";
    }
    void verdict()
    {
        QFETCH(QJsonArray, links);
        QFETCH(int, code);
        QFETCH(QString, text);
        // The check reads only "now" and "links"; every age in the rows is counted from this
        // 10:10:00.
        const StatusCheck check(QJsonObject {{QStringLiteral("now"), QStringLiteral("2026-12-12T10:10:00.000Z")}, {QStringLiteral("links"), links}});
        QCOMPARE(check.text(), text);
        QCOMPARE(int(check.code()), code);
    }

    void noAnswer()
    {
        // With no service to ask, unknown builds the verdict from a reason alone, with exit code
        // 3.
        const StatusCheck check = StatusCheck::unknown(QStringLiteral("pobrid is not running"));
        QCOMPARE(int(check.code()), 3);
        QCOMPARE(check.text(), QStringLiteral("POBRID UNKNOWN: pobrid is not running\n"));
    }
};

QTEST_GUILESS_MAIN(TestStatusCheck)
#include "tst_statuscheck.moc"
