// pobridctl status --check: the status document as the one line and exit code of a monitoring plugin.
#include "statuscheck.h"

#include "statustext.h"
#include "utils.h"

#include <QDateTime>
#include <QJsonArray>

namespace {

// Milliseconds since the epoch of an ISO 8601 time, with or without milliseconds; a value that is
// not a string gives 0, which the callers read as "no time".
qint64 msOf(const QJsonValue &time)
{
    return time.isString() ? QDateTime::fromString(time.toString(), Qt::ISODateWithMs).toMSecsSinceEpoch() : 0;
}

// Outside text on the plugin's line: escaped, and without the bar that
// would start the performance data.
QString outside(const QJsonValue &text)
{
    // The control characters are escaped first; then each '|' becomes its escaped form, so a link
    // name or error cannot end the text early and start false performance data.
    return printable(text.toString()).replace(QLatin1Char('|'), QLatin1String("\\x7c"));
}

// " (Not found device 1-9.9)" when the line said why.
QString reason(const QJsonObject &line)
{
    // Only a string lastError adds the parenthesised reason; a missing or null one leaves the
    // message ending at the duration.
    const QJsonValue error = line.value(QStringLiteral("lastError"));
    return error.isString() ? QStringLiteral(" (%1)").arg(outside(error)) : QString();
}

} // namespace

StatusCheck::StatusCheck(const QJsonObject &status)
{
    // Ages are measured against the service's own "now", not this machine's clock, so they agree
    // with what the service itself saw.
    const qint64 now = msOf(status.value(QStringLiteral("now")));
    const QJsonArray links = status.value(QStringLiteral("links")).toArray();
    qint64 up = 0;
    qint64 toServer = 0;
    qint64 fromServer = 0;
    qint64 dropped = 0;
    for (const QJsonValue &value : links) {
        const QJsonObject link = value.toObject();
        const QString name = QStringLiteral("link ") + outside(link.value(QStringLiteral("name")));
        const QJsonObject line = link.value(QStringLiteral("line")).toObject();
        const QString state = line.value(QStringLiteral("state")).toString();
        const qint64 since = msOf(line.value(QStringLiteral("since")));
        // Whole seconds, clamped at 0 for a "since" later than "now"; a missing "since" counts as
        // 0. Example: now 12:00:30.500, since 12:00:00.000 gives 30500 ms, which is 30 s.
        const qint64 age = since ? qMax<qint64>(0, now - since) / 1000 : 0;
        if (state == QLatin1String("open")) {
            ++up;
        } else if (state == QLatin1String("retrying")) {
            // Example: retrying for 299 s is a Warning, and 300 s or more is Critical, with
            // RETRYING_CRITICAL_SECONDS at 300.
            problem(age < RETRYING_CRITICAL_SECONDS ? Warning : Critical,
                    QStringLiteral("%1 retrying for %2%3").arg(name, durationText(age), reason(line)));
        } else {
            // Any state other than open or retrying is Critical, and its raw name is shown,
            // escaped.
            problem(Critical, QStringLiteral("%1 %2 for %3%4").arg(name, outside(line.value(QStringLiteral("state"))), durationText(age), reason(line)));
        }
        // Traffic is summed over every channel of every link, whatever the state of that link's
        // line.
        for (const QJsonValue &c : link.value(QStringLiteral("channels")).toArray()) {
            const QJsonObject channel = c.toObject();
            toServer += channel.value(QStringLiteral("bytesToServer")).toInteger();
            fromServer += channel.value(QStringLiteral("bytesFromServer")).toInteger();
            dropped += channel.value(QStringLiteral("bytesDropped")).toInteger();
            // A failed last attempt is a Warning even on an open link; problem() keeps the worse
            // code if the link is already Critical.
            if (channel.value(QStringLiteral("lastAttemptFailed")).toBool())
                problem(Warning, QStringLiteral("%1 channel %2 failed to connect (%3)")
                                     .arg(name)
                                     .arg(channel.value(QStringLiteral("channel")).toInt())
                                     .arg(outside(channel.value(QStringLiteral("lastError")))));
        }
    }
    // Example: 3 links with 2 open give "2 of 3 links up".
    m_summary = links.isEmpty() ? QStringLiteral("no links") : QStringLiteral("%1 of %2 links up").arg(up).arg(links.size());
    // Performance data in the plugin syntax label=value;warn;crit;min: the link counts have no
    // thresholds and a minimum of 0, and the trailing "c" marks the byte totals as counters.
    m_performance = QStringLiteral("links=%1;;;0 links_up=%2;;;0 bytes_to_server=%3c bytes_from_server=%4c bytes_dropped=%5c")
                        .arg(links.size())
                        .arg(up)
                        .arg(toServer)
                        .arg(fromServer)
                        .arg(dropped);
}

StatusCheck StatusCheck::unknown(const QString &reason)
{
    // The check is left with no performance data, so text() writes no bar.
    StatusCheck check;
    check.m_code = Unknown;
    check.m_summary = reason;
    return check;
}

void StatusCheck::problem(Code code, const QString &text)
{
    // Relies on the enum's order Ok < Warning < Critical < Unknown, so the worst code seen wins; a
    // Warning after a Critical keeps Critical.
    m_code = qMax(m_code, code);
    m_problems << text;
}

QString StatusCheck::text() const
{
    // Indexed by m_code, so the order of these names must follow the Code values 0 to 3.
    static const char *const names[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    QString line = QStringLiteral("POBRID %1: %2").arg(QLatin1String(names[m_code]), m_summary);
    if (!m_problems.isEmpty())
        line += QStringLiteral("; ") + m_problems.join(QStringLiteral("; "));
    if (!m_performance.isEmpty())
        line += QStringLiteral(" | ") + m_performance;
    return line + QLatin1Char('\n');
}
