// Named loggers made on demand, all writing through the service's shared appenders.
#include "logger.h"

#include "dailyrollingfileappender.h"
#include "utils.h"

#include <QDateTime>
#include <QMutex>
#include <QMutexLocker>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <QDir>
#include <unordered_map>

namespace {

// Loggers whose name begins with this prefix are routed to the debug appenders instead of the root
// ones.
const char DEBUG_PREFIX[] = "Debug-";

// Renders each line as local time to the millisecond, the five-character level, the logger name in
// brackets and the message, ending with a newline.
class LayoutFormatter : public spdlog::formatter
{
public:
    void format(const spdlog::details::log_msg &msg, spdlog::memory_buf_t &dest) override
    {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count();
        const QByteArray stamp = QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")).toLatin1();
        dest.append(stamp.constData(), stamp.constData() + stamp.size());
        dest.push_back(' ');
        const char *level = levelName(msg.level);
        // Every name from levelName is exactly five characters, so exactly five bytes are copied.
        dest.append(level, level + 5);
        dest.push_back(' ');
        dest.push_back('[');
        dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
        dest.push_back(']');
        dest.push_back(' ');
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }

    // Has no state to copy, so a fresh instance does the job.
    std::unique_ptr<spdlog::formatter> clone() const override
    {
        return std::make_unique<LayoutFormatter>();
    }

private:
    static const char *levelName(spdlog::level::level_enum level)
    {
        switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO ";
        case spdlog::level::warn: return "WARN ";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "FATAL";
        default: return "OFF  ";
        }
    }
};

// Process-wide routing state. root fans out to the main appenders; loggers caches one logger per
// unescaped name; the three maps are read and written only under lock, while the sinks themselves
// are thread-safe dist_sinks.
struct Registry
{
    std::shared_ptr<spdlog::sinks::dist_sink_mt> root = std::make_shared<spdlog::sinks::dist_sink_mt>();
    // What every debug logger writes to besides its own Debug.log: the console.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> debug = std::make_shared<spdlog::sinks::dist_sink_mt>();
    QMutex lock;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    // Each debug logger's own fan-out: the shared debug sinks, then its Debug.log.
    std::unordered_map<std::string, std::shared_ptr<spdlog::sinks::dist_sink_mt>> debugRoutes;
    // One Debug.log appender per log directory (clean absolute path).
    std::unordered_map<std::string, spdlog::sink_ptr> debugFiles;
};

Registry &registry()
{
    // A function-local static, built once on first use, even if several threads make that first
    // call.
    static Registry r;
    return r;
}

// Returns the cached logger for a name, or builds one. An ordinary name writes to root. A Debug-
// name gets its own fan-out that at first holds only the shared debug sink, until attachDebugFile
// adds a Debug.log.
std::shared_ptr<spdlog::logger> loggerFor(const QString &name)
{
    Registry &r = registry();
    const std::string key = name.toStdString();
    QMutexLocker locker(&r.lock);
    auto it = r.loggers.find(key);
    if (it != r.loggers.end())
        return it->second;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = r.root;
    if (name.startsWith(QLatin1String(DEBUG_PREFIX))) {
        sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
        sink->add_sink(r.debug);
        r.debugRoutes.emplace(key, sink);
    }
    // Names carry link names from the settings file or a device: escaped, so
    // that a line can never be made to look like two.
    auto logger = std::make_shared<spdlog::logger>(printable(name).toStdString(), sink);
    // The service logs everything from DEBUG up, and every line reaches its file at once.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    r.loggers.emplace(key, logger);
    return logger;
}

// The message is passed as UTF-8 bytes with an empty source location; the formatter does not print
// one.
void log(const std::shared_ptr<spdlog::logger> &logger, spdlog::level::level_enum level, const QString &message)
{
    const QByteArray utf8 = message.toUtf8();
    logger->log(spdlog::source_loc{}, level, spdlog::string_view_t(utf8.constData(), size_t(utf8.size())));
}

} // namespace

Logger::Logger(const QString &name)
    : m_logger(loggerFor(name))
{
}

void Logger::trace(const QString &message) const { log(m_logger, spdlog::level::trace, message); }
void Logger::debug(const QString &message) const { log(m_logger, spdlog::level::debug, message); }
void Logger::info(const QString &message) const { log(m_logger, spdlog::level::info, message); }
void Logger::warn(const QString &message) const { log(m_logger, spdlog::level::warn, message); }
void Logger::error(const QString &message) const { log(m_logger, spdlog::level::err, message); }

QString Logger::name() const
{
    return QString::fromStdString(m_logger->name());
}

std::unique_ptr<spdlog::formatter> Logger::layout()
{
    return std::make_unique<LayoutFormatter>();
}

void Logger::addRootSink(const spdlog::sink_ptr &sink)
{
    // The sink is given the shared layout before it becomes reachable, so it never writes a line
    // in another format.
    sink->set_formatter(layout());
    registry().root->add_sink(sink);
}

void Logger::addDebugSink(const spdlog::sink_ptr &sink)
{
    sink->set_formatter(layout());
    registry().debug->add_sink(sink);
}

void Logger::removeSink(const spdlog::sink_ptr &sink)
{
    // Removes the sink from both fan-outs, so a console added to both is removed from both.
    registry().root->remove_sink(sink);
    registry().debug->remove_sink(sink);
}

namespace {

// Daily roll-over, appended to across restarts, two weeks of zipped history.
std::shared_ptr<DailyRollingFileAppender> rollingFile(const QString &name, const QString &logsDir, const QString &fileName)
{
    // Settings apply only through activateOptions(), which is called last.
    auto appender = std::make_shared<DailyRollingFileAppender>();
    appender->setFileName(logsDir + QDir::separator() + fileName);
    appender->setDatePattern(DailyRollingFileAppender::DAILY_ROLLOVER);
    appender->setAppendFile(true);
    appender->setMaxBackupIndex(14);
    appender->setZip(true);
    appender->setName(name);
    appender->activateOptions();
    return appender;
}

} // namespace

// In console mode one stdout sink is added to both fan-outs, so main and debug lines share the
// console; Pob.log is added to the root fan-out only.
void Logger::initRoot(bool consoleMode, const QString &logsDir)
{
    if (consoleMode) {
        // One console appender for the main and the debug loggers alike.
        const auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        addRootSink(console);
        addDebugSink(console);
    }
    addRootSink(rollingFile(QStringLiteral("file"), logsDir, QStringLiteral("Pob.log")));
}

void Logger::attachDebugFile(const QString &loggerName, const QString &logsDir)
{
    // Built before r.lock is taken: loggerFor takes that same lock and creates the route looked up
    // below.
    const Logger logger(loggerName);
    Registry &r = registry();
    QMutexLocker locker(&r.lock);
    const auto route = r.debugRoutes.find(loggerName.toStdString());
    if (route == r.debugRoutes.end())
        return;
    // "logs" and "./logs/" are one directory and so one Debug.log.
    const std::string dir = QDir::cleanPath(QDir(logsDir).absolutePath()).toStdString();
    // Keyed by the cleaned absolute directory; the first link to ask for a directory creates its
    // appender, and later ones share it.
    spdlog::sink_ptr &file = r.debugFiles[dir];
    if (!file) {
        file = rollingFile(QStringLiteral("debug"), logsDir, QStringLiteral("Debug.log"));
        file->set_formatter(layout());
    }
    // Replaces the logger's sinks, so a later call with another directory moves it to that
    // directory's Debug.log only.
    route->second->set_sinks({r.debug, file});
}
