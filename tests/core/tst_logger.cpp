// The service's log layout and the separation of debug loggers from the main log.
#include "logger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <unistd.h>

namespace {

// Reads the whole file as UTF-8 and splits it on '\n'. A file that cannot be opened gives an empty
// list, so a caller's size or isEmpty check fails instead of reading past the end.
QStringList fileLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // The newline that ends the last record leaves an empty last piece, which is dropped: "a\nb\n"
    // gives ["a", "b"], not three entries.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

// Slots run in the order they are declared. initTestCase points the root logger at m_dir, so
// layout and debugLinesGoToTheirLinkDirectory read the Pob.log and Debug.log that it holds.
// consoleModeShowsEveryLogger must stay last.
class TestLogger : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void layout_data();
    void layout();
    void debugLinesGoToTheirLinkDirectory();
    void serviceAppenders_data();
    void serviceAppenders();
    void consoleModeShowsEveryLogger();

private:
    // Lives as long as the test object, so the root logger's files stay in place across every slot
    // that reads them.
    QTemporaryDir m_dir;
    QString pobLog() const { return m_dir.path() + QStringLiteral("/Pob.log"); }
    QString debugLog() const { return m_dir.path() + QStringLiteral("/Debug.log"); }
};

void TestLogger::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Runs before any other slot so that layout() finds its lines in pobLog(). The false here is
    // the opposite of the true that consoleModeShowsEveryLogger passes when it wants console
    // output.
    Logger::initRoot(false, m_dir.path());
}

void TestLogger::layout_data()
{
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("logger");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("shownLogger");
    // The shown level is padded to five characters, "INFO " and "WARN ", so that it fills the
    // (.{5}) group of the pattern in layout().
    QTest::newRow("info padded") << "info" << "USB-1" << "read: 0A 1B (2 bytes)" << "INFO " << "USB-1";
    QTest::newRow("error") << "error" << "Pob" << "Conflict" << "ERROR" << "Pob";
    QTest::newRow("debug") << "debug" << "ComProxy3-2" << "packet" << "DEBUG" << "ComProxy3-2";
    QTest::newRow("warn padded") << "warn" << "TCP0-1" << "x" << "WARN " << "TCP0-1";
    // fileLines decodes UTF-8, so a Cyrillic message must come back unchanged, character for
    // character.
    QTest::newRow("utf-8 message") << "info" << "Ofd-1" << "Несуществующее устройство" << "INFO " << "Ofd-1";
    // A link name from the settings file cannot start a line of its own or send a terminal control.
    QTest::newRow("link name with controls") << "info" << "USB-a\nERROR forged\x1b[2J" << "x" << "INFO "
                                             << "USB-a\\nERROR forged\\e[2J";
}

void TestLogger::layout()
{
    QFETCH(QString, level);
    QFETCH(QString, logger);
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QFETCH(QString, shownLogger);
    const Logger log(logger);
    // The window is widened by one millisecond on each side because the stamp in the file has
    // millisecond precision. A line written at the edge of a millisecond then still falls inside
    // [before, after].
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
    // Any level text other than info, error or debug, including "warn", goes to warn().
    if (level == QLatin1String("info"))
        log.info(message);
    else if (level == QLatin1String("error"))
        log.error(message);
    else if (level == QLatin1String("debug"))
        log.debug(message);
    else
        log.warn(message);
    const QDateTime after = QDateTime::currentDateTime().addMSecs(1);

    // Every row appends to the same Pob.log, so the line this row wrote is the last one and
    // earlier rows' lines sit above it.
    const QStringList lines = fileLines(pobLog());
    QVERIFY(!lines.isEmpty());
    const QString line = lines.last();
    // Groups: the date and time with milliseconds, the five-character level, the logger name up to
    // the first ']', and the rest as the message. Because fileLines splits on '\n', a raw newline
    // in a logger name would break the record across two lines and the match would fail.
    static const QRegularExpression shape(QStringLiteral(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) (.{5}) \[([^\]]+)\] (.*)$)"));
    const QRegularExpressionMatch match = shape.match(line);
    QVERIFY2(match.hasMatch(), qPrintable(line));
    const QDateTime stamp = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    QVERIFY2(stamp >= before && stamp <= after, qPrintable(line));
    QCOMPARE(match.captured(2), shown);
    QCOMPARE(match.captured(3), shownLogger);
    // The message is compared whole, so the logger must neither escape nor trim it. Only the
    // logger name is escaped.
    QCOMPARE(match.captured(4), message);
}

void TestLogger::debugLinesGoToTheirLinkDirectory()
{
    // A second directory, so that one link's lines can be shown to land apart from the others.
    QTemporaryDir other;
    // Two spellings of one directory share one appender; a third link logs elsewhere.
    Logger::attachDebugFile(QStringLiteral("Debug-7"), m_dir.path());
    // The trailing "/./" names the same directory as m_dir.path(). Both links must end up in the
    // one Debug.log there.
    Logger::attachDebugFile(QStringLiteral("Debug-8"), m_dir.path() + QStringLiteral("/./"));
    Logger::attachDebugFile(QStringLiteral("Debug-70"), other.path());
    Logger(QStringLiteral("Debug-7")).info(QStringLiteral("record 7"));
    Logger(QStringLiteral("Debug-8")).info(QStringLiteral("record 8"));
    Logger(QStringLiteral("Debug-70")).info(QStringLiteral("record 70"));
    Logger(QStringLiteral("Ofd-7")).info(QStringLiteral("exchange line"));

    const QStringList here = fileLines(debugLog());
    // Exactly two lines: Debug-7 and Debug-8, in call order. "Debug-70" begins with "Debug-7", but
    // its line must not appear here, so routing goes by the whole logger name.
    QCOMPARE(here.size(), 2);
    QVERIFY2(here.at(0).endsWith(QStringLiteral("INFO  [Debug-7] record 7")), qPrintable(here.at(0)));
    QVERIFY2(here.at(1).endsWith(QStringLiteral("INFO  [Debug-8] record 8")), qPrintable(here.at(1)));
    const QStringList there = fileLines(other.filePath(QStringLiteral("Debug.log")));
    QCOMPARE(there.size(), 1);
    QVERIFY2(there.at(0).endsWith(QStringLiteral("INFO  [Debug-70] record 70")), qPrintable(there.at(0)));
    // The main log gets none of the Debug- lines but does get the Ofd-7 line, which has no debug
    // file of its own.
    const QString pob = fileLines(pobLog()).join(QLatin1Char('\n'));
    QVERIFY(!pob.contains(QStringLiteral("[Debug-")));
    QVERIFY(pob.contains(QStringLiteral("[Ofd-7] exchange line")));
}

void TestLogger::serviceAppenders_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("daysOld");
    // daysOld 0 keeps the file's modification time today. daysOld 3 moves it three days back,
    // which the test expects to trigger a roll-over.
    QTest::newRow("Pob.log of today: continued") << "Pob.log" << 0;
    QTest::newRow("Pob.log of three days ago: rolled") << "Pob.log" << 3;
    QTest::newRow("Debug.log of today: continued") << "Debug.log" << 0;
    QTest::newRow("Debug.log of three days ago: rolled") << "Debug.log" << 3;
}

// The files the service itself sets up roll over daily, append to what is
// there, keep fourteen rolled files and zip them.
void TestLogger::serviceAppenders()
{
    QFETCH(QString, fileName);
    QFETCH(int, daysOld);
    // A fresh directory per row, so the archives and the rolled file of one row cannot affect the
    // count of another.
    QTemporaryDir dir;
    const QString path = dir.filePath(fileName);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("earlier line\n");
    QVERIFY(file.flush());
    // The rows rely only on the file's modification time to tell today's file from an old one; the
    // file's contents are the same in both cases.
    const QDateTime written = QDateTime::currentDateTime().addDays(-daysOld);
    QVERIFY(file.setFileTime(written, QFileDevice::FileModificationTime));
    file.close();
    // Fourteen archives dated 2016-02-16 to 2016-02-29 are made in advance. A roll-over adds a
    // fifteenth, so keeping fourteen means the oldest one, 02-16, must go.
    for (int day = 16; day <= 29; ++day) {
        QFile archive(path + QStringLiteral(".2016-02-%1.zip").arg(day));
        QVERIFY(archive.open(QIODevice::WriteOnly));
    }

    // Each debug row gets its own name, Debug-a0 or Debug-a3, so attachDebugFile sets up a new
    // appender on this row's directory.
    const QString logger = fileName == QLatin1String("Pob.log") ? QStringLiteral("Pob") : QStringLiteral("Debug-a%1").arg(daysOld);
    if (fileName == QLatin1String("Pob.log"))
        Logger::initRoot(false, dir.path());
    else
        Logger::attachDebugFile(logger, dir.path());
    Logger(logger).info(QStringLiteral("fresh line"));

    const QStringList lines = fileLines(path);
    // Today's file is continued: "earlier line" plus "fresh line" makes 2 lines. A three-day-old
    // file has been rolled away, leaving only "fresh line", which makes 1.
    QCOMPARE(lines.size(), daysOld == 0 ? 2 : 1);
    QVERIFY(lines.last().endsWith(QStringLiteral("[%1] fresh line").arg(logger)));
    const QStringList rolledFilter {fileName + QStringLiteral(".*")};
    if (daysOld == 0) {
        QCOMPARE(lines.first(), QStringLiteral("earlier line"));
        // With no roll-over, the filter "<name>.*" finds just the fourteen archives made above.
        QCOMPARE(QDir(dir.path()).entryList(rolledFilter, QDir::Files).size(), 14);
        return;
    }
    // The rolled name is the file name plus the old modification date, for example
    // "Pob.log.2024-05-07" when the file is dated that day.
    const QString rolled = fileName + written.toString(QStringLiteral(".yyyy-MM-dd"));
    // The zipping may finish after the write returns, so the test waits up to ten seconds for the
    // plain rolled file to disappear.
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(dir.filePath(rolled)), 10000);
    const QStringList kept = QDir(dir.path()).entryList(rolledFilter, QDir::Files, QDir::Name);
    QCOMPARE(kept.size(), 14);
    // Sorted by name, 02-17 is now first (02-16 is gone), and the new zip comes last because its
    // date is later than any 2016 name.
    QCOMPARE(kept.first(), fileName + QStringLiteral(".2016-02-17.zip"));
    QCOMPARE(kept.last(), rolled + QStringLiteral(".zip"));
}

// Last: the console appender stays attached for the rest of the program.
void TestLogger::consoleModeShowsEveryLogger()
{
    QTemporaryDir consoleDir;
    QTemporaryDir otherLogs;
    const QString captured = consoleDir.filePath(QStringLiteral("stdout"));
    // Buffered output is flushed before the swap, so nothing written earlier lands in the captured
    // file.
    std::fflush(stdout);
    // The real stdout is kept as a duplicate descriptor and put back with dup2 once the two lines
    // are flushed.
    const int savedStdout = ::dup(STDOUT_FILENO);
    QVERIFY(std::freopen(QFile::encodeName(captured).constData(), "w", stdout));
    Logger::initRoot(true, otherLogs.path());
    Logger(QStringLiteral("Pob")).info(QStringLiteral("Start service Pob (v4782)"));
    Logger(QStringLiteral("Debug-9")).info(QStringLiteral("register record"));
    std::fflush(stdout);
    ::dup2(savedStdout, STDOUT_FILENO);
    ::close(savedStdout);

    const QStringList console = fileLines(captured);
    // Both loggers reach the console, including Debug-9, whose lines never appear in Pob.log.
    QCOMPARE(console.size(), 2);
    QVERIFY2(console.at(0).endsWith(QStringLiteral("INFO  [Pob] Start service Pob (v4782)")), qPrintable(console.at(0)));
    QVERIFY2(console.at(1).endsWith(QStringLiteral("INFO  [Debug-9] register record")), qPrintable(console.at(1)));
    const QStringList file = fileLines(otherLogs.filePath(QStringLiteral("Pob.log")));
    // The file log in otherLogs holds only the Pob line.
    QCOMPARE(file.size(), 1);
    QVERIFY(file.first().endsWith(QStringLiteral("[Pob] Start service Pob (v4782)")));
}

QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"
