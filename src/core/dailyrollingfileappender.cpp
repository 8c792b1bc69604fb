// The service log's file appender: a new file every interval, rolled files zipped in the background and pruned.
#include "dailyrollingfileappender.h"

#include "utils.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QtConcurrent/QtConcurrentRun>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>
#include <cstdio>

namespace {

// Indexed by DatePattern value, in the same order as PATTERNS and as the candidate instants in
// computeFrequency; frequencyToString reads it with m_frequency.
const char *const FREQUENCY_NAMES[] = {
    "MINUTELY_ROLLOVER", "HOURLY_ROLLOVER", "HALFDAILY_ROLLOVER",
    "DAILY_ROLLOVER", "WEEKLY_ROLLOVER", "MONTHLY_ROLLOVER",
};

// One date pattern per frequency, in the same order as FREQUENCY_NAMES; the quoted '.' is a
// literal dot, so the daily pattern turns Pob.log into Pob.log.yyyy-MM-dd, and the half-daily one
// adds AM or PM after the day.
const char *const PATTERNS[] = {
    "'.'yyyy-MM-dd-hh-mm", "'.'yyyy-MM-dd-hh", "'.'yyyy-MM-dd-a",
    "'.'yyyy-MM-dd", "'.'yyyy-ww", "'.'yyyy-MM",
};

// Entries shorter than this are stored: deflating them would only add bytes.
constexpr qint64 DEFLATE_MIN_SIZE = 64;

// Decimal, left-padded with zeros to at least width digits and never cut: number(7, 2) gives "07",
// number(123, 2) gives "123".
QString number(int value, int width)
{
    return QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0'));
}

} // namespace

// Only the clock is set here; the file name and pattern must be set and activateOptions() called
// before sink_it_ accepts lines.
DailyRollingFileAppender::DailyRollingFileAppender(Clock clock)
    : m_clock(std::move(clock))
{
}

// The pattern is only stored; it takes effect in activateOptions(), which derives the frequency
// from it.
DailyRollingFileAppender::DailyRollingFileAppender(const QString &fileName, const QString &datePattern, Clock clock)
    : m_clock(std::move(clock))
    , m_fileName(fileName)
    , m_datePattern(datePattern)
{
}

// The pending zip futures are moved out under the lock and waited for after it is released, so no
// background zip of a rolled file outlives the appender.
DailyRollingFileAppender::~DailyRollingFileAppender()
{
    QList<QFuture<void>> tasks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closeFile();
        tasks.swap(m_zipTasks);
    }
    for (QFuture<void> &task : tasks)
        task.waitForFinished();
}

QString DailyRollingFileAppender::name() const
{
    // The const getters cast away const to lock the same mutex the setters and the logging path
    // use.
    std::lock_guard<std::mutex> lock(const_cast<std::mutex &>(mutex_));
    return m_name;
}

void DailyRollingFileAppender::setName(const QString &name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    m_name = name;
}

QString DailyRollingFileAppender::fileName() const
{
    std::lock_guard<std::mutex> lock(const_cast<std::mutex &>(mutex_));
    return m_fileName;
}

void DailyRollingFileAppender::setFileName(const QString &fileName)
{
    std::lock_guard<std::mutex> lock(mutex_);
    m_fileName = fileName;
}

bool DailyRollingFileAppender::appendFile() const
{
    std::lock_guard<std::mutex> lock(const_cast<std::mutex &>(mutex_));
    return m_appendFile;
}

void DailyRollingFileAppender::setAppendFile(bool append)
{
    std::lock_guard<std::mutex> lock(mutex_);
    m_appendFile = append;
}

QString DailyRollingFileAppender::datePattern() const
{
    std::lock_guard<std::mutex> lock(const_cast<std::mutex &>(mutex_));
    return m_datePattern;
}

void DailyRollingFileAppender::setDatePattern(const QString &pattern)
{
    std::lock_guard<std::mutex> lock(mutex_);
    m_datePattern = pattern;
}

void DailyRollingFileAppender::setDatePattern(DatePattern pattern)
{
    // Any value outside MINUTELY_ROLLOVER..MONTHLY_ROLLOVER falls back to the daily pattern, so
    // PATTERNS is never indexed out of range.
    const int index = (pattern >= MINUTELY_ROLLOVER && pattern <= MONTHLY_ROLLOVER) ? pattern : DAILY_ROLLOVER;
    setDatePattern(QString::fromLatin1(PATTERNS[index]));
}

int DailyRollingFileAppender::maxBackupIndex() const
{
    std::lock_guard<std::mutex> lock(const_cast<std::mutex &>(mutex_));
    return m_maxBackupIndex;
}

void DailyRollingFileAppender::setMaxBackupIndex(int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    m_maxBackupIndex = count;
}

bool DailyRollingFileAppender::zip() const
{
    std::lock_guard<std::mutex> lock(const_cast<std::mutex &>(mutex_));
    return m_zip;
}

void DailyRollingFileAppender::setZip(bool zip)
{
    std::lock_guard<std::mutex> lock(mutex_);
    m_zip = zip;
}

QString DailyRollingFileAppender::frequencyToString() const
{
    std::lock_guard<std::mutex> lock(const_cast<std::mutex &>(mutex_));
    return QString::fromLatin1(FREQUENCY_NAMES[m_frequency]);
}

// The file's modification time is read before anything is closed or opened, since opening it
// (append or truncate) would change it.
void DailyRollingFileAppender::activateOptions()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const QFileInfo existing(m_fileName);
    const QDateTime lastModified = existing.exists() ? existing.lastModified() : QDateTime();

    // When the pattern names no frequency, m_activeDatePattern stays empty and the method returns
    // with no file open; sink_it_ then rejects every line.
    computeFrequency();
    if (m_activeDatePattern.isEmpty())
        return;
    computeRollOverTime();
    closeFile();

    // A file last written in an earlier interval is moved aside under that
    // interval's name before anything is opened, so that no mode can truncate it.
    const QDateTime intervalStart = addInterval(m_rollOverTime, -1);
    // Daily example: during day D, m_rollOverTime is D+1 00:00 and intervalStart is D 00:00; a
    // file last written on D-1 at 23:00 is older, so it is renamed with D-1's suffix and a fresh
    // file is opened.
    if (lastModified.isValid() && lastModified < intervalStart)
        rollOver(lastModified);
    if (!m_file.isOpen())
        openFile();
}

// Runs with mutex_ held by the spdlog base sink, so it shares the lock with the getters and
// setters.
void DailyRollingFileAppender::sink_it_(const spdlog::details::log_msg &msg)
{
    if (m_activeDatePattern.isEmpty()) {
        reportError(QStringLiteral("Use of appender '%1' without having a valid date pattern set").arg(m_name));
        return;
    }
    // An event at the very end of the interval already belongs to the next one.
    if (m_clock() >= m_rollOverTime)
        rollOver(QDateTime());
    // After a failed open the line is dropped; openFile reported the failure once, and the next
    // roll-over tries to open again.
    if (!m_file.isOpen())
        return;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    m_file.write(formatted.data(), qint64(formatted.size()));
}

void DailyRollingFileAppender::flush_()
{
    if (m_file.isOpen())
        m_file.flush();
}

// Formats a fixed reference instant and that instant plus each candidate interval, finest first;
// the first interval that changes the text is the finest the pattern can tell apart. For
// "'.'yyyy-MM-dd" the text is the same after 1 min, 1 h and 12 h but differs after 1 day, so the
// frequency is daily. A pattern whose text never changes is reported and leaves the appender
// inactive.
void DailyRollingFileAppender::computeFrequency()
{
    m_activeDatePattern.clear();
    const QDateTime reference(QDate(1999, 1, 1), QTime(0, 0));
    const QString referenceText = formatDateTime(reference, m_datePattern);
    const QDateTime candidates[] = {
        reference.addSecs(60), reference.addSecs(3600), reference.addSecs(43200),
        reference.addDays(1), reference.addDays(7), reference.addMonths(1),
    };
    for (int i = MINUTELY_ROLLOVER; i <= MONTHLY_ROLLOVER; ++i) {
        if (formatDateTime(candidates[i], m_datePattern) != referenceText) {
            m_frequency = DatePattern(i);
            m_activeDatePattern = m_datePattern;
            return;
        }
    }
    reportError(QStringLiteral("The pattern '%1' does not specify a frequency for appender '%2'").arg(m_datePattern, m_name));
}

// Truncates now to the start of its interval, sets the roll-over time one interval later, and
// keeps the start's formatted text as the suffix for the file that will be rolled. Hourly at
// 14:37: start 14:00, roll-over at 15:00.
void DailyRollingFileAppender::computeRollOverTime()
{
    const QDateTime now = m_clock();
    const QDate today = now.date();
    const QTime time = now.time();
    QDateTime start;
    switch (m_frequency) {
    case MINUTELY_ROLLOVER: start = QDateTime(today, QTime(time.hour(), time.minute())); break;
    case HOURLY_ROLLOVER: start = QDateTime(today, QTime(time.hour(), 0)); break;
    case HALFDAILY_ROLLOVER: start = QDateTime(today, QTime(time.hour() < 12 ? 0 : 12, 0)); break;
    case DAILY_ROLLOVER: start = QDateTime(today, QTime(0, 0)); break;
    // Weeks start on Sunday; dayOfWeek() counts Monday as 1 and Sunday as 7.
    case WEEKLY_ROLLOVER: start = QDateTime(today.addDays(-(today.dayOfWeek() % 7)), QTime(0, 0)); break;
    case MONTHLY_ROLLOVER: start = QDateTime(QDate(today.year(), today.month(), 1), QTime(0, 0)); break;
    }
    m_rollOverTime = addInterval(start, 1);
    m_rollOverSuffix = formatDateTime(start, m_activeDatePattern);
}

// A valid time names the interval a stale file belongs to (from activateOptions) and uses it
// directly. An invalid time means a scheduled roll-over: the suffix of the interval just ended is
// kept and the next interval computed; if both format alike, only the roll-over time moves on and
// the file is kept.
void DailyRollingFileAppender::rollOver(const QDateTime &time)
{
    QString suffix;
    if (time.isValid()) {
        suffix = formatDateTime(time, m_activeDatePattern);
    } else {
        suffix = m_rollOverSuffix;
        computeRollOverTime();
        if (m_rollOverSuffix == suffix)
            return;
    }

    closeFile();
    // Pruning runs before the rename so that the new rolled file brings the count back up to
    // m_maxBackupIndex rather than past it.
    prune();

    // A roll-over that cannot move the file aside keeps writing to the current
    // file: losing every later line would be worse than a long file.
    const QString target = m_fileName + suffix;
    // QFile::rename does not overwrite an existing file, so a leftover with the same suffix is
    // removed first.
    if (QFileInfo::exists(target) && !QFile::remove(target)) {
        reportError(QStringLiteral("Unable to remove file '%1' for appender '%2'").arg(target, m_name));
        openFile();
        return;
    }
    if (!QFile::rename(m_fileName, target)) {
        reportError(QStringLiteral("Unable to rename file '%1' to '%2' for appender '%3'").arg(m_fileName, target, m_name));
        openFile();
        return;
    }
    if (m_zip) {
        // Finished futures are dropped here so the list holds only pending zips; the destructor
        // waits for those.
        m_zipTasks.removeIf([](const QFuture<void> &task) { return task.isFinished(); });
        // The target name is captured by value, because the worker thread runs after m_fileName
        // and the suffix may have moved on.
        m_zipTasks.append(QtConcurrent::run([target] { zip(target); }));
    }
    openFile();
}

void DailyRollingFileAppender::zip(const QString &fileName)
{
    const QFileInfo info(fileName);
    QuaZip archive(info.absoluteFilePath() + QStringLiteral(".zip"));
    if (!archive.open(QuaZip::mdCreate))
        return;
    QFile rolled(fileName);
    if (!rolled.open(QIODevice::ReadOnly)) {
        archive.close();
        return;
    }
    const QByteArray content = rolled.readAll();
    rolled.close();

    QuaZipNewInfo entryInfo(info.fileName(), fileName);
    entryInfo.setPermissions(rolled.permissions());
    QuaZipFile entry(&archive);
    // Method 0 stores the entry uncompressed.
    const int method = content.size() >= DEFLATE_MIN_SIZE ? Z_DEFLATED : 0;
    bool complete = entry.open(QIODevice::WriteOnly, entryInfo, nullptr, 0, method, Z_DEFAULT_COMPRESSION)
        && entry.write(content) == content.size();
    entry.close();
    complete = complete && entry.getZipError() == ZIP_OK;
    archive.close();
    complete = complete && archive.getZipError() == ZIP_OK;
    // Only a complete archive replaces the rolled file (a full disk must not cost the log).
    if (complete)
        QFile::remove(fileName);
}

// A negative count goes back in time; monthly steps follow calendar months, so their lengths vary.
QDateTime DailyRollingFileAppender::addInterval(const QDateTime &time, int count) const
{
    switch (m_frequency) {
    case MINUTELY_ROLLOVER: return time.addSecs(60 * count);
    case HOURLY_ROLLOVER: return time.addSecs(3600 * count);
    case HALFDAILY_ROLLOVER: return time.addSecs(43200 * count);
    case DAILY_ROLLOVER: return time.addDays(count);
    case WEEKLY_ROLLOVER: return time.addDays(7 * count);
    case MONTHLY_ROLLOVER: return time.addMonths(count);
    }
    // Reached only if m_frequency holds no listed value; the time is then returned unchanged.
    return time;
}

bool DailyRollingFileAppender::openFile()
{
    const QFileInfo info(m_fileName);
    // The log directory is created on demand, so a missing directory does not make the first open
    // fail.
    QDir().mkpath(info.absolutePath());
    m_file.setFileName(m_fileName);
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | (m_appendFile ? QIODevice::Append : QIODevice::Truncate);
    // A success re-arms the report, so the next failure after a working open is reported again;
    // repeated failures in between are reported only once.
    if (m_file.open(mode)) {
        m_openFailureReported = false;
        return true;
    }
    if (!m_openFailureReported) {
        reportError(QStringLiteral("Unable to open file '%1' for appender '%2': %3").arg(m_fileName, m_name, m_file.errorString()));
        m_openFailureReported = true;
    }
    return false;
}

void DailyRollingFileAppender::closeFile()
{
    if (m_file.isOpen())
        m_file.close();
}

void DailyRollingFileAppender::prune()
{
    const QFileInfo info(m_fileName);
    QDir dir = info.absoluteDir();
    const QStringList rolled = dir.entryList({info.fileName() + QStringLiteral(".*")},
                                             QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Name);
    // A limit below one would reach past the list; nothing is left then.
    const qsizetype excess = qMin(rolled.size(), rolled.size() - m_maxBackupIndex + 1);
    for (qsizetype i = 0; i < excess; ++i)
        dir.remove(rolled.at(i));
}

// Written straight to stderr and flushed at once, not through the loggers.
void DailyRollingFileAppender::reportError(const QString &message) const
{
    // File names come from the settings file: escaped for the terminal or journal.
    std::fprintf(stderr, "%s\n", printable(message).toLocal8Bit().constData());
    std::fflush(stderr);
}

// Interprets a subset of the Qt date pattern letters with the C locale, so month and day names
// stay English whatever the system locale. Each run of one letter is read as a field.
// "'.'yyyy-MM-dd-a" gives the dot, a four-digit year, the literal "-" runs, a two-digit month and
// day, and AM or PM. Letters it does not know are copied as they stand.
QString DailyRollingFileAppender::formatDateTime(const QDateTime &time, const QString &pattern)
{
    const QDate date = time.date();
    const QTime clock = time.time();
    const QLocale c = QLocale::c();
    QString out;
    const qsizetype n = pattern.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar ch = pattern.at(i);
        if (ch == QLatin1Char('\'')) {
            // Quoted literal; two quotes in a row stand for one quote.
            ++i;
            // Two quotes outside a quoted section, as in "''", give one literal quote.
            if (i < n && pattern.at(i) == QLatin1Char('\'')) {
                out += QLatin1Char('\'');
                ++i;
                continue;
            }
            while (i < n) {
                if (pattern.at(i) == QLatin1Char('\'')) {
                    if (i + 1 < n && pattern.at(i + 1) == QLatin1Char('\'')) {
                        out += QLatin1Char('\'');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                out += pattern.at(i++);
            }
            continue;
        }
        qsizetype j = i;
        while (j < n && pattern.at(j) == ch)
            ++j;
        const int len = int(j - i);
        switch (ch.unicode()) {
        // Four or more y give the full year; shorter runs give the last two digits, zero-padded.
        case 'y': out += len >= 4 ? number(date.year(), 4) : number(date.year() % 100, 2); break;
        case 'M':
            out += len >= 4 ? c.monthName(date.month()) : len == 3 ? c.monthName(date.month(), QLocale::ShortFormat)
                                                                   : number(date.month(), len);
            break;
        case 'd':
            out += len >= 4 ? c.dayName(date.dayOfWeek()) : len == 3 ? c.dayName(date.dayOfWeek(), QLocale::ShortFormat)
                                                                     : number(date.day(), len);
            break;
        case 'h':
        // h and H both give the 24-hour value, at most two digits wide.
        case 'H': out += number(clock.hour(), qMin(len, 2)); break;
        case 'm': out += number(clock.minute(), qMin(len, 2)); break;
        case 's': out += number(clock.second(), qMin(len, 2)); break;
        case 'z': out += len >= 3 ? number(clock.msec(), 3) : QString::number(clock.msec()); break;
        // QDate::weekNumber is the ISO week number.
        case 'w': out += number(date.weekNumber(), qMin(len, 2)); break;
        case 'a': out += clock.hour() < 12 ? QStringLiteral("AM") : QStringLiteral("PM"); break;
        default: out += pattern.mid(i, len); break;
        }
        i = j;
    }
    return out;
}
