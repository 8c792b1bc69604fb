// Captures the lines the service logs, in the exact layout, so tests can look for them.
#include "logcapture.h"

#include "logger.h"

#include <QDeadlineTimer>
#include <QTest>
#include <spdlog/pattern_formatter.h>

// An spdlog sink that formats each message and keeps the resulting lines. One lock guards the
// formatter and another guards the lines, so formatting never blocks readers of the list.
class LogCapture::Sink : public spdlog::sinks::sink
{
public:
    QStringList lines() const
    {
        QMutexLocker locker(&m_linesLock);
        // Returns a copy, so callers can iterate while other threads keep logging.
        return m_lines;
    }
    void clear()
    {
        QMutexLocker locker(&m_linesLock);
        m_lines.clear();
    }
    void setHook(Hook hook)
    {
        QMutexLocker locker(&m_linesLock);
        m_hook = std::move(hook);
    }

    void log(const spdlog::details::log_msg &msg) override
    {
        // Formatting holds m_formatLock, so set_pattern or set_formatter from another thread
        // cannot swap the formatter mid-format.
        spdlog::memory_buf_t formatted;
        {
            QMutexLocker locker(&m_formatLock);
            m_formatter->format(msg, formatted);
        }
        QString line = QString::fromUtf8(formatted.data(), int(formatted.size()));
        // Dropping the formatter's trailing newline lets tests compare stored lines as plain text.
        if (line.endsWith(QLatin1Char('\n')))
            line.chop(1);
        Hook hook;
        {
            QMutexLocker locker(&m_linesLock);
            m_lines.append(line);
            // The hook is copied under the lock and called after it is released. A hook that
            // blocks therefore does not stop other threads from appending lines.
            hook = m_hook;
        }
        if (hook)
            hook(QString::fromUtf8(msg.logger_name.data(), int(msg.logger_name.size())),
                 QString::fromUtf8(msg.payload.data(), int(msg.payload.size())));
    }
    // Nothing to flush: lines live only in memory.
    void flush() override {}
    void set_pattern(const std::string &pattern) override
    {
        QMutexLocker locker(&m_formatLock);
        m_formatter = std::make_unique<spdlog::pattern_formatter>(pattern);
    }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override
    {
        QMutexLocker locker(&m_formatLock);
        m_formatter = std::move(formatter);
    }

private:
    QMutex m_formatLock;
    // Gives spdlog's default layout until set_pattern or set_formatter replaces it.
    std::unique_ptr<spdlog::formatter> m_formatter = std::make_unique<spdlog::pattern_formatter>();
    mutable QMutex m_linesLock;
    QStringList m_lines;
    Hook m_hook;
};

LogCapture::LogCapture(Scope scope)
    : m_sink(std::make_shared<Sink>())
{
    if (scope == Root || scope == Both)
        Logger::addRootSink(m_sink);
    if (scope == Debug || scope == Both)
        Logger::addDebugSink(m_sink);
}

LogCapture::~LogCapture()
{
    // Detaches this one sink from whichever appenders it was added to.
    Logger::removeSink(m_sink);
}

QStringList LogCapture::lines() const
{
    return m_sink->lines();
}

QStringList LogCapture::messages(const QString &logger) const
{
    // For logger "net" the tag is "[net] ", so a line "... [net] link up" yields "link up". The
    // first occurrence of the tag anywhere in the line is used.
    const QString tag = QStringLiteral("[%1] ").arg(logger);
    QStringList result;
    for (const QString &line : m_sink->lines()) {
        const int at = line.indexOf(tag);
        if (at >= 0)
            result.append(line.mid(at + tag.size()));
    }
    return result;
}

bool LogCapture::contains(const QString &logger, const QString &message) const
{
    // Compares whole message parts for equality, not substrings.
    return messages(logger).contains(message);
}

bool LogCapture::waitFor(const QString &logger, const QString &message, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (!contains(logger, message)) {
        if (deadline.hasExpired())
            return false;
        // qWait keeps the test thread's events running, so code that logs from that thread can
        // make progress.
        QTest::qWait(10);
    }
    return true;
}

void LogCapture::clear()
{
    m_sink->clear();
}

void LogCapture::setHook(Hook hook)
{
    m_sink->setHook(std::move(hook));
}
