// The lock that keeps a second pobrid off a log directory: who holds it, and that it goes with its holder.
#include "instancelock.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestInstanceLock : public QObject
{
    Q_OBJECT
private slots:
    void heldUntilReleased()
    {
        QTemporaryDir dir;
        const QString path = InstanceLock::pathFor(dir.path());
        InstanceLock first;
        QString holder = QStringLiteral("stale");
        QCOMPARE(first.acquire(path, "pid 812, settings file /etc/KORVEL/Pob/settings.xml\n", &holder), InstanceLock::Taken);
        QVERIFY(holder.isEmpty());

        // A lock of its own open file: the second one is refused as another process would be.
        InstanceLock second;
        QCOMPARE(second.acquire(path, "pid 900\n", &holder), InstanceLock::HeldElsewhere);
        QCOMPARE(holder, QStringLiteral("pid 812, settings file /etc/KORVEL/Pob/settings.xml"));

        first.release();
        QCOMPARE(second.acquire(path, "pid 900\n", &holder), InstanceLock::Taken);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("pid 900\n"));
    }

    void directoryMissing()
    {
        QTemporaryDir dir;
        InstanceLock lock;
        QString holder;
        QCOMPARE(lock.acquire(dir.filePath(QStringLiteral("missing/pobrid.lock")), "pid 1\n", &holder), InstanceLock::Unavailable);
        QVERIFY2(holder.startsWith(QStringLiteral("cannot open ")) && holder.endsWith(QStringLiteral("No such file or directory")), qPrintable(holder));
    }
};

QTEST_GUILESS_MAIN(TestInstanceLock)
#include "tst_instancelock.moc"
