// Times one register's traffic through a relay: one way each direction, and a grant-paced stream.
#pragma once

#include "samples.h"
#include "tlvcodec.h"

#include <QRandomGenerator>
#include <QString>
#include <functional>

class LoopbackServer;
class RegisterEnd;

class LinkProbe
{
public:
    struct Throughput
    {
        qint64 bytes = 0;
        int records = 0;
        double seconds = 0;
        Samples grantToData;  // from sending a grant to the DATA record it let through
        Samples dataToData;   // between consecutive DATA records
        double bytesPerSecond() const { return seconds > 0 ? double(bytes) / seconds : 0; }
    };

    // linkProtocol: the end speaks link records with pobrid; false for a plain
    // relay, where the same bytes cross unchanged.
    LinkProbe(RegisterEnd &end, LoopbackServer &server, bool linkProtocol, quint32 seed = 1);

    // pobrid: answers the version request and opens channel 0 to the server;
    // plain relay: waits for its connection to the server.
    bool handshake(int timeoutMs);
    // Register to server: from handing a DATA record to the link until its
    // payload is at the server.
    Samples toServer(int count);
    // Server to register with a grant outstanding: from the server's write
    // until the DATA record is at the register. lineStart, when given, gets
    // the time until the first sign of the record on the register's line
    // (RegisterEnd::lineActivityNs), where that comes earlier than the record.
    Samples toRegister(int count, Samples *lineStart = nullptr);
    // The same on channel 0 while channel 1 keeps trying to connect to deadPort,
    // a port that never answers (a new attempt whenever the last one was
    // reported failed). Stops after count samples or budgetMs; *attempts
    // counts the CONNECT records sent, *failures the attempts reported failed.
    Samples toRegisterWhileConnecting(int count, quint16 deadPort, int budgetMs, int *attempts, int *failures);
    // The server keeps plenty queued ahead of the register, which grants 255
    // bytes again as soon as each DATA record arrives.
    Throughput throughput(int durationMs);

    // The register's half of a grant-paced stream on any link: grants 255
    // bytes, waits for channel 0's DATA record, grants again, for durationMs
    // after the first record. Whatever feeds the link must already be running;
    // taken, when given, hears of every record's bytes as it arrives.
    static Throughput stream(RegisterEnd &end, int durationMs, QString *error,
                             const std::function<void(int bytes)> &taken = {});

    QString error() const { return m_error; }

    // The small message both directions carry: 16 bytes (an 18-byte record).
    static constexpr int MESSAGE_SIZE = 16;

private:
    bool nextRecord(TlvField &record);
    bool waitForRecord(unsigned char cmd, TlvField &record, int timeoutMs, qint64 *arrivalNs = nullptr);
    // One server -> register sample with a grant outstanding; false on failure.
    // seen, when given, sees every other record taken on the way.
    bool oneToRegister(int i, int timeoutMs, double &ms, Samples *lineStart, const std::function<void(const TlvField &)> &seen = {});
    void grant();
    static void grant(RegisterEnd &end);
    void fail(const QString &why);

    RegisterEnd &m_end;
    LoopbackServer &m_server;
    bool m_linkProtocol;
    int m_connection = -1;
    TlvCodec m_codec;
    QRandomGenerator m_random;
    QString m_error;
};
