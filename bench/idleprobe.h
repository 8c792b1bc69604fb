// The cost of registers that are linked and silent: CPU, wake-ups, resident memory, threads and open files of pobrid.
#pragma once

#include <QJsonObject>
#include <QString>
#include <functional>
#include <vector>

class PobridProcess;
class RegisterEnd;

class IdleProbe
{
public:
    struct Timing
    {
        int warmUpMs = 5000;
        int windowMs = 20000;
    };
    enum Kind { Usb, Serial3 };

    IdleProbe(const QString &binary, const Timing &timing) : m_binary(binary), m_timing(timing) {}

    // Runs pobrid with count registers of that kind, links every one (version
    // handshake answered), lets them fall silent and measures over the window.
    QJsonObject run(Kind kind, int count);

private:
    // Answers every version request until each register has gone 1.5 s without one
    // (pobrid asks once a second while waiting); poll, if given, fetches new bytes.
    static int link(const std::vector<RegisterEnd *> &ends, const std::function<void(int)> &poll, int timeoutMs);
    void measure(PobridProcess &pobrid, int count, QJsonObject &result) const;
    QJsonObject usb(int count, QJsonObject result) const;
    QJsonObject serial3(int count, QJsonObject result) const;

    QString m_binary;
    Timing m_timing;
};
