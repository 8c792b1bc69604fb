// The status document as a person reads it: one block per link.
#include "statustext.h"

#include "utils.h"

#include <QDateTime>
#include <QJsonArray>
#include <QLocale>
#include <QStringList>

namespace {

qint64 msOf(const QJsonValue &time)
{
    return time.isString() ? QDateTime::fromString(time.toString(), Qt::ISODateWithMs).toMSecsSinceEpoch() : 0;
}

// Turns the document's times into text, with every age measured from the document's "now" and not
// from this machine's clock.
class Ages
{
public:
    explicit Ages(const QJsonObject &status)
        : m_now(msOf(status.value(QStringLiteral("now"))))
    {
    }
    // " since Sat 2026-12-12 13:01:57 MSK (3 s ago)", as systemctl status
    // shows it: the local time to compare with other logs, and the age.
    QString since(const QJsonValue &time) const
    {
        // With no time at all this returns nothing, so the line shows only the state.
        return msOf(time) ? QStringLiteral(" since ") + at(time) : QString();
    }
    // "Sat 2026-12-12 13:01:57 MSK (3 s ago)", or "never".
    QString at(const QJsonValue &time) const
    {
        const qint64 ms = msOf(time);
        return ms ? QStringLiteral("%1 (%2)").arg(localTime(ms), ago(time)) : QStringLiteral("never");
    }
    // "2 min ago", or "never".
    QString ago(const QJsonValue &time) const
    {
        const qint64 ms = msOf(time);
        // Example: now minus the time is 125000 ms, which is 125 s, giving "2 min ago"; a time
        // later than "now" shows as "0 s ago".
        return ms ? QStringLiteral("%1 ago").arg(durationText(qMax<qint64>(0, m_now - ms) / 1000)) : QStringLiteral("never");
    }

private:
    static QString localTime(qint64 ms)
    {
        // The C locale keeps day names in English whatever the user's locale; the "t" format adds
        // the local zone's abbreviation.
        return QLocale::c().toString(QDateTime::fromMSecsSinceEpoch(ms).toLocalTime(), QStringLiteral("ddd yyyy-MM-dd HH:mm:ss t"));
    }

    qint64 m_now;
};

// A text of the document that came from outside (a settings value, a host
// name, a server's reason): control characters escaped for the terminal.
QString outside(const QJsonObject &object, const char *key)
{
    // A missing key gives an empty string.
    return printable(object.value(QLatin1String(key)).toString());
}

QString attachmentText(const QJsonObject &a)
{
    // "usb" and "serial" are the only kinds recognised; anything else, including a missing kind,
    // gives the fallback text.
    if (a.value(QStringLiteral("kind")) == QLatin1String("usb"))
        return QStringLiteral("USB %1").arg(outside(a, "port"));
    if (a.value(QStringLiteral("kind")) == QLatin1String("serial"))
        return QStringLiteral("serial, software's port %1, register's port %2, protocol %3")
            .arg(outside(a, "appPort"), outside(a, "devPort"))
            .arg(a.value(QStringLiteral("protocol")).toInt());
    return QStringLiteral("unknown attachment");
}

// "via http proxy p:3128" or "directly"; empty in a document without it.
QString routeText(const QJsonObject &channel)
{
    const QString via = outside(channel, "via");
    if (via.isEmpty())
        return QString();
    // The leading space is there because the result is appended directly after host:port.
    return via == QLatin1String("direct") ? QStringLiteral(" directly") : QStringLiteral(" via ") + via;
}

QString count(qint64 n, const char *one, const char *many)
{
    // Only exactly 1 takes the singular form; 0 reads "0 bytes".
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

} // namespace

// Each unit truncates, and only the two largest units are shown. Example: 3725 s gives "1 h 2
// min", and 90061 s gives "1 d 1 h".
QString durationText(qint64 seconds)
{
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 min").arg(seconds / 60);
    if (seconds < 86400)
        return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg(seconds % 3600 / 60);
    return QStringLiteral("%1 d %2 h").arg(seconds / 86400).arg(seconds % 86400 / 3600);
}

QString statusText(const QJsonObject &status)
{
    const Ages ages(status);
    const QJsonObject service = status.value(QStringLiteral("service")).toObject();
    QStringList out;
    out << QStringLiteral("pobrid %1, pid %2, up %3")
               .arg(outside(service, "version"))
               .arg(service.value(QStringLiteral("pid")).toInteger())
               .arg(durationText(service.value(QStringLiteral("uptimeSeconds")).toInteger()));
    out << QStringLiteral("settings file: %1").arg(outside(service, "settingsFile"));
    out << QStringLiteral("log directory: %1").arg(outside(service, "logsDir"));
    out << QStringLiteral("hotplug mode:  %1").arg(service.value(QStringLiteral("hotplug")).toBool() ? QStringLiteral("on") : QStringLiteral("off"));
    const QJsonValue metrics = service.value(QStringLiteral("metrics"));
    // A string value is shown as the metrics setting; any other value, such as null or a missing
    // key, reads "off".
    out << QStringLiteral("metrics:       %1").arg(metrics.isString() ? printable(metrics.toString()) : QStringLiteral("off"));

    const QJsonArray links = status.value(QStringLiteral("links")).toArray();
    if (links.isEmpty())
        out << QString() << QStringLiteral("no links");
    for (const QJsonValue &value : links) {
        const QJsonObject link = value.toObject();
        const QJsonObject line = link.value(QStringLiteral("line")).toObject();
        const QJsonObject proto = link.value(QStringLiteral("link")).toObject();
        out << QString() << QStringLiteral("link %1: %2").arg(outside(link, "name"), attachmentText(link.value(QStringLiteral("attachment")).toObject()));
        // Example: "open since Sat ... (3 s ago); 120 bytes from the register, 40 to it".
        out << QStringLiteral("  line:      %1%2; %3 bytes from the register, %4 to it")
                   .arg(outside(line, "state"), ages.since(line.value(QStringLiteral("since"))))
                   .arg(line.value(QStringLiteral("bytesFromRegister")).toInteger())
                   .arg(line.value(QStringLiteral("bytesToRegister")).toInteger());
        if (line.value(QStringLiteral("lastError")).isString())
            out << QStringLiteral("             last error at %1: %2").arg(ages.at(line.value(QStringLiteral("lastErrorAt"))), outside(line, "lastError"));
        const QJsonValue version = proto.value(QStringLiteral("version"));
        // The register's version is shown only while the link's state is "running" and the version
        // is not JSON null.
        out << QStringLiteral("  link:      %1%2%3")
                   .arg(outside(proto, "state"),
                        // The last answer stays in the document; while paused it is history.
                        version.isNull() || proto.value(QStringLiteral("state")) != QLatin1String("running")
                            ? QString()
                            : QStringLiteral(" (register's version %1)").arg(version.toInt()),
                        ages.since(proto.value(QStringLiteral("since"))));
        for (const QJsonValue &c : link.value(QStringLiteral("channels")).toArray()) {
            const QJsonObject ch = c.toObject();
            const QString state = outside(ch, "state");
            const QString host = outside(ch, "host");
            QString head = QStringLiteral("  channel %1: %2").arg(ch.value(QStringLiteral("channel")).toInt()).arg(state);
            if (!host.isEmpty()) {
                // The route is appended only when the document carries "via".
                const QString target = QStringLiteral("%1:%2").arg(host).arg(ch.value(QStringLiteral("port")).toInt()) + routeText(ch);
                const bool current = state == QLatin1String("connected") || state == QLatin1String("connecting");
                // While connected or connecting, the target is the current peer ("to h:p"); in any
                // other state it is shown in parentheses as the last target.
                head += current ? QStringLiteral(" to ") + target : QStringLiteral(" (") + target + QLatin1Char(')');
            }
            out << head + ages.since(ch.value(QStringLiteral("since")));
            const qint64 connections = ch.value(QStringLiteral("connections")).toInteger();
            const qint64 failures = ch.value(QStringLiteral("connectionFailures")).toInteger();
            // A channel that has no host and has never connected or failed gets only its head
            // line, without counters.
            if (host.isEmpty() && connections == 0 && failures == 0)
                continue;
            out << QStringLiteral("             %1 sent in %2, %3 received in %4; %5 dropped")
                       .arg(count(ch.value(QStringLiteral("bytesToServer")).toInteger(), "byte", "bytes"),
                            count(ch.value(QStringLiteral("dataRecordsToServer")).toInteger(), "DATA record", "DATA records"),
                            count(ch.value(QStringLiteral("bytesFromServer")).toInteger(), "byte", "bytes"),
                            count(ch.value(QStringLiteral("dataRecordsFromServer")).toInteger(), "DATA record", "DATA records"),
                            count(ch.value(QStringLiteral("bytesDropped")).toInteger(), "byte", "bytes"));
            // The number of lost connections is shown bare because "lost" already follows it.
            out << QStringLiteral("             %1 made, %2 lost, %3; last DATA sent %4, received %5")
                       .arg(count(connections, "connection", "connections"),
                            QString::number(ch.value(QStringLiteral("connectionsLost")).toInteger()),
                            count(failures, "failed attempt", "failed attempts"),
                            ages.ago(ch.value(QStringLiteral("lastDataToServerAt"))), ages.ago(ch.value(QStringLiteral("lastDataFromServerAt"))));
            if (ch.value(QStringLiteral("lastError")).isString())
                out << QStringLiteral("             last error at %1: %2").arg(ages.at(ch.value(QStringLiteral("lastErrorAt"))), outside(ch, "lastError"));
        }
        out << QStringLiteral("  trace records written to Debug.log: %1").arg(link.value(QStringLiteral("traceRecords")).toInteger());
    }
    // Lines are joined and the text ends with a line feed.
    return out.join(QLatin1Char('\n')) + QLatin1Char('\n');
}
