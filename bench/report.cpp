// Turns the bench's measurements into bench/results: a JSON file and a Markdown table with the targets marked.
#include "report.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>
#include <functional>

namespace {

// Three decimals below 1 ms, one from 1 ms up, so 0.4567 → "0.457" and 12.34 → "12.3". NaN becomes
// "n/a".
QString ms(double v)
{
    return std::isnan(v) ? QStringLiteral("n/a") : QString::number(v, 'f', v < 1 ? 3 : 1);
}

QString fixed(double v, int precision)
{
    return std::isnan(v) ? QStringLiteral("n/a") : QString::number(v, 'f', precision);
}

// The quotient a / b, with one decimal below 10 and none from 10 up: 3.46 → "3.5×", 24.6 → "25×".
// It gives "n/a" when either value is NaN or b is not positive.
QString ratio(double a, double b)
{
    return std::isnan(a) || std::isnan(b) || b <= 0 ? QStringLiteral("n/a") : QStringLiteral("%1×").arg(a / b, 0, 'f', a / b < 10 ? 1 : 0);
}

// Callers pass measured as "value is not NaN". So a missing figure reads "not measured", never
// "missed".
QString verdict(bool measured, bool met)
{
    if (!measured)
        return QStringLiteral("not measured");
    return met ? QStringLiteral("**met**") : QStringLiteral("**missed**");
}

// Where each measured path's floor comes from: the socat relay in the same direction.
struct LatencyPath
{
    // Label shown in both the latency table and the targets table.
    QString name;
    QString path;   // JSON path of the samples, without the figure
    QString floor;  // JSON path of the floor's samples in the same direction
};

// Each register → server path is paired with the floor's to_server samples, and each server →
// register path with to_register. The software's ENQ → ACK counts as upward. Both markdown() and
// targets() walk this same list in this order.
QList<LatencyPath> latencyPaths()
{
    const QString up = QStringLiteral("floor/to_server");
    const QString down = QStringLiteral("floor/to_register");
    return {
        {QStringLiteral("USB register → server"), QStringLiteral("usb/to_server"), up},
        {QStringLiteral("USB server → register (grant outstanding)"), QStringLiteral("usb/to_register"), down},
        {QStringLiteral("USB server → register, channel 1 connecting to a silent port"), QStringLiteral("usb/while_other_channel_connects"), down},
        {QStringLiteral("serial p3 register → server"), QStringLiteral("serial3/to_server"), up},
        {QStringLiteral("serial p3 server → register (grant outstanding)"), QStringLiteral("serial3/to_register"), down},
        {QStringLiteral("serial p3 server → register, channel 1 connecting to a silent port"), QStringLiteral("serial3/while_other_channel_connects"), down},
        {QStringLiteral("serial p2 register → server"), QStringLiteral("serial2/to_server"), up},
        {QStringLiteral("serial p2 server → register (grant outstanding), whole record"), QStringLiteral("serial2/to_register"), down},
        {QStringLiteral("serial p2 server send → ENQ on the register's line"), QStringLiteral("serial2/server_to_enq"), down},
        {QStringLiteral("serial p2 software's ENQ → its ACK"), QStringLiteral("serial2/software_enq_to_ack"), up},
    };
}

const QString USB = QStringLiteral("usb");
const QString SERIAL3 = QStringLiteral("serial3");

// Any value other than "usb" is labelled serial p3.
QString linkName(const QString &link)
{
    return link == USB ? QStringLiteral("USB") : QStringLiteral("serial p3");
}

}

// Walks a slash-separated path. A step that parses as an integer indexes an array, and any other
// step picks an object member. For example, "usb/to_server/median_ms" reads
// root["usb"]["to_server"]["median_ms"]. A missing step or a non-numeric leaf yields NaN rather
// than failing. That NaN is what the tables print as "n/a".
double Report::number(const QJsonObject &root, const QString &path)
{
    QJsonValue v = root;
    for (const QString &key : path.split(QLatin1Char('/'))) {
        bool isIndex = false;
        const int index = key.toInt(&isIndex);
        v = isIndex ? v.toArray().at(index) : v.toObject().value(key);
    }
    return v.isDouble() ? v.toDouble() : qQNaN();
}

double Report::number(const QString &path) const
{
    return number(m_root, path);
}

// Throughput as a percentage of the ceiling: 30 000 B/s against a 40 000 B/s ceiling gives 75. A
// missing figure on either side makes it NaN.
double Report::ceilingShare(const QJsonObject &root, const QString &link)
{
    return 100 * number(root, link + QStringLiteral("/throughput/bytes_per_second")) / number(root, link + QStringLiteral("/ceiling/bytes_per_second"));
}

// Writes a table with a "Before" column only when a comparison run is loaded. Each row's figure is
// a function of a JSON root, so this run and the earlier run are read by exactly the same code.
QString Report::targets() const
{
    const bool withBefore = !m_before.isEmpty();
    QString t;
    t += withBefore ? QStringLiteral("| Target | Measured | Before | socat floor | Verdict |\n|---|---|---|---|---|\n")
                    : QStringLiteral("| Target | Measured | socat floor | Verdict |\n|---|---|---|---|\n");
    // One target: its figure is read the same way from this run and from the run it is compared with.
    using Figure = std::function<double(const QJsonObject &)>;
    using Text = std::function<QString(const QJsonObject &, double)>;
    const Text plain = [](const QJsonObject &, double v) { return ms(v); };
    // atLeast picks ≥ over ≤. A NaN value fails both comparisons, and the verdict then says "not
    // measured". The Before cell is computed from m_before with the same figure and shows "n/a" on
    // its own when missing there.
    const auto row = [&](const QString &target, bool atLeast, double limit, const Figure &figure, const QString &unit, const QString &floor,
                         const Text &text) {
        const double value = figure(m_root);
        const bool met = atLeast ? value >= limit : value <= limit;
        // The unit is appended only to a number, so a missing value shows bare "n/a".
        const auto shown = [&](const QJsonObject &root, double v) { return std::isnan(v) ? QStringLiteral("n/a") : text(root, v) + unit; };
        const QString measured = shown(m_root, value);
        t += withBefore ? QStringLiteral("| %1 | %2 | %3 | %4 | %5 |\n").arg(target, measured, shown(m_before, figure(m_before)), floor, verdict(!std::isnan(value), met))
                        : QStringLiteral("| %1 | %2 | %3 | %4 |\n").arg(target, measured, floor, verdict(!std::isnan(value), met));
    };
    // Binds a fixed JSON path into a Figure, so the same path is read from whichever root the row
    // passes.
    const auto at = [](const QString &path) { return [path](const QJsonObject &root) { return number(root, path); }; };
    // The median limit comes from the caller, while p99 is always held to 5 ms. The floor cell is
    // read from this run only, even when a Before column is shown.
    const auto latency = [&](const QString &name, const QString &path, const QString &floorPath, double medianLimit, bool withP99) {
        for (const QString &figure : {QStringLiteral("median"), QStringLiteral("p99")}) {
            if (figure == QLatin1String("p99") && !withP99)
                continue;
            const double limit = figure == QLatin1String("median") ? medianLimit : 5;
            const QString key = QStringLiteral("/%1_ms").arg(figure);
            // Uses the member overload, which reads m_root.
            const double floor = number(floorPath + key);
            row(QStringLiteral("%1, %2 ≤ %3 ms").arg(name, figure).arg(limit), false, limit, at(path + key), QStringLiteral(" ms"),
                std::isnan(floor) ? QStringLiteral("n/a") : ms(floor) + QStringLiteral(" ms"), plain);
        }
    };
    // The serial2 "to_server" and "to_register" paths (whole records) get no target. The other
    // serial2 paths get a 2 ms median and no p99. Every other path gets a 1 ms median and a 5 ms
    // p99, which yields rows such as "USB register → server, median ≤ 1 ms".
    for (const LatencyPath &p : latencyPaths()) {
        // Protocol 2's targets are on its handshakes, not on the whole record.
        if (p.path.startsWith(QLatin1String("serial2/to_")))
            continue;
        if (p.path.startsWith(QLatin1String("serial2/")))
            latency(p.name, p.path, p.floor, 2, false);
        else
            latency(p.name, p.path, p.floor, 1, true);
    }
    // One row per link that passes when pobrid reaches at least 50 % of its link's ceiling. The
    // cell repeats both byte rates from the same root, so Before shows that run's own rates.
    for (const QString &link : {USB, SERIAL3}) {
        row(QStringLiteral("%1 throughput, server → register, ≥ 50 % of one grant round trip's ceiling").arg(linkName(link)), true, 50,
            [link](const QJsonObject &root) { return ceilingShare(root, link); }, QString(), QStringLiteral("–"),
            [link](const QJsonObject &root, double share) {
                return QStringLiteral("%1 % (%2 B/s of %3 B/s)")
                    .arg(fixed(share, 1), fixed(number(root, link + QStringLiteral("/throughput/bytes_per_second")), 0),
                         fixed(number(root, link + QStringLiteral("/ceiling/bytes_per_second")), 0));
            });
    }
    // Iterates this run's idle entries, where a missing link means USB. The earlier run is matched
    // to each entry rather than iterated, so idle runs present only in the earlier result get no
    // row.
    for (const QJsonValue &v : m_root.value(QStringLiteral("idle")).toArray()) {
        const QJsonObject o = v.toObject();
        const QString link = o.value(QStringLiteral("link")).toString(USB);
        const bool usb = link == USB;
        const int registers = o.value(QStringLiteral("registers")).toInt();
        // The same idle run of the other result, by link and register count.
        const auto idle = [link, registers](const char *key) {
            return [link, registers, key](const QJsonObject &root) {
                for (const QJsonValue &w : root.value(QStringLiteral("idle")).toArray()) {
                    const QJsonObject r = w.toObject();
                    if (r.value(QStringLiteral("link")).toString(USB) == link && r.value(QStringLiteral("registers")).toInt() == registers)
                        return r.value(QLatin1String(key)).toDouble(qQNaN());
                }
                return qQNaN();
            };
        };
        const QString which = QStringLiteral("%1, idle × %2").arg(linkName(link)).arg(registers);
        const Text twoPlaces = [](const QJsonObject &, double v) { return fixed(v, 2); };
        // The per-register wake-up limit is 12 per second on USB and 2 on serial.
        const double wakeUps = usb ? 12 : 2;
        row(QStringLiteral("wake-ups per register, %1 ≤ %2 per s").arg(which).arg(wakeUps), false, wakeUps,
            idle("wakeups_per_second_per_register"), QStringLiteral(" per s"), QStringLiteral("–"), twoPlaces);
        row(QStringLiteral("CPU per register, %1 ≤ 0.05 % of one core").arg(which), false, 0.05, idle("cpu_percent_per_register"), QStringLiteral(" %"),
            QStringLiteral("–"), [](const QJsonObject &, double v) { return fixed(v, 4); });
        // Memory is judged only for the 100-register run. A limit of 65 535 kB with ≤ means under
        // 65 536 kB, which is 64 MB. The value is kept in kB and shown in MB with one decimal.
        if (registers == 100) {
            const Figure rss = idle("rss_kb");
            row(QStringLiteral("resident memory, %1 < 64 MB").arg(which), false, 64 * 1024 - 1, rss, QStringLiteral(" MB"), QStringLiteral("–"),
                [](const QJsonObject &, double kb) { return fixed(kb / 1024, 1); });
        }
    }
    return t;
}

// Writes the run description, latency, channel independence, throughput, idle cost, start-up and
// targets in that order, then any failed runs. Every figure goes through number() or a NaN
// default, so a section missing from the JSON prints "n/a" instead of stopping the report.
QString Report::markdown() const
{
    const QJsonObject machine = m_root.value(QStringLiteral("machine")).toObject();
    QString md;
    md += QStringLiteral("# pobrid against the physical floor: latest run\n\n");
    md += QStringLiteral("Run %1 on %2 cores; load average (1, 5, 15 min) %3 before, %4 after. The machine is shared: "
                         "other builds and tests ran at the same time, so tails are noisier than on a quiet host.\n\n")
              .arg(machine.value(QStringLiteral("started")).toString())
              .arg(machine.value(QStringLiteral("cores")).toInt())
              .arg(machine.value(QStringLiteral("load_before")).toString(), machine.value(QStringLiteral("load_after")).toString());
    md += QStringLiteral("The real `pobrid` binary (`%1`), started with `-e` and its console output discarded; it logs every "
                         "record to Pob.log as in production. USB registers sit on the libusb double's simulated bus, serial "
                         "registers (protocol 3 and 2) on pseudo-terminals; the OFD server is a loopback TCP server in the bench "
                         "process. Every figure below comes from this one run.\n\n")
              .arg(m_root.value(QStringLiteral("pobrid")).toString());

    const int samples = m_root.value(QStringLiteral("samples_per_direction")).toInt();
    md += QStringLiteral("## Added latency (%1 samples per path, %2-byte messages)\n\n").arg(samples).arg(m_root.value(QStringLiteral("message_bytes")).toInt());
    md += QStringLiteral("Each path beside the socat floor in the same direction (the software's ENQ → ACK beside the floor's "
                         "terminal → server). Nothing is subtracted.\n\n");
    md += QStringLiteral("| Path | median | p99 | samples | floor median | floor p99 | median / floor | p99 / floor |\n|---|---|---|---|---|---|---|---|\n");
    // This table lists every path, including the serial2 whole-record ones that targets() skips.
    // Each path sits beside the floor in its own direction.
    for (const LatencyPath &p : latencyPaths()) {
        const double median = number(p.path + QStringLiteral("/median_ms"));
        const double p99 = number(p.path + QStringLiteral("/p99_ms"));
        const double floorMedian = number(p.floor + QStringLiteral("/median_ms"));
        const double floorP99 = number(p.floor + QStringLiteral("/p99_ms"));
        md += QStringLiteral("| %1 | %2 ms | %3 ms | %4 | %5 ms | %6 ms | %7 | %8 |\n")
                  .arg(p.name, ms(median), ms(p99), fixed(number(p.path + QStringLiteral("/count")), 0), ms(floorMedian), ms(floorP99),
                       ratio(median, floorMedian), ratio(p99, floorP99));
    }
    md += QStringLiteral("\nUSB figures include the libusb double's control socket: a `feed` (register → server) costs one round trip "
                         "before the bytes exist on the bus, and the register finds pobrid's writes by polling `take` every 1 ms "
                         "(server → register), so the USB server → register figures carry up to about 1 ms plus one round trip. "
                         "Control socket round trip alone: median %1 ms, p99 %2 ms.\n\n")
              .arg(ms(number(QStringLiteral("usb/control_socket_rtt/median_ms"))), ms(number(QStringLiteral("usb/control_socket_rtt/p99_ms"))));
    md += QStringLiteral("Channel independence: channel 1 keeps connecting to a loopback port whose accept queue is full, so its "
                         "SYNs are dropped and every attempt runs into the connection time-out, while channel 0 relays with a grant "
                         "outstanding; a new CONNECT goes out whenever the last attempt was reported failed.\n\n");
    md += QStringLiteral("| | USB | serial p3 |\n|---|---|---|\n");
    // The seconds row gets one decimal and the counts none. Each value is read from both the usb
    // and serial3 sections.
    for (const auto &[label, key] : {std::pair {QStringLiteral("seconds measured"), QStringLiteral("seconds")},
                                     std::pair {QStringLiteral("CONNECTs sent on channel 1"), QStringLiteral("connect_attempts")},
                                     std::pair {QStringLiteral("attempts reported failed"), QStringLiteral("connect_failures")}}) {
        const QString path = QStringLiteral("/while_other_channel_connects/") + key;
        const int precision = key == QLatin1String("seconds") ? 1 : 0;
        md += QStringLiteral("| %1 | %2 | %3 |\n").arg(label, fixed(number(USB + path), precision), fixed(number(SERIAL3 + path), precision));
    }
    md += QStringLiteral("\n");
    md += QStringLiteral("Protocol 2: the software's messages through the proxy that got no answer from the register back: %1.\n\n")
              .arg(fixed(number(QStringLiteral("serial2/software_enq_to_ack/unanswered")), 0));

    md += QStringLiteral("## Throughput, server → register, back-to-back 255-byte grants\n\n");
    md += QStringLiteral("The register grants 255 bytes again the moment each DATA record arrives. The ceiling is the same stream "
                         "on the same kind of link against a relay that does no work but answer each grant with a full DATA record: "
                         "on the libusb double one bulk IN plus one bulk OUT transfer (a thread in the bench, the register reached "
                         "through the same control socket), on a pseudo-terminal one write plus one read.\n\n");
    md += QStringLiteral("| | pobrid USB | pobrid serial p3 |\n|---|---|---|\n");
    const auto both = [&](const QString &name, const QString &path, int precision) {
        md += QStringLiteral("| %1 | %2 | %3 |\n").arg(name, fixed(number(USB + path), precision), fixed(number(SERIAL3 + path), precision));
    };
    both(QStringLiteral("bytes per second"), QStringLiteral("/throughput/bytes_per_second"), 0);
    both(QStringLiteral("ceiling, bytes per second"), QStringLiteral("/ceiling/bytes_per_second"), 0);
    // The share is computed here from the two rates, not stored in the JSON.
    md += QStringLiteral("| share of the ceiling, % | %1 | %2 |\n").arg(fixed(ceilingShare(m_root, USB), 1), fixed(ceilingShare(m_root, SERIAL3), 1));
    both(QStringLiteral("grant → its DATA, median ms"), QStringLiteral("/throughput/grant_to_data/median_ms"), 2);
    both(QStringLiteral("grant → its DATA, p99 ms"), QStringLiteral("/throughput/grant_to_data/p99_ms"), 2);
    both(QStringLiteral("ceiling's grant → its DATA, median ms"), QStringLiteral("/ceiling/grant_to_data/median_ms"), 2);
    both(QStringLiteral("ceiling's grant → its DATA, p99 ms"), QStringLiteral("/ceiling/grant_to_data/p99_ms"), 2);
    both(QStringLiteral("DATA → next DATA, median ms"), QStringLiteral("/throughput/data_to_data/median_ms"), 2);
    both(QStringLiteral("DATA records counted (pobrid)"), QStringLiteral("/throughput/records"), 0);
    both(QStringLiteral("DATA records counted by the ceiling"), QStringLiteral("/ceiling/records"), 0);
    both(QStringLiteral("seconds streamed (pobrid)"), QStringLiteral("/throughput/seconds"), 1);
    both(QStringLiteral("seconds streamed (ceiling)"), QStringLiteral("/ceiling/seconds"), 1);

    md += QStringLiteral("\n## Idle cost: registers linked (version handshake done) and silent\n\n");
    md += QStringLiteral("Over the window after a warm-up, from /proc: CPU as the threads' run time from the scheduler "
                         "(`task/*/schedstat`), wake-ups as voluntary context switches summed over `task/*/status` (every return "
                         "from a wait: a sleep, a poll, a time-out), preemptions (involuntary switches) beside them. USB runs include "
                         "the double's own threads and descriptors (its control-socket listener, idle here); serial runs have the "
                         "software's line open and silent.\n\n");
    md += QStringLiteral("| Link | Registers | Linked | Window s | CPU, % of one core | per register | wake-ups/s | per register | preemptions/s | RSS MB | Threads | FDs |\n"
                         "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    // One row per idle entry. A missing key shows "n/a" because the lookup defaults to NaN. rss_kb
    // is divided by 1024 to give MB. The first arg() call fills %1 to %9, and the second fills %10
    // to %12.
    for (const QJsonValue &v : m_root.value(QStringLiteral("idle")).toArray()) {
        const QJsonObject o = v.toObject();
        const auto f = [&o](const char *key, int precision) { return fixed(o.value(QLatin1String(key)).toDouble(qQNaN()), precision); };
        md += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9 | %10 | %11 | %12 |\n")
                  .arg(linkName(o.value(QStringLiteral("link")).toString(USB)), f("registers", 0), f("linked", 0), f("window_s", 1),
                       f("cpu_percent", 3), f("cpu_percent_per_register", 4), f("wakeups_per_second", 1),
                       f("wakeups_per_second_per_register", 2), f("preemptions_per_second", 1))
                  .arg(fixed(o.value(QStringLiteral("rss_kb")).toDouble(qQNaN()) / 1024, 1), f("threads", 0), f("fds", 0));
    }
    md += QStringLiteral("\n## Start-up to the first log line\n\n");
    md += QStringLiteral("From starting the process to its first console line (one USB register listed), %1 runs: median %2 ms, "
                         "p99 %3 ms, max %4 ms. First line: `%5`\n\n")
              .arg(number(QStringLiteral("startup/count")))
              .arg(ms(number(QStringLiteral("startup/median_ms"))), ms(number(QStringLiteral("startup/p99_ms"))), ms(number(QStringLiteral("startup/max_ms"))),
                   m_root.value(QStringLiteral("startup")).toObject().value(QStringLiteral("first_line")).toString());
    md += QStringLiteral("## Targets\n\n");
    // The line about the earlier run appears only when a comparison run is loaded.
    if (!m_before.isEmpty())
        md += QStringLiteral("Before: the run of %1 of `%2`, measured with the same harness.\n\n")
                  .arg(m_before.value(QStringLiteral("machine")).toObject().value(QStringLiteral("started")).toString(),
                       m_before.value(QStringLiteral("pobrid")).toString());
    md += targets();
    // For each section, it checks the section's own error and its ceiling's. An empty key means
    // the section itself, which yields lines like "**usb ceiling run failed:** …".
    for (const QString &part : {QStringLiteral("floor"), USB, SERIAL3, QStringLiteral("serial2")}) {
        const QJsonObject o = m_root.value(part).toObject();
        for (const QString &key : {QStringLiteral(""), QStringLiteral("ceiling")}) {
            const QString error = (key.isEmpty() ? o : o.value(key).toObject()).value(QStringLiteral("error")).toString();
            if (!error.isEmpty())
                md += QStringLiteral("\n**%1%2 run failed:** %3\n").arg(part, key.isEmpty() ? QString() : QStringLiteral(" ") + key, error);
        }
    }
    // Idle runs that failed are listed by link and register count.
    for (const QJsonValue &v : m_root.value(QStringLiteral("idle")).toArray()) {
        const QJsonObject o = v.toObject();
        if (o.contains(QStringLiteral("error")))
            md += QStringLiteral("\n**idle %1 × %2 failed:** %3\n").arg(linkName(o.value(QStringLiteral("link")).toString(USB)))
                      .arg(o.value(QStringLiteral("registers")).toInt()).arg(o.value(QStringLiteral("error")).toString());
    }
    return md;
}

// Creates the directory if needed, then opens latest.json and latest.md. It returns false if
// either cannot be opened. The findings text is appended to the Markdown after a newline only when
// non-empty.
bool Report::write(const QString &dir, const QString &findings) const
{
    QDir().mkpath(dir);
    QFile json(QDir(dir).filePath(QStringLiteral("latest.json")));
    QFile md(QDir(dir).filePath(QStringLiteral("latest.md")));
    if (!json.open(QIODevice::WriteOnly) || !md.open(QIODevice::WriteOnly))
        return false;
    json.write(QJsonDocument(m_root).toJson());
    QString text = markdown();
    if (!findings.isEmpty())
        text += QStringLiteral("\n") + findings;
    md.write(text.toUtf8());
    return true;
}

// Writes one row per snapshot at time i × intervalS. cycles and stalls are read at the same index,
// so each needs at least as many entries as snapshots. The totals come from their last entries, or
// 0 when they are empty.
bool Report::writeSoak(const QString &file, int registers, int durationS, int intervalS, double ranS,
                       const QList<ProcSampler::Snapshot> &snapshots, const QList<qint64> &cycles,
                       const QList<int> &stalls, int mismatches, qint64 echoed, int exitCode)
{
    QString md;
    md += QStringLiteral("# Soak: %1 USB registers relaying continuously\n\n").arg(registers);
    // The run time is shown in whole seconds and in minutes with one decimal: 3725 s gives "3725 s
    // (62.1 min)".
    md += QStringLiteral("Duration asked: %1 s; actually run: %2 s (%3 min). Sampled every %4 s. Each register repeats: "
                         "open channel 0 to a loopback echo server, send 100 to 700 bytes, take the echo back under "
                         "255-byte grants, close the channel.\n\n")
              .arg(durationS).arg(ranS, 0, 'f', 0).arg(ranS / 60, 0, 'f', 1).arg(intervalS);
    md += QStringLiteral("| t (s) | RSS kB | Threads | FDs | Cycles done | Stalls |\n|---|---|---|---|---|---|\n");
    for (int i = 0; i < snapshots.size(); ++i) {
        md += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 |\n")
                  .arg(i * intervalS).arg(snapshots[i].rssKb).arg(snapshots[i].threads).arg(snapshots[i].fds).arg(cycles[i]).arg(stalls[i]);
    }
    // At least three samples are needed so that at least two remain after the first to compare.
    if (snapshots.size() >= 3) {
        // Growth is judged from the second sample on: the first one is taken before the registers are linked.
        const ProcSampler::Snapshot &a = snapshots[1];
        const ProcSampler::Snapshot &b = snapshots.last();
        // Only a non-negative change gets an explicit "+", since a negative one carries its own
        // minus: 51 200 → 51 968 reads "+768 kB".
        md += QStringLiteral("\nFrom the second sample to the last: RSS %1 kB → %2 kB (%3%4 kB), threads %5 → %6, FDs %7 → %8.\n")
                  .arg(a.rssKb).arg(b.rssKb).arg(b.rssKb >= a.rssKb ? QStringLiteral("+") : QString()).arg(b.rssKb - a.rssKb)
                  .arg(a.threads).arg(b.threads).arg(a.fds).arg(b.fds);
    }
    md += QStringLiteral("\nRelay cycles completed: %1; bytes echoed byte-exact: %2; echoes that differed: %3; stalls (30 s without progress): %4. "
                         "pobrid's exit code on SIGTERM: %5.\n")
              .arg(cycles.isEmpty() ? 0 : cycles.last()).arg(echoed).arg(mismatches).arg(stalls.isEmpty() ? 0 : stalls.last()).arg(exitCode);
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    out.write(md.toUtf8());
    return true;
}
