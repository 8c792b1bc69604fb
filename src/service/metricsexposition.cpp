// The status document in the Prometheus text exposition format.
#include "metricsexposition.h"

#include <QDateTime>
#include <QJsonArray>
#include <QList>
#include <functional>

namespace {

// Escapes the three characters a Prometheus label value may not hold raw: backslash, double quote
// and newline. For example a"b becomes a\"b. It works on UTF-8 bytes, and the bytes of multi-byte
// characters never equal these ASCII values, so such characters pass through unchanged.
QByteArray labelValue(const QString &text)
{
    QByteArray out;
    for (const char c : text.toUtf8()) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

QByteArray number(double value)
{
    return QByteArray::number(value, 'g', 17);
}

// A missing or non-string time gives 0. The milliseconds are divided by 1000.0, so a fraction
// survives: a time ending in .250 seconds gives a value ending in .25.
double seconds(const QJsonValue &time)
{
    if (!time.isString())
        return 0;
    return QDateTime::fromString(time.toString(), Qt::ISODateWithMs).toMSecsSinceEpoch() / 1000.0;
}

// Every state a line can be in, as the status names them.
const char *const LINE_STATES[] = {"retrying", "open", "lost", "given up", "stopped"};

// One metric family: its header once, then one sample per link (or channel).
struct Family
{
    // Printed verbatim into the HELP and TYPE lines and at the start of every sample line, so it
    // must already be a valid metric name.
    const char *name;
    const char *type;
    const char *help;
};

// Builds the whole text in one buffer. Each family's header is written first, then its samples
// callback appends its sample lines, so every sample sits under its own header, as the format
// requires.
class Writer
{
public:
    void family(const Family &f, const std::function<void(const Family &)> &samples)
    {
        m_out += QByteArray("# HELP ") + f.name + ' ' + f.help + '\n';
        m_out += QByteArray("# TYPE ") + f.name + ' ' + f.type + '\n';
        samples(f);
    }
    // Writes one line of the form name{labels} value. With no labels the braces are left out, as
    // in pobrid_uptime_seconds 12.5.
    void sample(const Family &f, const QByteArray &labels, double value)
    {
        m_out += f.name;
        if (!labels.isEmpty())
            m_out += '{' + labels + '}';
        m_out += ' ' + number(value) + '\n';
    }
    QByteArray text() const { return m_out; }

private:
    QByteArray m_out;
};

} // namespace

// A missing "service" or "links" entry reads as an empty object or array. Missing numbers read as
// 0. With no links, the per-link and per-channel families still get their headers but no samples.
QByteArray metricsExposition(const QJsonObject &status, const ProcessStats &process)
{
    const QJsonObject service = status.value(QStringLiteral("service")).toObject();
    const QJsonArray links = status.value(QStringLiteral("links")).toArray();
    Writer w;

    w.family({"pobrid_build_info", "gauge", "Always 1; the version label names the running build."}, [&](const Family &f) {
        w.sample(f, "version=\"" + labelValue(service.value(QStringLiteral("version")).toString()) + '"', 1);
    });
    w.family({"pobrid_start_time_seconds", "gauge", "When the service started, seconds since the epoch."}, [&](const Family &f) {
        w.sample(f, {}, seconds(service.value(QStringLiteral("startedAt"))));
    });
    w.family({"pobrid_uptime_seconds", "gauge", "Seconds since the service started."}, [&](const Family &f) {
        w.sample(f, {}, service.value(QStringLiteral("uptimeSeconds")).toDouble());
    });

    // One sample per entry of links, labelled with the link's name. A link without a name gets
    // link="".
    auto perLink = [&](const Family &f, const std::function<double(const QJsonObject &)> &value) {
        w.family(f, [&](const Family &family) {
            for (const QJsonValue &link : links) {
                const QJsonObject l = link.toObject();
                w.sample(family, "link=\"" + labelValue(l.value(QStringLiteral("name")).toString()) + '"', value(l));
            }
        });
    };
    // Gives an empty object when the key is missing or not an object, so the state comparisons
    // below yield 0 rather than failing.
    auto part = [](const QJsonObject &link, const char *key) { return link.value(QLatin1String(key)).toObject(); };
    // The JSON value equals the Latin-1 string only when it is the string "open". Any other state,
    // or none at all, gives 0.
    perLink({"pobrid_line_up", "gauge", "1 while the line to the register is open."}, [&](const QJsonObject &l) {
        return part(l, "line").value(QStringLiteral("state")) == QLatin1String("open") ? 1 : 0;
    });
    // Each link gets one sample for every entry of LINE_STATES, so five per link. For a line that
    // is "lost", the lost sample is 1 and the other four are 0. A state outside the list leaves
    // all five at 0.
    w.family({"pobrid_line_state", "gauge", "1 for the line's current state, 0 for the others."}, [&](const Family &f) {
        for (const QJsonValue &link : links) {
            const QJsonObject l = link.toObject();
            const QString current = part(l, "line").value(QStringLiteral("state")).toString();
            const QByteArray name = "link=\"" + labelValue(l.value(QStringLiteral("name")).toString()) + '"';
            for (const char *state : LINE_STATES)
                w.sample(f, name + ",state=\"" + state + '"', current == QLatin1String(state) ? 1 : 0);
        }
    });
    perLink({"pobrid_link_running", "gauge", "1 while the register's link protocol runs (version accepted)."}, [&](const QJsonObject &l) {
        return part(l, "link").value(QStringLiteral("state")) == QLatin1String("running") ? 1 : 0;
    });
    perLink({"pobrid_line_received_bytes_total", "counter", "Bytes received from the register over its line."}, [&](const QJsonObject &l) {
        return part(l, "line").value(QStringLiteral("bytesFromRegister")).toDouble();
    });
    perLink({"pobrid_line_sent_bytes_total", "counter", "Bytes sent to the register over its line."}, [&](const QJsonObject &l) {
        return part(l, "line").value(QStringLiteral("bytesToRegister")).toDouble();
    });
    perLink({"pobrid_trace_records_total", "counter", "Trace records of the register written to Debug.log."}, [&](const QJsonObject &l) {
        return l.value(QStringLiteral("traceRecords")).toDouble();
    });

    // skipZero: a zero value means "none yet" and gives no sample.
    auto perChannel = [&](const Family &f, const std::function<double(const QJsonObject &)> &value, bool skipZero = false) {
        w.family(f, [&](const Family &family) {
            for (const QJsonValue &link : links) {
                const QJsonObject l = link.toObject();
                const QByteArray name = "link=\"" + labelValue(l.value(QStringLiteral("name")).toString()) + '"';
                // Every channel of every link gets a sample labelled with both the link name and
                // the channel number. A missing channel number prints as 0.
                for (const QJsonValue &channel : l.value(QStringLiteral("channels")).toArray()) {
                    const QJsonObject c = channel.toObject();
                    const double v = value(c);
                    // Only the family built with skipZero set leaves out zero values. The counters
                    // keep their zero samples.
                    if (skipZero && v == 0)
                        continue;
                    w.sample(family, name + ",channel=\"" + QByteArray::number(c.value(QStringLiteral("channel")).toInt()) + '"', v);
                }
            }
        });
    };
    // Captures the key pointer. Every caller below passes a string literal, which lives for the
    // whole program.
    auto counter = [](const char *key) {
        return [key](const QJsonObject &c) { return c.value(QLatin1String(key)).toDouble(); };
    };
    perChannel({"pobrid_channel_connected", "gauge", "1 while the channel's TCP connection to the OFD server is up."}, [](const QJsonObject &c) {
        return c.value(QStringLiteral("state")) == QLatin1String("connected") ? 1 : 0;
    });
    perChannel({"pobrid_channel_sent_bytes_total", "counter", "Bytes of the register relayed to the OFD server."}, counter("bytesToServer"));
    perChannel({"pobrid_channel_received_bytes_total", "counter", "Bytes of the OFD server relayed to the register."}, counter("bytesFromServer"));
    perChannel({"pobrid_channel_sent_records_total", "counter", "DATA records of the register relayed to the OFD server."}, counter("dataRecordsToServer"));
    perChannel({"pobrid_channel_received_records_total", "counter", "DATA records sent to the register with the server's bytes."}, counter("dataRecordsFromServer"));
    perChannel({"pobrid_channel_connections_total", "counter", "TCP connections to the OFD server established."}, counter("connections"));
    perChannel({"pobrid_channel_connection_failures_total", "counter", "TCP connection attempts to the OFD server that failed."}, counter("connectionFailures"));
    perChannel({"pobrid_channel_dropped_bytes_total", "counter", "Bytes of the register dropped for want of a connection to the OFD server."}, counter("bytesDropped"));
    // No sample before the first exchange: an alert on its age must not fire after every start.
    perChannel({"pobrid_channel_last_exchange_timestamp_seconds", "gauge", "Last DATA record either way, seconds since the epoch; no sample before the first."}, [](const QJsonObject &c) {
        // Takes the later of the two times. A missing time counts as 0, so the other one wins.
        // With both missing the result is 0, and that channel gives no sample.
        return qMax(seconds(c.value(QStringLiteral("lastDataToServerAt"))), seconds(c.value(QStringLiteral("lastDataFromServerAt"))));
    }, true);

    // A negative value gives no family at all, not even its header.
    auto processFamily = [&](const Family &f, double value) {
        if (value >= 0)
            w.family(f, [&](const Family &family) { w.sample(family, {}, value); });
    };
    processFamily({"process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds."}, process.cpuSeconds);
    processFamily({"process_open_fds", "gauge", "Number of open file descriptors."}, process.openFds);
    processFamily({"process_max_fds", "gauge", "Maximum number of open file descriptors."}, process.maxFds);
    processFamily({"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes."}, process.virtualMemoryBytes);
    processFamily({"process_resident_memory_bytes", "gauge", "Resident memory size in bytes."}, process.residentMemoryBytes);
    processFamily({"process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds."}, process.startTimeSeconds);
    // The text ends with the newline of its last sample line.
    return w.text();
}
