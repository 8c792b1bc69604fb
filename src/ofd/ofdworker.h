// The service's end of the link protocol for one register: handshake, channel table, relaying and pacing.
#pragma once

#include "iworker.h"
#include "logger.h"
#include "tcpworker.h"
#include "tlvcodec.h"
#include "tlvfield.h"

#include <QByteArray>
#include <QMap>
#include <QList>
#include <QString>
#include <atomic>
#include <memory>

class LinkStatus;
class QThread;
class QTimer;

// Durations of one OfdWorker, production values by default (a nested struct cannot
// serve as a defaulted constructor argument of its own class).
struct OfdWorkerTiming
{
    int recordWaitMs = 10000;             // a split record's value must be whole within this
    int versionRequestMs = 300000;        // silence after which the version is asked again
    int waitingRequestMs = 1000;          // interval of the version requests while waiting for the version
    TcpWorkerTiming tcp;                  // the channels' connection workers
};

// Runs on its thread's event loop. A turn (hand granted bytes to the register,
// report lost channels, take the register's records) runs as soon as there is
// work: bytes from the register or from a server, a state change, a timer,
// pause/unpause or a stop; otherwise the thread sleeps.
class OfdWorker : public IWorker
{
    Q_OBJECT
public:
    using Timing = OfdWorkerTiming;

    // The service's protocol version; registers up to this version are accepted.
    static constexpr unsigned char PROTOCOL_VERSION = 2;
    // A connection (its thread's wake-up, its socket, its lookup) is started
    // only while this many descriptors are free: a thread that finds none for
    // its event loop ends the process.
    static constexpr int CONNECTION_DESCRIPTORS = 16;
    // Earlier connections of this link still closing on their threads; a
    // CONNECT beyond them is refused, so a register cannot pile up threads.
    static constexpr int MAX_CLOSING_CONNECTIONS = 4;

    // logsDir: where the register's own log records go (Debug.log), as the
    // code that makes the link read it.
    OfdWorker(const QString &name, const QString &logsDir, const Timing &timing = {});
    ~OfdWorker() override;

signals:
    void finished();
    void sendData(QByteArray data);
    void sendToTcp0(QByteArray data);
    void sendToTcp1(QByteArray data);

public slots:
    void pause();
    void unpause();
    void onDataReceived(const QByteArray &data);
    void start() override;
    void stop() override;

private slots:
    void sendVersionRequest();

private:
    // One connection to the OFD server: its TCP worker and the thread that
    // worker runs on (none once that thread has ended).
    struct Connection
    {
        TcpWorker *worker = nullptr;
        QThread *thread = nullptr;
    };
    struct WorkerDescriptor
    {
        // The channel's latest connection. Once it has ended, its worker
        // still holds what the server sent, for the register to be handed.
        Connection connection;
        quint64 serial = 0;           // tells this connection's reports from earlier ones'
        bool open = false;            // takes DATA; a CONNECT leaves it standing
        bool announced = false;       // the register was told 0x01: its bytes may go to the register
        bool connectionLost = false;
        int packetSize = 0;
        int stateCmd = 0;
        QString address;
        unsigned short port = 0;
    };

    void scheduleTurn();
    void turn();
    void endWork();
    void process(const TlvField &field);
    void processChannelRecord(const TlvField &field);
    void writeRegisterLog(const TlvField &field);
    void send(const TlvField &field);
    void reinitTimer();
    void reinitTcpWorker(int channel);
    void closeConnection(WorkerDescriptor &descriptor);
    void refuseConnection(int channel, const QString &reason);
    void onConnectionStateChanged(int channel, quint64 serial, TcpWorker::ConnectionState state);
    void onConnectionThreadFinished(QThread *thread);
    bool recv(TlvField &field);

    QMap<int, WorkerDescriptor> m_channels;
    bool m_waitForVersion = true;
    std::atomic<bool> m_stopRequested {false};
    QByteArray m_buffer;
    bool m_paused = false;
    QString m_name;
    QString m_debugLoggerName;
    QTimer *m_versionTimer = nullptr;
    // Paces the version requests while waiting for the version.
    QTimer *m_waitingTimer;
    bool m_versionDue = false;
    // Runs while a begun record's value is incomplete.
    QTimer *m_recordTimer;
    bool m_recordWaitOver = false;
    bool m_turnScheduled = false;
    bool m_ended = false;
    quint64 m_lastSerial = 0;
    // Earlier connections still ending on their threads.
    QList<Connection> m_retired;
    TlvCodec m_codec;
    Timing m_timing;
    Logger m_log;
    Logger m_debugLog;
    std::shared_ptr<LinkStatus> m_status;  // what `pobridctl status` and /metrics show of this link
};
