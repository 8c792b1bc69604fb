// The libusb binding as found beside the executable: complete, missing, without hotplug, without error texts.
//
// Built four times, each copy in a directory of its own next to one variant
// of the libusb double (or none): USBLIB_VARIANT says which.
#include "hotplugagent.h"
#include "hotpluglistener.h"
#include "logcapture.h"
#include "usblib.h"
#include "usbworker.h"

#include <QCoreApplication>
#include <QDir>
#include <QMutex>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

// USBLIB_VARIANT, set for each build, is compared with these to choose which tests and checks are
// compiled.
#define VARIANT_COMPLETE 0
#define VARIANT_MISSING 1
#define VARIANT_NO_HOTPLUG 2
#define VARIANT_NO_STRERROR 3

namespace {

// What the binding prints on Qt's debug channel.
QMutex debugLock;
// Qt may call the handler on any thread that logs, so this list is guarded by debugLock.
QStringList debugMessages;
QtMessageHandler previousHandler = nullptr;

// Records only debug-type messages but forwards every message to the handler it replaced, so
// output still appears as before.
void captureDebug(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg) {
        QMutexLocker locker(&debugLock);
        debugMessages << message;
    }
    previousHandler(type, context, message);
}

QStringList takeDebugMessages()
{
    QMutexLocker locker(&debugLock);
    QStringList messages;
    // Swapping hands out everything gathered so far and leaves the list empty, so each check sees
    // only messages since the previous take.
    messages.swap(debugMessages);
    return messages;
}

QString libraryPath()
{
    // The file the binding is expected to load: libusb-1.0.so.0 in the test executable's own
    // directory.
    return QCoreApplication::applicationDirPath() + QDir::separator() + "libusb-1.0.so.0";
}

#if USBLIB_VARIANT == VARIANT_COMPLETE || USBLIB_VARIANT == VARIANT_NO_HOTPLUG
// The double's own control entry point, found through the binding's library handle.
QString fake(const QString &command)
{
    using Command = int (*)(const char *, char *, int);
    // Resolved through the binding's own handle, so it is found only when the loaded library
    // exports it; otherwise the reply is the fixed text below.
    const auto run = reinterpret_cast<Command>(UsbLib::instance()->resolve("fakeusb_command"));
    if (!run)
        return QStringLiteral("no control");
    // Zeroed, so the reply is an empty string when the command writes nothing; the buffer's size
    // goes with the call.
    char reply[1024] = {};
    run(command.toUtf8().constData(), reply, sizeof reply);
    return QString::fromUtf8(reply);
}
#endif

class SilentListener : public HotplugListener
{
public:
    void onDeviceConnected(const QMap<QString, QString> &) override { ++reports; }
    void onDeviceDisconnected(const QMap<QString, QString> &) override { ++reports; }
    int reports = 0;
};

}

class TestUsbLib : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Installed before any test so that the messages of the first UsbLib::instance() call are
        // captured; load is the first test and makes that call.
        previousHandler = qInstallMessageHandler(captureDebug);
    }

    void cleanupTestCase()
    {
        qInstallMessageHandler(previousHandler);
    }

    // The first use loads the library; what it reports depends on the file found.
    void load()
    {
        // The first call in this process loads the library; its messages are taken right after.
        UsbLib *lib = UsbLib::instance();
        const QStringList messages = takeDebugMessages();
        QCOMPARE(lib->fileName(), libraryPath());
#if USBLIB_VARIANT == VARIANT_MISSING
        QCOMPARE(messages.size(), 1);
        const QString prefix = QStringLiteral("\"<%1> load error [").arg(libraryPath());
        QVERIFY2(messages.first().startsWith(prefix) && messages.first().endsWith("]\""), qPrintable(messages.first()));
        QVERIFY(!lib->isLoaded());
        QVERIFY(!lib->isComplete());
        // Not loaded: every further use tries again.
        UsbLib::instance();
        QCOMPARE(takeDebugMessages().size(), 1);
#elif USBLIB_VARIANT == VARIANT_NO_HOTPLUG
        QCOMPARE(messages, QStringList("\"error resolve libusb_hotplug_register_callback\""));
        QVERIFY(lib->isLoaded());
        QVERIFY(!lib->isComplete());
        // Loaded but incomplete: not tried again.
        UsbLib::instance();
        QCOMPARE(takeDebugMessages(), QStringList());
#else
        QCOMPARE(messages, QStringList());
        QVERIFY(lib->isLoaded());
        QVERIFY(lib->isComplete());
#endif
    }

#if USBLIB_VARIANT == VARIANT_COMPLETE || USBLIB_VARIANT == VARIANT_NO_STRERROR
    void errorText_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
#if USBLIB_VARIANT == VARIANT_COMPLETE
        QTest::newRow("no device") << int(LIBUSB_ERROR_NO_DEVICE) << "No such device (it may have been disconnected)";
        QTest::newRow("busy") << int(LIBUSB_ERROR_BUSY) << "Resource busy";
#else
        // The C library's texts stand in; it knows no negative numbers.
        QTest::newRow("no device") << int(LIBUSB_ERROR_NO_DEVICE) << "Unknown error -4";
        QTest::newRow("busy") << int(LIBUSB_ERROR_BUSY) << "Unknown error -6";
#endif
    }
    void errorText()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        // strError gives a byte string, decoded here with the local 8-bit codec before comparing.
        QCOMPARE(QString::fromLocal8Bit(UsbLib::instance()->strError(code)), text);
    }
#endif

#if USBLIB_VARIANT == VARIANT_COMPLETE
    void devicePath_data()
    {
        QTest::addColumn<QString>("ports");
        QTest::addColumn<int>("portsResult");
        QTest::addColumn<int>("result");
        QTest::addColumn<QByteArray>("path");
        // Each row gives the port chain the double reports, the result it forces on reading it,
        // then the count and path bytes expected; for 1.4 that is 2 levels, bytes 01 04.
        QTest::newRow("root-hub port") << "4" << 0 << 1 << QByteArray("\x04", 1);
        QTest::newRow("behind one hub") << "1.4" << 0 << 2 << QByteArray("\x01\x04", 2);
        QTest::newRow("seven hubs deep") << "1.2.3.4.5.6.7" << 0 << 7 << QByteArray("\x01\x02\x03\x04\x05\x06\x07", 7);
        // When the read fails, its error code is the result and the path comes back as eight zero
        // bytes, whatever the vector held before.
        QTest::newRow("unreadable") << "1.4" << int(LIBUSB_ERROR_IO) << int(LIBUSB_ERROR_IO) << QByteArray(8, '\0');
    }
    void devicePath()
    {
        QFETCH(QString, ports);
        QFETCH(int, portsResult);
        QFETCH(int, result);
        QFETCH(QByteArray, path);
        UsbLib *lib = UsbLib::instance();
        // Resetting first leaves this one register as the only device, which is why the list count
        // must be 1.
        fake("reset");
        const QString id = fake("add 1 " + ports);
        // A ports result of 0 leaves the read working; an error code makes it fail with that code.
        fake(QStringLiteral("set %1 ports %2").arg(id).arg(portsResult));
        libusb_context *context = nullptr;
        lib->init(&context);
        libusb_device **list = nullptr;
        QCOMPARE(lib->deviceList(context, &list), ssize_t(1));
        // Starting with three 9s shows devicePath sets both size and contents: the 4 row ends with
        // the single byte 04.
        QVector<unsigned char> numbers {9, 9, 9};
        QCOMPARE(lib->devicePath(list[0], numbers), result);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(numbers.constData()), numbers.size()), path);
        lib->freeDeviceList(list, 1);
        lib->exit(&context);
        // exit clears the caller's context pointer, and the double then counts no open context.
        QCOMPARE(context, nullptr);
        QCOMPARE(fake("count contexts"), QStringLiteral("0"));
    }
#endif

#if USBLIB_VARIANT == VARIANT_NO_HOTPLUG
    // Resolution stopped at the first missing symbol; what came before it works.
    void entryPointsBeforeTheMissingOneAreSet()
    {
        UsbLib *lib = UsbLib::instance();
        fake("reset");
        fake("add 2 3.1");
        libusb_context *context = nullptr;
        // init, the device list, the bus number and the port path were resolved before the missing
        // hotplug symbol, so they still work: bus 2 with path 3.1 gives 2 levels.
        QCOMPARE(lib->init(&context), 0);
        libusb_device **list = nullptr;
        QCOMPARE(lib->deviceList(context, &list), ssize_t(1));
        QCOMPARE(int(lib->busNumber(list[0])), 2);
        QVector<unsigned char> path;
        QCOMPARE(lib->devicePath(list[0], path), 2);
        lib->freeDeviceList(list, 1);
        lib->exit(&context);
        QCOMPARE(fake("count contexts"), QStringLiteral("0"));
    }
#endif

#if USBLIB_VARIANT == VARIANT_MISSING || USBLIB_VARIANT == VARIANT_NO_HOTPLUG
    // Without a complete binding the link never calls libusb; a hotplugged one
    // counts each such attempt and ends at the third. Why libusb cannot be
    // used is logged once, not at every attempt.
    void linkWithoutLibusb()
    {
        LogCapture logs;
        UsbWorker::Timing timing;
        // A short pause lets the three attempts finish quickly.
        timing.reopenPauseMs = 20;
        UsbWorker worker(PobSettings {QStringLiteral("1-1"), QStringLiteral("1-1"), true}, timing);
        int finished = 0;
        connect(&worker, &UsbWorker::finished, this, [&finished] { ++finished; });
        worker.start();
        // finished has been emitted once by the time start returns, so every attempt and pause ran
        // inside this call.
        QCOMPARE(finished, 1);
        const QStringList messages = logs.messages("USB-1-1");
        QCOMPARE(messages.size(), 3);
#if USBLIB_VARIANT == VARIANT_MISSING
        const QString why = QStringLiteral("libusb is not available: Cannot load library %1: ").arg(libraryPath());
        QVERIFY2(messages.first().startsWith(why), qPrintable(messages.first()));
#else
        QCOMPARE(messages.first(),
                 QStringLiteral("libusb is not available: %1 lacks libusb_hotplug_register_callback (too old a libusb?)")
                     .arg(libraryPath()));
#endif
        // After the first message the reason is left out.
        QCOMPARE(messages.mid(1), QStringList({"libusb is not available", "libusb is not available"}));
        QCOMPARE(logs.lines().filter("ERROR [USB-1-1] libusb is not available").size(), 3);
#if USBLIB_VARIANT == VARIANT_NO_HOTPLUG
        // Only this variant has a double loaded to ask; no libusb context is left open by the
        // attempts.
        QCOMPARE(fake("count contexts"), QStringLiteral("0"));
#endif
    }

    // The agent says why it watches nothing, and still comes and goes cleanly.
    void agentWithoutLibusb()
    {
        LogCapture logs;
        SilentListener listener;
        {
            HotplugAgent agent(&listener);
        }
        // Constructing and destroying the agent produced no report and exactly one message.
        QCOMPARE(listener.reports, 0);
        const QStringList messages = logs.messages("Hotplug");
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages.first().startsWith("libusb is not available"), qPrintable(messages.first()));
    }
#endif
};

QTEST_MAIN(TestUsbLib)
#include "tst_usblib.moc"
