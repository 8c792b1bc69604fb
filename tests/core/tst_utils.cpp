// The hex dump, the serial error numbers, the descriptor check and the exception texts.
#include "descriptorshortage.h"
#include "exception.h"
#include "utils.h"

#include <QTest>

class TestUtils : public QObject
{
    Q_OBJECT
private slots:
    void hexDump_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        // Bytes print as upper-case two-digit hex separated by spaces, followed by the count. An
        // empty array leaves only the space before the count.
        QTest::newRow("two") << QByteArray("\x0a\xff", 2) << "0A FF (2 bytes)";
        QTest::newRow("three") << QByteArray("\x00\x7f\x80", 3) << "00 7F 80 (3 bytes)";
        QTest::newRow("none") << QByteArray() << " (0 bytes)";
    }
    void hexDump()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(baToString(bytes), text);
    }

    void printableText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << "ofd.example.ru" << "ofd.example.ru";
        QTest::newRow("forged log line") << "h\n2026-12-13 ERROR [Pob] Stop service"
                                         << "h\\n2026-12-13 ERROR [Pob] Stop service";
        QTest::newRow("terminal escape") << "\x1b]0;x\x07\x1b[2J" << "\\e]0;x\\x07\\e[2J";
        QTest::newRow("cr tab del c1") << QString::fromUtf8("a\rb\tc\x7f\xc2\x9b") << "a\\rb\\tc\\x7f\\x9b";
        QTest::newRow("backslash cannot forge") << "a\\nb" << "a\\\\nb";
        QTest::newRow("line separator") << QString(QChar(0x2028)) << "\\u2028";
        QTest::newRow("cyrillic kept") << QStringLiteral("Касса №1") << QStringLiteral("Касса №1");
    }
    void printableText()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(printable(text), shown);
        // The overload for UTF-8 bytes must give the same text as the QString overload.
        QCOMPARE(printable(text.toUtf8()), shown);
    }

    void descriptorCheck_data()
    {
        QTest::addColumn<int>("free");
        QTest::newRow("none left") << 0;
        QTest::newRow("one left") << 1;
        QTest::newRow("three left") << 3;
    }
    // Exactly as many as are free may be asked for, one more may not.
    void descriptorCheck()
    {
        QFETCH(int, free);
        // While shortage is held, the test expects exactly free descriptors to remain.
        DescriptorShortage shortage(free);
        QVERIFY(shortage.isValid());
        const bool enough = descriptorsAvailable(free);
        const bool oneTooMany = descriptorsAvailable(free + 1);
        // Results are stored first and checked only after end(). QVERIFY returns at once on
        // failure, so checking earlier could skip end() and leave the shortage in place.
        shortage.end();
        QVERIFY(enough);
        QVERIFY(!oneTooMany);
        QVERIFY(descriptorsAvailable(free + 1));
    }

    // A thread has taken its wake-up's descriptor by the time startThread()
    // returns, so that a burst of starts cannot all pass one check and then
    // leave the last of them with no descriptor for its wake-up.
    void startedThreadHoldsItsDescriptor()
    {
        QThread thread;
        DescriptorShortage shortage(4);
        QVERIFY(shortage.isValid());
        QVERIFY(descriptorsAvailable(4));
        // With exactly four free, the started thread must already hold one of them, so the check
        // for four fails right after startThread() returns.
        const bool started = startThread(&thread);
        const bool stillFour = descriptorsAvailable(4);
        // The thread is stopped and joined before end() and before any QVERIFY can return early.
        thread.quit();
        thread.wait();
        shortage.end();
        QVERIFY(started);
        QVERIFY(!stillFour);
    }

    void serialErrorNumbers_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("logged");
        // Each QSerialPort error maps to one fixed logged number, with NoError as 0.
        QTest::newRow("no error") << int(QSerialPort::NoError) << 0;
        QTest::newRow("write") << int(QSerialPort::WriteError) << 7;
        QTest::newRow("resource") << int(QSerialPort::ResourceError) << 9;
        QTest::newRow("unsupported") << int(QSerialPort::UnsupportedOperationError) << 10;
        QTest::newRow("not open") << int(QSerialPort::NotOpenError) << 13;
    }
    void serialErrorNumbers()
    {
        QFETCH(int, error);
        QFETCH(int, logged);
        QCOMPARE(serialErrorNumber(QSerialPort::SerialPortError(error)), logged);
    }

    void exceptionTexts()
    {
        const Exception e("libusb_open");
        QCOMPARE(QByteArray(e.what()), QByteArray("libusb_open"));
        // what() must return the UTF-8 bytes of whatQString().
        const DeviceNotFoundException d;
        QCOMPARE(d.whatQString(), QStringLiteral("Несуществующее устройство"));
        QCOMPARE(QByteArray(d.what()), QStringLiteral("Несуществующее устройство").toUtf8());
    }
};

QTEST_GUILESS_MAIN(TestUtils)
#include "tst_utils.moc"
