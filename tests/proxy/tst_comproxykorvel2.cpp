// The protocol-2 proxy between two pseudo-terminals: the test plays the software on one and the register on the other.
#include "portsignalrecorder.h"
#include "comproxykorvel2.h"
#include "korvel2frame.h"
#include "korvel2peer.h"
#include "logcapture.h"
#include "ptypair.h"
#include "utils.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
#include <memory>
#include <termios.h>

namespace {

const QString LOGGER = QStringLiteral("ComProxy2-t");
// Every state of the proxy ends this soon after a stop request.
constexpr int STOP_BOUND_MS = 1000;

QByteArray hex(const char *text) { return QByteArray::fromHex(text); }
QByteArray ctl(uint8_t byte) { return QByteArray(1, char(byte)); }

// Whether this process holds a descriptor on the device.
bool isOpenHere(const QString &device)
{
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QFileInfo &fd : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
        if (fd.symLinkTarget().startsWith(device))
            return true;
    }
    return false;
}

// The error lines of one port (apart from "0", which reports no error).
int errorLines(const LogCapture &capture, const QString &prefix)
{
    int count = 0;
    for (const QString &message : capture.messages(LOGGER)) {
        if (message.startsWith(prefix) && message != prefix + QLatin1Char('0'))
            ++count;
    }
    return count;
}

} // namespace

class TestComProxyKorvel2 : public QObject
{
    Q_OBJECT

    std::unique_ptr<PtyPair> m_app;
    std::unique_ptr<PtyPair> m_dev;
    std::unique_ptr<Korvel2Peer> m_software;
    std::unique_ptr<Korvel2Peer> m_register;
    std::unique_ptr<PortSignalRecorder> m_recorder;
    QThread *m_thread = nullptr;
    ComProxyKorvel2 *m_proxy = nullptr;

    void startProxy(const QString &devPortName, const QString &appPortName = QString())
    {
        SarnSettings settings;
        settings.id = QStringLiteral("t");
        settings.appPortName = appPortName.isEmpty() ? m_app->slaveName() : appPortName;
        settings.appBaudRate = 9600;
        settings.devPortName = devPortName;
        settings.devBaudRate = 19200;
        settings.protocol = 2;
        ComProxyKorvel2::Timing timing;
        timing.reopenDelayMs = 50;
        m_proxy = new ComProxyKorvel2(settings, timing);
        m_thread = new QThread;
        m_proxy->moveToThread(m_thread);
        connect(m_thread, &QThread::started, m_proxy, &ComProxyKorvel2::start);
        connect(m_proxy, &ComProxyKorvel2::finished, m_thread, &QThread::quit, Qt::DirectConnection);
        connect(m_thread, &QThread::finished, m_proxy, &QObject::deleteLater);
        m_recorder->watch(m_proxy);
        m_thread->start();
    }

    // Opening a port discards what waits on it: the software's port opens
    // just after the register's, so a test that writes to it waits for both.
    static bool bothLinesOpen(const LogCapture &capture)
    {
        return capture.messages(LOGGER).count(QStringLiteral("OK")) == 2;
    }

    void answer(const QByteArray &data)
    {
        QMetaObject::invokeMethod(m_proxy, "onOfdDataReceived", Qt::QueuedConnection, Q_ARG(QByteArray, data));
    }

private slots:
    void init()
    {
        m_app = std::make_unique<PtyPair>();
        m_dev = std::make_unique<PtyPair>();
        QVERIFY(m_app->isValid() && m_dev->isValid());
        m_software = std::make_unique<Korvel2Peer>(*m_app);
        m_register = std::make_unique<Korvel2Peer>(*m_dev);
        m_recorder = std::make_unique<PortSignalRecorder>();
    }

    void cleanup()
    {
        if (m_thread) {
            // A proxy that has finished may already be gone with its thread.
            if (m_recorder->finished == 0)
                m_proxy->stop();
            // A proxy that hangs is leaked rather than hanging the whole run.
            if (m_thread->wait(10000))
                delete m_thread;
        }
        m_thread = nullptr;
        m_proxy = nullptr;
        m_software.reset();
        m_register.reset();
        m_app.reset();
        m_dev.reset();
        m_recorder.reset();
    }

    void softwareMessagesAndAnswerPrefix_data()
    {
        QTest::addColumn<QList<QByteArray>>("fromSoftware");
        QTest::addColumn<QByteArray>("toRegister");
        QTest::newRow("nothing yet: two zero bytes") << QList<QByteArray>() << hex("0000DA01");
        QTest::newRow("first two bytes of the message") << QList<QByteArray> {hex("123456")} << hex("1234DA01");
        QTest::newRow("a one-byte message makes a one-byte prefix") << QList<QByteArray> {hex("77")} << hex("77DA01");
        QTest::newRow("the most recent message counts")
            << QList<QByteArray> {hex("123456"), hex("ABCD1003")} << hex("ABCDDA01");
    }
    // Each software message reaches the register unchanged, in its own
    // handshake; an OFD answer goes out behind the most recent prefix.
    void softwareMessagesAndAnswerPrefix()
    {
        QFETCH(QList<QByteArray>, fromSoftware);
        QFETCH(QByteArray, toRegister);
        LogCapture capture;
        startProxy(m_dev->slaveName());
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->established, 1, 5000);
        for (const QByteArray &message : fromSoftware) {
            QVERIFY2(m_software->send(message), qPrintable(m_software->lastError()));
            QCOMPARE(m_register->receive().toHex(' '), message.toHex(' '));
            QVERIFY2(m_register->lastError().isEmpty(), qPrintable(m_register->lastError()));
            QVERIFY(capture.waitFor(LOGGER, QStringLiteral("app -> dev | ") + baToString(message)));
        }
        answer(hex("01"));
        QCOMPARE(m_register->receive().toHex(' '), toRegister.toHex(' '));
        QVERIFY(capture.waitFor(LOGGER, QStringLiteral("ofd -> dev | ") + baToString(toRegister)));
        QVERIFY(m_recorder->received.isEmpty());
    }

    void registerMessagesRouted_data()
    {
        QTest::addColumn<QByteArray>("fromRegister");
        QTest::addColumn<QByteArray>("toOfd");
        QTest::addColumn<QByteArray>("toSoftware");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("OFD traffic without its command code")
            << hex("DA0102") << hex("0102") << QByteArray() << "dev -> ofd | DA 01 02 (3 bytes)";
        QTest::newRow("anything else to the software")
            << hex("5500") << QByteArray() << hex("5500") << "dev -> app | 55 00 (2 bytes)";
        QTest::newRow("control bytes pass unchanged")
            << hex("10030205") << QByteArray() << hex("10030205") << "dev -> app | 10 03 02 05 (4 bytes)";
    }
    void registerMessagesRouted()
    {
        QFETCH(QByteArray, fromRegister);
        QFETCH(QByteArray, toOfd);
        QFETCH(QByteArray, toSoftware);
        QFETCH(QString, logLine);
        LogCapture capture;
        startProxy(m_dev->slaveName());
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->established, 1, 5000);
        QVERIFY2(m_register->send(fromRegister), qPrintable(m_register->lastError()));
        if (toSoftware.isEmpty()) {
            QTRY_COMPARE_WITH_TIMEOUT(m_recorder->received, QList<QByteArray> {toOfd}, 3000);
            QVERIFY2(m_app->read(300).isEmpty(), "nothing goes to the software");
        } else {
            QCOMPARE(m_software->receive().toHex(' '), toSoftware.toHex(' '));
            QVERIFY(m_recorder->received.isEmpty());
        }
        QVERIFY(capture.waitFor(LOGGER, logLine));
    }

    void ofdAnswersInOrder_data()
    {
        QTest::addColumn<QList<QByteArray>>("answers");
        QTest::addColumn<QList<QByteArray>>("toRegister");
        QTest::newRow("two answers queued together")
            << QList<QByteArray> {hex("A1"), hex("A2A2")} << QList<QByteArray> {hex("0000DAA1"), hex("0000DAA2A2")};
        const QByteArray longAnswer(1100, char(0x10));
        QTest::newRow("an answer too long for one message goes in pieces")
            << QList<QByteArray> {longAnswer}
            << QList<QByteArray> {hex("0000DA") + longAnswer.left(1021), hex("0000DA") + longAnswer.mid(1021)};
    }
    void ofdAnswersInOrder()
    {
        QFETCH(QList<QByteArray>, answers);
        QFETCH(QList<QByteArray>, toRegister);
        startProxy(m_dev->slaveName());
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->established, 1, 5000);
        for (const QByteArray &data : answers)
            answer(data);
        for (const QByteArray &expected : toRegister) {
            QCOMPARE(m_register->receive().toHex(' '), expected.toHex(' '));
            QVERIFY2(m_register->lastError().isEmpty(), qPrintable(m_register->lastError()));
        }
    }

    // The register's line runs at its configured rate, the software's at 115200 whatever its setting says.
    void lineSpeeds()
    {
        startProxy(m_dev->slaveName());
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->established, 1, 5000);
        termios app {};
        termios dev {};
        QTRY_VERIFY(tcgetattr(m_app->masterFd(), &app) == 0 && cfgetospeed(&app) == B115200);
        QVERIFY(tcgetattr(m_dev->masterFd(), &dev) == 0);
        QCOMPARE(cfgetospeed(&dev), speed_t(B19200));
        QCOMPARE(cfgetispeed(&dev), speed_t(B19200));
    }

    // The register asks for the line while the proxy takes a message of the
    // software: its ENQ, already on the line, is answered before the proxy
    // asks for the line itself, and both messages arrive.
    void registerAskingFirstIsServedFirst()
    {
        using namespace Korvel2Frame;
        LogCapture capture;
        startProxy(m_dev->slaveName());
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->established, 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(bothLinesOpen(capture), 5000);
        m_app->write(ctl(ENQ));
        QCOMPARE(m_app->readExactly(1, 3000).toHex(' '), ctl(ACK).toHex(' '));
        m_dev->write(ctl(ENQ));
        m_app->write(build(hex("123456")));
        QCOMPARE(m_app->readExactly(1, 3000).toHex(' '), ctl(ACK).toHex(' '));
        m_app->write(ctl(EOT));
        QVERIFY2(m_register->sendAfterEnq(hex("5500")), qPrintable(m_register->lastError()));
        QCOMPARE(m_register->receive().toHex(' '), QByteArray("12 34 56"));
        QCOMPARE(m_software->receive().toHex(' '), QByteArray("55 00"));
        QVERIFY(!capture.contains(LOGGER, QStringLiteral("Conflict")));
    }

    // A message is logged with its direction once it went out; one that could
    // not go out is named as such, never logged as sent.
    void sentIsLoggedOnceSent()
    {
        LogCapture capture;
        startProxy(m_dev->slaveName());
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->established, 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(bothLinesOpen(capture), 5000);
        QVERIFY2(m_software->send(hex("123456")), qPrintable(m_software->lastError()));
        // The register stays silent: five ENQs, then the proxy gives up.
        QVERIFY(capture.waitFor(LOGGER, QStringLiteral("app -> dev not sent | 12 34 56 (3 bytes)"), 5000));
        QVERIFY(capture.contains(LOGGER, QStringLiteral("error in line 548")));
        QVERIFY(!capture.contains(LOGGER, QStringLiteral("app -> dev | 12 34 56 (3 bytes)")));
        m_dev->drain();
        answer(hex("01"));
        QCOMPARE(m_register->receive().toHex(' '), QByteArray("12 34 da 01"));
        QVERIFY(capture.waitFor(LOGGER, QStringLiteral("ofd -> dev | 12 34 DA 01 (4 bytes)")));
    }

    // A register that takes nothing: OFD answers pile up only to a bound,
    // the oldest going first, each named.
    void ofdAnswersBoundedForASilentRegister()
    {
        LogCapture capture;
        startProxy(m_dev->slaveName());
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->established, 1, 5000);
        answer(hex("A0"));
        QCOMPARE(m_dev->readExactly(1, 3000).toHex(' '), QByteArray("05"));
        const int extra = 3;
        for (int i = 1; i <= ComProxyKorvel2::MAX_QUEUED_OFD_ANSWERS + extra; ++i)
            answer(QByteArray(1, char(i)));
        const auto dropped = [&] { return capture.messages(LOGGER).filter(QStringLiteral("ofd -> dev not sent")); };
        QTRY_COMPARE_WITH_TIMEOUT(dropped().size(), extra, 3000);
        QCOMPARE(dropped(), QStringList({QStringLiteral("ofd -> dev not sent | 00 00 DA 01 (4 bytes)"),
                                         QStringLiteral("ofd -> dev not sent | 00 00 DA 02 (4 bytes)"),
                                         QStringLiteral("ofd -> dev not sent | 00 00 DA 03 (4 bytes)")}));
    }

    // The register answers the second writing of an OFD answer with its own
    // message; that message has been acknowledged and must not be lost.
    void registerTakesTheLineOver()
    {
        startProxy(m_dev->slaveName());
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->established, 1, 5000);
        answer(hex("A1"));
        QByteArray fromProxy;
        QVERIFY2(m_register->receiveThenTakeOver(hex("5500"), fromProxy), qPrintable(m_register->lastError()));
        QCOMPARE(fromProxy.toHex(' '), hex("0000DAA1").toHex(' '));
        QCOMPARE(m_software->receive().toHex(' '), hex("5500").toHex(' '));
    }

    void devPortOpensLate()
    {
        QTemporaryDir dir;
        const QString link = dir.filePath(QStringLiteral("register"));
        LogCapture capture;
        startProxy(link);
        const QString opening = QStringLiteral("Open %1...").arg(link);
        QTRY_VERIFY_WITH_TIMEOUT(capture.messages(LOGGER).count(opening) >= 3, 5000);
        QCOMPARE(m_recorder->established, 0);
        QVERIFY(!capture.contains(LOGGER, QStringLiteral("OK")));
        QVERIFY(QFile::link(m_dev->slaveName(), link));
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->established, 1, 5000);
        QVERIFY(capture.contains(LOGGER, QStringLiteral("OK")));
        QCOMPARE(m_recorder->lost, 0);
    }

    void lineLostAndReopened_data()
    {
        QTest::addColumn<bool>("registerLine");
        QTest::addColumn<bool>("midExchange");
        QTest::newRow("register's line: reported lost and established again") << true << false;
        QTest::newRow("software's line: reopened quietly") << false << false;
        QTest::newRow("register's line lost during a send") << true << true;
        QTest::newRow("software's line lost while its frame is awaited") << false << true;
    }
    // One line goes away (its pty closes) and comes back under the same name:
    // one error line and (for the register) one lost-link report, the reopen,
    // then messages flow both ways.
    void lineLostAndReopened()
    {
        QFETCH(bool, registerLine);
        QFETCH(bool, midExchange);
        std::unique_ptr<PtyPair> &pty = registerLine ? m_dev : m_app;
        std::unique_ptr<Korvel2Peer> &peer = registerLine ? m_register : m_software;
        QTemporaryDir dir;
        const QString link = dir.filePath(QStringLiteral("line"));
        QVERIFY(QFile::link(pty->slaveName(), link));
        LogCapture capture;
        startProxy(registerLine ? link : m_dev->slaveName(), registerLine ? m_app->slaveName() : link);
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->established, 1, 5000);
        if (midExchange && registerLine) {
            answer(hex("A1"));
            QCOMPARE(m_dev->readExactly(1, 3000).toHex(' '), QByteArray("05"));
        } else if (midExchange) {
            m_app->write(ctl(Korvel2Frame::ENQ));
            QCOMPARE(m_app->readExactly(1, 3000).toHex(' '), QByteArray("06"));
        }

        peer.reset();
        pty = std::make_unique<PtyPair>();
        QVERIFY(QFile::remove(link));
        const QString errorPrefix = registerLine ? QStringLiteral("dev error ") : QStringLiteral("app error ");
        QTRY_VERIFY_WITH_TIMEOUT(errorLines(capture, errorPrefix) > 0, 5000);
        QVERIFY(QFile::link(pty->slaveName(), link));
        peer = std::make_unique<Korvel2Peer>(*pty);
        // Opening a port discards what is waiting on it: talk only once it is open again.
        QTRY_COMPARE_WITH_TIMEOUT(capture.messages(LOGGER).count(QStringLiteral("OK")), 3, 5000);
        if (registerLine)
            QTRY_COMPARE_WITH_TIMEOUT(m_recorder->established, 2, 5000);

        QVERIFY2(m_software->send(hex("123456"), 5000), qPrintable(m_software->lastError()));
        QCOMPARE(m_register->receive().toHex(' '), QByteArray("12 34 56"));
        QVERIFY2(m_register->send(hex("5500")), qPrintable(m_register->lastError()));
        QCOMPARE(m_software->receive().toHex(' '), QByteArray("55 00"));
        QCOMPARE(errorLines(capture, errorPrefix), 1);
        QCOMPARE(m_recorder->lost, registerLine ? 1 : 0);
        QCOMPARE(m_recorder->established, registerLine ? 2 : 1);
    }

    // The software's line is lost while the proxy sends to a silent register:
    // its port is closed at once, not seconds later when the send gives up
    // (a port that is gone wakes the thread for as long as it stays open).
    void lostLineClosedWhileTheOtherIsBusy()
    {
        LogCapture capture;
        startProxy(m_dev->slaveName());
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->established, 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(bothLinesOpen(capture), 5000);
        const QString appLine = m_app->slaveName();
        answer(hex("A1"));
        QCOMPARE(m_dev->readExactly(1, 3000).toHex(' '), QByteArray("05"));
        m_software.reset();
        m_app.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!isOpenHere(appLine), 5000);
        QVERIFY2(!capture.contains(LOGGER, QStringLiteral("error in line 548")), "closed only once the send was over");
        QCOMPARE(errorLines(capture, QStringLiteral("app error ")), 1);
    }

    void stopEndsEveryState_data()
    {
        QTest::addColumn<int>("state");
        QTest::newRow("an OFD answer waiting for a silent register") << 0;
        QTest::newRow("the software's ENQ acknowledged, no frame") << 1;
        QTest::newRow("the register's ENQ acknowledged, no frame") << 2;
        QTest::newRow("the register answered ENQ with ENQ") << 3;
    }
    // stop() from another thread ends whatever wait the pass is in: the
    // proxy finishes at once and names the message it could not send.
    void stopEndsEveryState()
    {
        using namespace Korvel2Frame;
        QFETCH(int, state);
        LogCapture capture;
        startProxy(m_dev->slaveName());
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->established, 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(bothLinesOpen(capture), 5000);
        if (state == 1) {
            m_app->write(ctl(ENQ));
            QCOMPARE(m_app->readExactly(1, 3000).toHex(' '), ctl(ACK).toHex(' '));
        } else if (state == 2) {
            m_dev->write(ctl(ENQ));
            QCOMPARE(m_dev->readExactly(1, 3000).toHex(' '), ctl(ACK).toHex(' '));
        } else {
            answer(hex("A1"));
            QCOMPARE(m_dev->readExactly(1, 3000).toHex(' '), ctl(ENQ).toHex(' '));
            if (state == 3) {
                m_dev->write(ctl(ENQ));
                QVERIFY(capture.waitFor(LOGGER, QStringLiteral("Conflict")));
            }
        }
        ComProxyKorvel2 *proxy = m_proxy;
        std::unique_ptr<QThread> stopper(QThread::create([proxy] { proxy->stop(); }));
        stopper->start();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->finished, 1, STOP_BOUND_MS);
        QVERIFY(stopper->wait(STOP_BOUND_MS));
        if (state == 0 || state == 3)
            QVERIFY(capture.contains(LOGGER, QStringLiteral("ofd -> dev not sent | 00 00 DA A1 (4 bytes)")));
        QVERIFY2(!capture.contains(LOGGER, QStringLiteral("error in line 421")), "a wait ran out instead of ending");
    }

    // Against a silent register every answer takes seconds to give up, while
    // the partner keeps sending more: a stop() from another thread still
    // returns once the answer in progress is over.
    void stopWhileAnswersKeepComing()
    {
        startProxy(m_dev->slaveName());
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->established, 1, 5000);
        std::atomic<bool> feeding {true};
        ComProxyKorvel2 *proxy = m_proxy;
        std::unique_ptr<QThread> partner(QThread::create([&feeding, proxy] {
            while (feeding) {
                QMetaObject::invokeMethod(proxy, "onOfdDataReceived", Qt::QueuedConnection, Q_ARG(QByteArray, hex("A1")));
                // The partner's pace: several answers during each give-up.
                QThread::msleep(100);
            }
        }));
        partner->start();
        QCOMPARE(m_dev->readExactly(1, 3000).toHex(' '), QByteArray("05"));
        std::unique_ptr<QThread> stopper(QThread::create([proxy] { proxy->stop(); }));
        stopper->start();
        const bool stopped = stopper->wait(10000);
        feeding = false;
        partner->wait();
        // A stop() that never returned is left running rather than destroyed.
        if (!stopped)
            stopper.release();
        QVERIFY2(stopped, "stop() still waits for a pass that keeps sending new answers");
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->finished, 1, 3000);
    }

    // stop() delivered through the proxy's own event queue runs inside a pass.
    void stopFromItsOwnThread()
    {
        startProxy(m_dev->slaveName());
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->established, 1, 5000);
        QMetaObject::invokeMethod(m_proxy, "stop", Qt::QueuedConnection);
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->finished, 1, 3000);
    }
};

QTEST_GUILESS_MAIN(TestComProxyKorvel2)
#include "tst_comproxykorvel2.moc"
