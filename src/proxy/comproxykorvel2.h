// Serial proxy between the cash-register software and a register speaking protocol version 2.
#pragma once

#include "iworker.h"
#include "korvel2link.h"
#include "settings.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QSerialPort>
#include <atomic>
#include <memory>

class Korvel2SerialChannel;
class WorkerWake;

// Durations of the protocol-2 proxy, production values by default.
struct ComProxyKorvel2Timing
{
    int reopenDelayMs = 1000;   // between attempts to open a port
    // Longest wait for a peer's ENQ in a pass's receive step, which waits
    // only on a line that has bytes or that was just sent a message.
    int receiveTimeoutMs = 10;
};

// Moves every message of the software to the register and back, each in a
// handshake of its own on each line, picks the register's OFD messages
// (command 0xDA) out for the exchange worker and sends the OFD answers to the
// register behind the software's most recent two-byte prefix.
class ComProxyKorvel2 : public IPortWorker
{
    Q_OBJECT
public:
    using ExchangeException = Korvel2Link::ExchangeException;

    using Timing = ComProxyKorvel2Timing;

    // The register's command carrying OFD traffic.
    static constexpr char OFD_COMMAND = char(0xDA);
    // Prefix of the OFD answers until the software has sent its first message:
    // two zero bytes, which the register takes ahead of any command code.
    static const QByteArray DEFAULT_COMMAND_PREFIX;
    // OFD answers held for a register that does not take them; beyond this
    // the oldest is dropped (the exchange worker keeps repeating its requests
    // to a silent register, and stale ones would all go out once it answers).
    static constexpr int MAX_QUEUED_OFD_ANSWERS = 64;

    explicit ComProxyKorvel2(const SarnSettings &settings, const Timing &timing = Timing());
    ~ComProxyKorvel2() override;

signals:
    void finished();
    void portDataReceived(QByteArray data);
    void portConnectionLost();
    void portConnectionEstablished();

public slots:
    void start() override;
    // From another thread: returns once the pass in progress has ended.
    void stop() override;
    void onOfdDataReceived(const QByteArray &data) override;

private slots:
    void devError(QSerialPort::SerialPortError error);
    void appError(QSerialPort::SerialPortError error);

private:
    // The receive step of a pass, on one line (side: true for the
    // software's, false for the register's).
    QByteArray receive(bool side);
    // Sends one message and logs it under tag once it went out, or names it
    // as not sent; the peer's messages taken meanwhile are routed.
    void send(bool side, const QString &tag, const QByteArray &message);
    void logNotSent(const QString &tag, const QByteArray &message);
    bool connectDevPort();
    bool connectAppPort();
    bool openPort(QSerialPort &port, QMutex &lock, const QString &name, qint32 baudRate);
    // A line found lost is closed outside its port's own notifications and
    // opened again after the reopen delay; true when one was.
    bool closeLostPorts();
    // Closes the port at the next turn of the event loop if it is still lost then.
    void closeSoon(QSerialPort &port, QMutex &lock, const bool &lost);
    static void closePort(QSerialPort &port);
    // One pass of the work loop; false when a port is not open.
    bool runPass();
    // Something for a pass to do: a line has bytes, a message or an OFD
    // answer waits to be sent, or a port must be (re)opened.
    bool hasWork();
    void routeFromApp(const QByteArray &message);
    void routeFromDev(const QByteArray &message);
    void sendOfdAnswers();
    QByteArray ofdMessage(const QByteArray &answerPart) const;
    // At the end: what was taken from one side and can no longer go out.
    void logUndelivered();

    // Held for one pass of the work loop; shared with a stop() that waits on it.
    std::shared_ptr<QMutex> m_loopLock;
    // Shared with a stop() from another thread, which wakes the idle loop.
    std::shared_ptr<WorkerWake> m_wake;
    std::unique_ptr<QSerialPort> m_devPort;
    QMutex m_devLock;
    bool m_devReconnect = false;
    std::unique_ptr<QSerialPort> m_appPort;
    QMutex m_appLock;
    bool m_appReconnect = false;
    std::atomic<bool> m_stopRequested {false};
    QMutex m_ofdQueueLock;
    QList<QByteArray> m_ofdQueue;
    QByteArray m_commandPrefix;
    // Messages received and waiting for their turn on the other line.
    QList<QByteArray> m_forDev;
    QList<QByteArray> m_forApp;
    // When the proxy last sent a message on each line.
    QElapsedTimer m_devSentAt;
    QElapsedTimer m_appSentAt;
    SarnSettings m_settings;
    Timing m_timing;
    std::unique_ptr<Korvel2SerialChannel> m_devChannel;
    std::unique_ptr<Korvel2SerialChannel> m_appChannel;
    std::unique_ptr<Korvel2Link> m_devLink;
    std::unique_ptr<Korvel2Link> m_appLink;
};
