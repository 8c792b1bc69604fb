// The link status that `pobridctl status` and /metrics read: channel and line states, counters.
#include "statusboard.h"

#include <QJsonArray>
#include <QTest>

class TestStatusBoard : public QObject
{
    Q_OBJECT

private:
    static QJsonObject channel(const LinkStatus &status, int number)
    {
        // Builds a fresh toJson() snapshot on every call and takes entry number of its "channels"
        // array, so a value read after a later LinkStatus call reflects that call.
        return status.toJson().value(QStringLiteral("channels")).toArray().at(number).toObject();
    }

    // Plays one line of a script on channel 0: "connecting", "connected", "disconnected",
    // "closed", "paused", "to N" (DATA to the server), "from N" (DATA from it).
    static void play(LinkStatus &status, const QString &step)
    {
        // A "to" or "from" step must carry a number as its second word, because words[1] is read
        // without a check.
        const QStringList words = step.split(QLatin1Char(' '));
        const QString &what = words[0];
        if (what == QLatin1String("connecting"))
            status.channelConnecting(0, QStringLiteral("ofd.example"), 21101);
        else if (what == QLatin1String("connected"))
            status.channelConnected(0);
        else if (what == QLatin1String("disconnected"))
            status.channelDisconnected(0);
        else if (what == QLatin1String("closed"))
            status.channelClosed(0);
        else if (what == QLatin1String("paused"))
            status.linkPaused();
        else if (what == QLatin1String("to"))
            status.dataToServer(0, words[1].toInt());
        else if (what == QLatin1String("from"))
            status.dataFromServer(0, words[1].toInt());
        else
            QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
    }

private slots:
    // Each row plays a script on channel 0 and gives the state string and counters expected
    // afterwards. connectionFailures counts a disconnect that comes before any "connected" in that
    // attempt. connectionsLost counts a disconnect that comes after one. A repeated event is not
    // counted twice: in "server goes away" the second "disconnected" leaves lost at 1.
    void channelLife_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("connections");
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("lost");
        QTest::addColumn<bool>("lastAttemptFailed");
        QTest::newRow("relaying") << QStringList {"connecting", "connected", "to 10", "from 4", "from 6"} << "connected" << 1 << 0 << 0 << false;
        QTest::newRow("attempt fails") << QStringList {"connecting", "disconnected"} << "lost" << 0 << 1 << 0 << true;
        QTest::newRow("server goes away") << QStringList {"connecting", "connected", "disconnected", "disconnected"} << "lost" << 1 << 0 << 1 << false;
        // A "closed" or "paused" before the disconnect makes it an ordinary end: the state is
        // "idle" and no connection is counted as lost.
        QTest::newRow("register closes") << QStringList {"connecting", "connected", "closed", "disconnected"} << "idle" << 1 << 0 << 0 << false;
        QTest::newRow("line lost closes quietly") << QStringList {"connecting", "connected", "paused", "disconnected"} << "idle" << 1 << 0 << 0 << false;
        // The doubled "connected" at the end counts once, so two attempts give connections 2, not
        // 3.
        QTest::newRow("connects again") << QStringList {"connecting", "connected", "disconnected", "connecting", "connected", "connected"}
                                        << "connected" << 2 << 0 << 1 << false;
        // "closed" after a failed attempt sets the state to idle but keeps lastAttemptFailed true;
        // only a success clears it, as the next row shows.
        QTest::newRow("fails after a success") << QStringList {"connecting", "connected", "disconnected", "connecting", "disconnected", "closed"}
                                               << "idle" << 1 << 1 << 1 << true;
        QTest::newRow("succeeds after a failure") << QStringList {"connecting", "disconnected", "connecting", "connected"}
                                                  << "connected" << 1 << 1 << 0 << false;
    }
    void channelLife()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, state);
        QFETCH(int, connections);
        QFETCH(int, failures);
        QFETCH(int, lost);
        QFETCH(bool, lastAttemptFailed);
        LinkStatus status(QStringLiteral("k"));
        for (const QString &step : steps)
            play(status, step);
        const QJsonObject c = channel(status, 0);
        QCOMPARE(c.value(QStringLiteral("state")).toString(), state);
        QCOMPARE(c.value(QStringLiteral("connections")).toInt(), connections);
        QCOMPARE(c.value(QStringLiteral("connectionFailures")).toInt(), failures);
        QCOMPARE(c.value(QStringLiteral("connectionsLost")).toInt(), lost);
        QCOMPARE(c.value(QStringLiteral("lastAttemptFailed")).toBool(), lastAttemptFailed);
        // Host and port come from the "connecting" step in play() and are still reported after the
        // channel has ended.
        QCOMPARE(c.value(QStringLiteral("host")).toString(), QStringLiteral("ofd.example"));
        QCOMPARE(c.value(QStringLiteral("port")).toInt(), 21101);
        // The other channel saw none of it.
        QCOMPARE(channel(status, 1).value(QStringLiteral("state")).toString(), QStringLiteral("idle"));
        QCOMPARE(channel(status, 1).value(QStringLiteral("connections")).toInt(), 0);
    }

    void countersAndTimes()
    {
        qint64 now = 1000000;
        // The injected clock gives milliseconds since the epoch, as the expected times show. The
        // lambda captures now by reference, so assigning to now moves the clock LinkStatus reads.
        LinkStatus status(QStringLiteral("k"), [&now] { return now; });
        status.dataToServer(1, 255);
        now += 1000;
        status.dataToServer(1, 10);
        status.dataFromServer(1, 100);
        status.channelError(1, QStringLiteral("connection lost: The remote host closed the connection"));
        status.dataToServer(7, 1);  // no such channel: ignored
        const QJsonObject c = channel(status, 1);
        // 255 + 10 = 265 bytes in two DATA records; the call for channel 7 must not reach channel
        // 1's counters.
        QCOMPARE(c.value(QStringLiteral("bytesToServer")).toInteger(), 265);
        QCOMPARE(c.value(QStringLiteral("dataRecordsToServer")).toInteger(), 2);
        QCOMPARE(c.value(QStringLiteral("bytesFromServer")).toInteger(), 100);
        QCOMPARE(c.value(QStringLiteral("dataRecordsFromServer")).toInteger(), 1);
        // The time of the later send: 1000000 + 1000 = 1001000 ms = 1001 s = 16 min 41 s after the
        // epoch, printed in UTC with milliseconds.
        QCOMPARE(c.value(QStringLiteral("lastDataToServerAt")).toString(), QStringLiteral("1970-01-01T00:16:41.000Z"));
        QCOMPARE(c.value(QStringLiteral("lastErrorAt")).toString(), QStringLiteral("1970-01-01T00:16:41.000Z"));
        QCOMPARE(c.value(QStringLiteral("lastError")).toString(), QStringLiteral("connection lost: The remote host closed the connection"));
        // A channel with no traffic reports null here, not a zero time.
        QVERIFY(channel(status, 0).value(QStringLiteral("lastDataToServerAt")).isNull());
    }

    void lineAndLinkStates()
    {
        qint64 now = 5000;
        LinkStatus status(QStringLiteral("k"), [&now] { return now; });
        // Both lambdas rebuild the JSON on each call, so each check sees the state at that moment.
        auto line = [&status] { return status.toJson().value(QStringLiteral("line")).toObject(); };
        auto link = [&status] { return status.toJson().value(QStringLiteral("link")).toObject(); };
        // Before any call, the line reads "retrying" and the link reads "paused".
        QCOMPARE(line().value(QStringLiteral("state")).toString(), QStringLiteral("retrying"));
        QCOMPARE(link().value(QStringLiteral("state")).toString(), QStringLiteral("paused"));
        now = 7000;
        status.lineUp();
        status.linkWaiting();
        status.bytesFromRegister(5);
        status.bytesToRegister(3);
        QCOMPARE(line().value(QStringLiteral("state")).toString(), QStringLiteral("open"));
        // lineUp records when the state changed: the clock was at 7000 ms, which gives 00:00:07.
        QCOMPARE(line().value(QStringLiteral("since")).toString(), QStringLiteral("1970-01-01T00:00:07.000Z"));
        QCOMPARE(link().value(QStringLiteral("state")).toString(), QStringLiteral("waiting for the version"));
        QVERIFY(link().value(QStringLiteral("version")).isNull());
        now = 9000;
        // linkRunning supplies the version number that the "waiting for the version" state lacked.
        status.linkRunning(2);
        status.lineUp();  // no change: the time stays
        QCOMPARE(line().value(QStringLiteral("since")).toString(), QStringLiteral("1970-01-01T00:00:07.000Z"));
        QCOMPARE(link().value(QStringLiteral("version")).toInt(), 2);
        QCOMPARE(line().value(QStringLiteral("bytesFromRegister")).toInt(), 5);
        QCOMPARE(line().value(QStringLiteral("bytesToRegister")).toInt(), 3);
        // The three ends of a line differ: lineDown gives "lost", lineEnded(false) gives "given
        // up", lineEnded(true) gives "stopped".
        status.lineDown();
        QCOMPARE(line().value(QStringLiteral("state")).toString(), QStringLiteral("lost"));
        status.lineEnded(false);
        QCOMPARE(line().value(QStringLiteral("state")).toString(), QStringLiteral("given up"));
        status.lineEnded(true);
        QCOMPARE(line().value(QStringLiteral("state")).toString(), QStringLiteral("stopped"));
    }

    // Why the line is not open, and how the channels go: facts the operator
    // would otherwise dig out of Pob.log and settings.xml.
    void lineErrorAndRoute()
    {
        qint64 now = 3000;
        LinkStatus status(QStringLiteral("k"), [&now] { return now; });
        const auto line = [&status] { return status.toJson().value(QStringLiteral("line")).toObject(); };
        QVERIFY(line().value(QStringLiteral("lastError")).isNull());
        QVERIFY(line().value(QStringLiteral("lastErrorAt")).isNull());
        QCOMPARE(channel(status, 0).value(QStringLiteral("via")).toString(), QStringLiteral("direct"));
        // The error is stamped at 3000 ms. The lineUp at 4000 ms must clear neither the text nor
        // its time.
        status.lineError(QStringLiteral("open /dev/ttyS0 failed: No such file or directory"));
        now = 4000;
        status.lineUp();
        QCOMPARE(line().value(QStringLiteral("lastError")).toString(), QStringLiteral("open /dev/ttyS0 failed: No such file or directory"));
        QCOMPARE(line().value(QStringLiteral("lastErrorAt")).toString(), QStringLiteral("1970-01-01T00:00:03.000Z"));
        // setRoute takes no channel number, and the test expects the new route on channel 0 and
        // channel 1 alike.
        status.setRoute(QStringLiteral("socks5 proxy 127.0.0.1:1080"));
        QCOMPARE(channel(status, 0).value(QStringLiteral("via")).toString(), QStringLiteral("socks5 proxy 127.0.0.1:1080"));
        QCOMPARE(channel(status, 1).value(QStringLiteral("via")).toString(), QStringLiteral("socks5 proxy 127.0.0.1:1080"));
    }
};

QTEST_GUILESS_MAIN(TestStatusBoard)
#include "tst_statusboard.moc"
