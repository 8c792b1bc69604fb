// What every link is doing right now: updated by the workers, read by the status request and the metrics endpoint.
#pragma once

#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>

// One link's facts. Every operation may be called from any thread.
class LinkStatus
{
public:
    using Clock = std::function<qint64()>;  // milliseconds since the epoch

    explicit LinkStatus(const QString &name, Clock clock = {});

    void setUsbAttachment(const QString &port);
    void setSerialAttachment(const QString &appPort, const QString &devPort, int protocol);

    // The port worker's line to the register.
    void lineStarted();
    void lineUp();
    void lineDown();
    void lineEnded(bool stopRequested);
    // Why the line did not open or broke ("open /dev/ttyS0 failed: ...", "Not found device 1-1.4").
    void lineError(const QString &error);
    void bytesFromRegister(qint64 count);
    void bytesToRegister(qint64 count);

    // The link protocol spoken over that line.
    void linkPaused();
    void linkWaiting();
    void linkRunning(int version);
    void traceRecord();

    // The two TCP channels.
    // How they reach the OFD server: "direct" or the proxy (never its password).
    void setRoute(const QString &via);
    void channelConnecting(int channel, const QString &host, quint16 port);
    void channelConnected(int channel);
    void channelDisconnected(int channel);
    void channelClosed(int channel);
    void channelError(int channel, const QString &error);
    // Bytes of the register that could not go to the server (no connection).
    void bytesDropped(int channel, qint64 count);
    void dataToServer(int channel, qint64 count);
    void dataFromServer(int channel, qint64 count);

    QJsonObject toJson() const;

    static constexpr int CHANNELS = 2;

private:
    struct Channel
    {
        QString state = QStringLiteral("idle");
        QString host;
        quint16 port = 0;
        qint64 since = 0;
        qint64 sentBytes = 0;
        qint64 receivedBytes = 0;
        qint64 sentRecords = 0;
        qint64 receivedRecords = 0;
        qint64 connections = 0;
        qint64 losses = 0;
        qint64 failures = 0;
        bool lastAttemptFailed = false;
        qint64 droppedBytes = 0;
        QString lastError;
        qint64 lastErrorAt = 0;
        qint64 lastSentAt = 0;
        qint64 lastReceivedAt = 0;
    };
    Channel *channel(int number);
    void setLine(const QString &state);
    void setLink(const QString &state);

    const QString m_name;
    const Clock m_clock;
    mutable QMutex m_lock;
    QJsonObject m_attachment;
    QString m_lineState = QStringLiteral("retrying");
    qint64 m_lineSince = 0;
    qint64 m_lineBytesIn = 0;
    qint64 m_lineBytesOut = 0;
    QString m_lineError;
    qint64 m_lineErrorAt = 0;
    QString m_via = QStringLiteral("direct");
    QString m_linkState = QStringLiteral("paused");
    qint64 m_linkSince = 0;
    int m_version = -1;
    qint64 m_traceRecords = 0;
    Channel m_channels[CHANNELS];
};

// Every link the service made, by name, and the service's own facts.
class StatusBoard
{
public:
    // The process's board; workers report to it by their link name.
    static StatusBoard &instance();

    // The link of that name, made on its first use; a pair made again for
    // the same name (a register plugged back in) keeps counting on it.
    std::shared_ptr<LinkStatus> link(const QString &name);

    // Facts that do not change while the service runs (version, settings file...).
    void setService(const QJsonObject &service, qint64 startedAtMs);
    // Set once the service stops: links that end now were asked to.
    void setStopping(bool stopping);
    bool stopping() const;

    // {"service": {...}, "now": ..., "links": [...]}: what `status` prints and /metrics exposes.
    QJsonObject toJson() const;

    // Milliseconds since the epoch as the status document writes times (UTC, ISO 8601); 0 is null.
    static QJsonValue timeValue(qint64 ms);

private:
    mutable QMutex m_lock;
    QMap<QString, std::shared_ptr<LinkStatus>> m_links;
    QJsonObject m_service;
    qint64 m_startedAt = 0;
    std::atomic<bool> m_stopping {false};
};
