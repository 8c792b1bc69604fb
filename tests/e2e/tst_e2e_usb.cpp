// USB registers through the real executable beside the libusb double: listed by port path and
// by product id, picked up by hotplug, unplugged and plugged back in.
#include "fakeusbregister.h"
#include "loopbackserver.h"
#include "pobridprocess.h"
#include "usbsession.h"

#include <QTest>
#include <sys/resource.h>

namespace {

// Room for the service itself and a pair or two (each takes two, and must find
// sixteen free before it starts), not for twelve.
constexpr rlim_t DESCRIPTOR_LIMIT = 32;

}

class TestE2eUsb : public QObject
{
    Q_OBJECT

private:
    // A service copy beside the libusb double, with the bus's first devices written to its setup file.
    static bool prepare(PobridProcess &pobrid, const QByteArray &setup, const QByteArray &devices)
    {
        return pobrid.installLibusbDouble(QStringLiteral(POBRID_LIBUSB_DOUBLE), setup) && pobrid.writeSettings(devices);
    }

private slots:
    void listedRegistersBothAddressForms()
    {
        LoopbackServer server;
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        // Device 1 answers only on interface 2: its interface 3 cannot be claimed.
        QVERIFY(prepare(pobrid, "add 1 1.4\nset 1 claim3 -6\nadd 2 3 c7e4 d\n",
                        "<device><id>path</id><port>1-1.4</port></device><device><id>pid</id><port>000D</port></device>"));
        QVERIFY(pobrid.start());
        QVERIFY2(pobrid.waitForOutput(QStringLiteral("INFO  [USB-path] SUCCESS")), qPrintable(pobrid.output()));
        QVERIFY2(pobrid.waitForOutput(QStringLiteral("INFO  [USB-pid] SUCCESS")), qPrintable(pobrid.output()));
        QVERIFY(pobrid.output().contains(QStringLiteral("INFO  [USB-path] Open USB: 1-1.4")));
        QVERIFY(pobrid.output().contains(QStringLiteral("INFO  [USB-pid] Open USB: c7e4:000d")));

        FakeUsbRegister byPath(pobrid.fakeUsbSocket(), 1, true);
        QVERIFY(byPath.connectToBus());
        relayUsbSession(byPath, server, 0, 0, 1);
        FakeUsbRegister byId(pobrid.fakeUsbSocket(), 2);
        QVERIFY(byId.connectToBus());
        relayUsbSession(byId, server, 1, 1, 2);
        QCOMPARE(pobrid.terminate(), 0);
    }

    // Pulled out and put back several times in a row: each time the loss is
    // reported, the link comes back by itself and relays again.
    void unplugAndReturn()
    {
        LoopbackServer server;
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        QVERIFY(prepare(pobrid, "add 1 1.4\n", "<device><id>u</id><port>1-1.4</port></device>"));
        QVERIFY(pobrid.start());
        FakeUsbRegister reg(pobrid.fakeUsbSocket(), 1);
        QVERIFY(reg.connectToBus());
        relayUsbSession(reg, server, 0, 0, 3);

        for (int round = 1; round <= 3; ++round) {
            const int lostBefore = pobrid.output().count(QStringLiteral("ERROR [USB-u] error: -4"));
            const int backBefore = pobrid.output().count(QStringLiteral("INFO  [Ofd-u] continue"));
            reg.command(QStringLiteral("unplug 1"));
            QTRY_VERIFY_WITH_TIMEOUT(pobrid.output().count(QStringLiteral("ERROR [USB-u] error: -4")) == lostBefore + 1, 10000);
            // After its 10 s pause the link looks for the register every 2 s until it is back.
            QTRY_VERIFY_WITH_TIMEOUT(pobrid.output().contains(QStringLiteral("ERROR [USB-u] Not found device 1-1.4")), 20000);
            reg.command(QStringLiteral("plug 1"));
            QTRY_VERIFY_WITH_TIMEOUT(pobrid.output().count(QStringLiteral("INFO  [Ofd-u] continue")) == backBefore + 1, 20000);
            relayUsbSession(reg, server, round, 0, 3 + round);
        }
        QCOMPARE(pobrid.terminate(), 0);
    }

    void hotplug()
    {
        LoopbackServer server;
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        QVERIFY(prepare(pobrid, "add 1 1.4\n", "<hotplug>auto</hotplug><device><id>ignored</id><port>1-9</port></device>"));
        QVERIFY(pobrid.start());
        QVERIFY2(pobrid.waitForOutput(QStringLiteral("INFO  [Pob] Register Pob worker [1-1.4]")), qPrintable(pobrid.output()));
        FakeUsbRegister present(pobrid.fakeUsbSocket(), 1);
        QVERIFY(present.connectToBus());
        // Arrivals count from the moment the agent's registration has returned.
        QTRY_COMPARE_WITH_TIMEOUT(present.command(QStringLiteral("count callbacks")), QStringLiteral("1"), 10000);
        bool ok = false;
        const int later = present.command(QStringLiteral("add 2 1.2"), &ok).toInt();
        QVERIFY(ok);
        present.command(QStringLiteral("add 2 1.3 1234 1"));
        QVERIFY2(pobrid.waitForOutput(QStringLiteral("INFO  [Pob] Register Pob worker [2-1.2]")), qPrintable(pobrid.output()));
        QVERIFY(pobrid.waitForOutput(QStringLiteral("INFO  [USB-2-1.2] SUCCESS")));
        FakeUsbRegister arrived(pobrid.fakeUsbSocket(), later);
        QVERIFY(arrived.connectToBus());
        relayUsbSession(arrived, server, 0, 0, 5);
        relayUsbSession(present, server, 1, 1, 6);

        QVERIFY(!pobrid.output().contains(QStringLiteral("[ignored]")));
        QVERIFY(!pobrid.output().contains(QStringLiteral("2-1.3")));
        QCOMPARE(pobrid.terminate(10000), 0);
    }

    // A service short of file descriptors stays up: the registers it has room
    // for are served, each other link says why it waits (and is tried again
    // later); it stops cleanly with links still waiting.
    void shortOfDescriptors()
    {
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        QByteArray setup;
        QByteArray devices;
        for (int i = 1; i <= 12; ++i) {
            setup += QStringLiteral("add 1 1.%1\n").arg(i).toUtf8();
            devices += QStringLiteral("<device><id>r%1</id><port>1-1.%1</port></device>").arg(i).toUtf8();
        }
        QVERIFY(prepare(pobrid, setup, devices));
        pobrid.process().setChildProcessModifier([] {
            const rlimit limit {DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        });
        QVERIFY(pobrid.start());
        QVERIFY2(pobrid.waitForOutput(QStringLiteral("] Link not started: fewer than 16 file descriptors free")),
                 qPrintable(pobrid.output()));
        QVERIFY2(pobrid.waitForOutput(QStringLiteral("INFO  [Ofd-r1] continue")), qPrintable(pobrid.output()));
        QCOMPARE(pobrid.process().state(), QProcess::Running);
        QCOMPARE(pobrid.terminate(), 0);
    }

    // No libusb beside the service: Pob.log says once why (the file it tried
    // and the loader's reason), while the link keeps saying it cannot start.
    void libusbMissing()
    {
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        QVERIFY(pobrid.writeSettings("<device><id>u</id><port>1-1.4</port></device>"));
        QVERIFY(pobrid.start());
        const QString unavailable = QStringLiteral("ERROR [USB-u] libusb is not available");
        QVERIFY(pobrid.waitForLogFile(unavailable));
        QTRY_VERIFY_WITH_TIMEOUT(pobrid.readLogFile().count(unavailable) >= 3, 10000);
        const QString why = QStringLiteral("ERROR [USB-u] libusb is not available: Cannot load library %1/libusb-1.0.so.0: ")
                                .arg(pobrid.dir());
        QCOMPARE(pobrid.readLogFile().count(why), 1);
        QCOMPARE(pobrid.terminate(), 0);
    }

    // Hotplug mode, the register pulled out and put back: at once (its link
    // must not wait out the 10 s lost-link pause), and after its link has
    // spent two of its three attempts, with the register still refusing to
    // be opened when it comes back (its access rule not applied yet). Each
    // time the register is served again by its old link.
    void hotplugReplug()
    {
        LoopbackServer server;
        PobridProcess pobrid(QStringLiteral(POBRID_BINARY));
        QVERIFY(prepare(pobrid, "add 1 1.4\n", "<hotplug>auto</hotplug>"));
        QVERIFY(pobrid.start());
        const QString success = QStringLiteral("INFO  [USB-1-1.4] SUCCESS");
        const QString lost = QStringLiteral("ERROR [USB-1-1.4] error: -4");
        QVERIFY2(pobrid.waitForOutput(success), qPrintable(pobrid.output()));
        FakeUsbRegister reg(pobrid.fakeUsbSocket(), 1);
        QVERIFY(reg.connectToBus());
        QTRY_COMPARE_WITH_TIMEOUT(reg.command(QStringLiteral("count callbacks")), QStringLiteral("1"), 10000);

        reg.command(QStringLiteral("unplug 1"));
        QTRY_VERIFY_WITH_TIMEOUT(pobrid.output().count(lost) == 1, 10000);
        reg.command(QStringLiteral("plug 1"));
        QTRY_VERIFY2_WITH_TIMEOUT(pobrid.output().count(success) == 2, qPrintable(pobrid.output()), 5000);

        reg.command(QStringLiteral("unplug 1"));
        QTRY_VERIFY_WITH_TIMEOUT(pobrid.output().count(lost) == 2, 10000);
        const QString notFound = QStringLiteral("ERROR [USB-1-1.4] Not found device 1-1.4");
        QTRY_VERIFY_WITH_TIMEOUT(pobrid.output().count(notFound) == 2, 20000);
        reg.command(QStringLiteral("set 1 open -3"));
        reg.command(QStringLiteral("plug 1"));
        QVERIFY2(pobrid.waitForOutput(QStringLiteral("ERROR [USB-1-1.4] Can't open device 1-1.4 [Access denied")),
                 qPrintable(pobrid.output()));
        reg.command(QStringLiteral("set 1 open 0"));
        QTRY_VERIFY2_WITH_TIMEOUT(pobrid.output().count(success) == 3, qPrintable(pobrid.output()), 10000);
        relayUsbSession(reg, server, 0, 0, 7);

        QCOMPARE(pobrid.output().count(QStringLiteral("INFO  [Pob] Register Pob worker [1-1.4]")), 1);
        QCOMPARE(pobrid.terminate(10000), 0);
    }
};

QTEST_GUILESS_MAIN(TestE2eUsb)
#include "tst_e2e_usb.moc"
