// The cost of registers that are linked and silent: CPU, wake-ups, resident memory, threads and open files of pobrid.
#include "idleprobe.h"

#include "benchclock.h"
#include "fakeusbregister.h"
#include "pobridprocess.h"
#include "procsampler.h"
#include "ptypair.h"
#include "serialregisterend.h"
#include "tlvcodec.h"
#include "usbbus.h"
#include "usbregisterend.h"

#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <memory>
#include <vector>

// Both keys are written before dispatch; usb and serial3 take result by value, add their own keys
// and return it, so every result carries registers and link even when it ends in an error.
QJsonObject IdleProbe::run(Kind kind, int count)
{
    QJsonObject result;
    result[QStringLiteral("registers")] = count;
    result[QStringLiteral("link")] = kind == Usb ? QStringLiteral("usb") : QStringLiteral("serial3");
    return kind == Usb ? usb(count, result) : serial3(count, result);
}

// Returns how many ends passed the linked test on the final pass, which on timeout can be fewer
// than ends.size().
int IdleProbe::link(const std::vector<RegisterEnd *> &ends, const std::function<void(int)> &poll, int timeoutMs)
{
    const size_t count = ends.size();
    // answeredNs[i] stays 0 until register i is first answered; 0 means never answered, so it
    // cannot count as linked.
    std::vector<qint64> answeredNs(count, 0);
    // One codec per end, because a record can arrive split across passes and each codec keeps its
    // own partial bytes.
    std::vector<TlvCodec> codecs(count);
    int linked = 0;
    // Deadline in nanoseconds: timeoutMs 60000 gives 60000 * 1000000 ns after now.
    const qint64 deadline = BenchClock::nowNs() + qint64(timeoutMs) * 1000000;
    while (BenchClock::nowNs() < deadline) {
        // linked is recounted from zero on every pass, so a register only counts if it is still
        // past the 1.5 s mark now.
        linked = 0;
        for (size_t i = 0; i < count; ++i) {
            if (poll)
                poll(int(i));
            TlvField record;
            bool asked = false;
            // All complete records are drained even after a version request is seen, so one pass
            // answers once however many requests piled up.
            while (codecs[i].take(ends[i]->inbox(), record) == TlvCodec::Complete)
                asked = asked || record.cmd == LNK_TLV_RX_REQUEST_VERSION;
            // Example: answered at 0 s and asked again at 1 s, the stamp moves to 1 s; with no
            // further request the register counts as linked on the first pass after 2.5 s.
            if (asked) {
                ends[i]->send(tlvEncode(TlvField(LNK_TLV_TX_RESPONSE_VERSION, QByteArray(1, 2))));
                answeredNs[i] = BenchClock::nowNs();
            } else if (answeredNs[i] != 0 && BenchClock::msSince(answeredNs[i]) > 1500) {
                ++linked;
            }
        }
        if (linked == int(count))
            break;
        // 50 ms between passes bounds how late a request is answered and how often poll runs.
        BenchClock::pause(50);
    }
    return linked;
}

QJsonObject IdleProbe::usb(int count, QJsonObject result) const
{
    PobridProcess pobrid(m_binary);
    // UsbBus::prepare sets up count simulated devices before pobrid starts.
    if (!pobrid.isValid() || !UsbBus::prepare(pobrid, count) || !pobrid.start()) {
        result[QStringLiteral("error")] = QStringLiteral("pobrid did not start");
        return result;
    }
    {
        // One control connection serves every device; it is closed before the
        // measurement so that the double's socket threads sit idle.
        FakeUsbRegister bus(UsbBus::socketPath(pobrid), 1);
        if (!bus.connectToBus(10000)) {
            result[QStringLiteral("error")] = QStringLiteral("no control socket");
            return result;
        }
        std::vector<std::unique_ptr<UsbRegisterEnd>> ends;
        std::vector<RegisterEnd *> plain;
        for (int i = 0; i < count; ++i) {
            // Device ids run from 1 to count, in the same order in ends and plain; only the first
            // end gets true as its third argument.
            ends.push_back(std::make_unique<UsbRegisterEnd>(bus, i + 1, i == 0));
            plain.push_back(ends.back().get());
        }
        // The poll callback indexes ends with the same i that link uses for plain. A linked count
        // below count does not stop the run: the window is measured anyway and the count shows how
        // many took part.
        result[QStringLiteral("linked")] = link(plain, [&ends](int i) { ends[size_t(i)]->poll(); }, 60000);
    }
    // measure runs after the control connection's block has closed and ends pobrid when done.
    measure(pobrid, count, result);
    return result;
}

QJsonObject IdleProbe::serial3(int count, QJsonObject result) const
{
    // Two pty pairs per register: lines[2i] is the app side and lines[2i + 1] the dev side.
    std::vector<std::unique_ptr<PtyPair>> lines;
    QByteArray devices;
    for (int i = 0; i < count; ++i) {
        lines.push_back(std::make_unique<PtyPair>());
        lines.push_back(std::make_unique<PtyPair>());
        const PtyPair &app = *lines[lines.size() - 2];
        const PtyPair &dev = *lines.back();
        if (!app.isValid() || !dev.isValid()) {
            result[QStringLiteral("error")] = QStringLiteral("no pseudo-terminals");
            return result;
        }
        // Each register gets its own settings entry with id k1 to kN, protocol 3, the app pair's
        // slave as app port and the dev pair's slave as dev port at 115200.
        devices += QStringLiteral(R"(<device type="sarn"><id>k%1</id><protocol>3</protocol>
            <app><port>%2</port></app><dev><port>%3</port><baudrate>115200</baudrate></dev></device>)")
                       .arg(i + 1).arg(app.slaveName(), dev.slaveName()).toUtf8();
    }
    PobridProcess pobrid(m_binary);
    if (!pobrid.isValid() || !pobrid.writeSettings(devices)) {
        result[QStringLiteral("error")] = QStringLiteral("pobrid could not be set up");
        return result;
    }
    // pobrid's standard output is discarded for this run.
    pobrid.process().setStandardOutputFile(QProcess::nullDevice());
    // The registers keep answering the proxy's packets (its wait-task renewals) through the window.
    std::vector<std::unique_ptr<SerialRegisterEnd>> ends;
    std::vector<RegisterEnd *> plain;
    for (int i = 0; i < count; ++i) {
        // The register end works on the master of each dev pair, the other side of the port pobrid
        // is given as dev.
        ends.push_back(std::make_unique<SerialRegisterEnd>(lines[size_t(2 * i + 1)]->masterFd()));
        plain.push_back(ends.back().get());
    }
    if (!pobrid.start()) {
        result[QStringLiteral("error")] = QStringLiteral("pobrid did not start");
        return result;
    }
    // The proxy settles the register's port for two times three seconds first.
    result[QStringLiteral("linked")] = link(plain, {}, 90000);
    measure(pobrid, count, result);
    return result;
}

namespace {
// Keeps the registers answering without a tick of the bench's own: only their lines wake it.
void quietly(int ms)
{
    // A local event loop runs for ms and quits on a single-shot timer; only events that reach this
    // thread wake it until then.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}
}

void IdleProbe::measure(PobridProcess &pobrid, int count, QJsonObject &result) const
{
    // The sampler follows pobrid's process id; both snapshots below come from it.
    const ProcSampler sampler(pobrid.process().processId());
    // The warm-up runs before the first snapshot, so it is left out of every rate.
    quietly(m_timing.warmUpMs);
    const ProcSampler::Snapshot from = sampler.take();
    quietly(m_timing.windowMs);
    const ProcSampler::Snapshot to = sampler.take();
    const double cpu = ProcSampler::cpuPercent(from, to);
    const double wakeUps = ProcSampler::wakeUpsPerSecond(from, to);
    // window_s comes from the snapshots' own stamps, so it is the span measured, not the requested
    // windowMs.
    result[QStringLiteral("window_s")] = double(to.takenNs - from.takenNs) / 1e9;
    result[QStringLiteral("cpu_percent")] = cpu;
    // Per-register figures divide the whole process's rate by count: 3 % CPU over 10 registers
    // reports 0.3.
    result[QStringLiteral("cpu_percent_per_register")] = cpu / count;
    result[QStringLiteral("wakeups_per_second")] = wakeUps;
    result[QStringLiteral("wakeups_per_second_per_register")] = wakeUps / count;
    result[QStringLiteral("preemptions_per_second")] = ProcSampler::preemptionsPerSecond(from, to);
    // rss_kb, threads and fds come from the closing snapshot only.
    result[QStringLiteral("rss_kb")] = double(to.rssKb);
    result[QStringLiteral("threads")] = to.threads;
    result[QStringLiteral("fds")] = to.fds;
    // pobrid is terminated here, so each idle run ends with its measurement.
    pobrid.terminate();
}
