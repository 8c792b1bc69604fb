// One TCP connection to the OFD server, opened on a register's behalf on a connection thread of its own.
#pragma once

#include "logger.h"
#include "settings.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <atomic>
#include <functional>

class OfdProxy;
class QTcpSocket;
class QTimer;

QString stateToString(QAbstractSocket::SocketState state);

// Durations of one TcpWorker, production values by default (a nested struct cannot
// serve as a defaulted constructor argument of its own class).
struct TcpWorkerTiming
{
    int connectTimeoutMs = 10000;  // one address's connection attempt
    int queueWaitMs = 10000;       // close(): how long writes still on their way are waited for
    int queueWaitStepMs = 1000;    // close(): interval of the "Wait for queue empty" lines
    int disconnectWaitMs = 500;    // close(): wait for the socket to go down
    // A server that vanishes without closing (a cable pulled on its side) is
    // found by TCP keep-alive: first probe after this many idle seconds, then
    // one probe per interval; after the last unanswered probe the connection
    // counts as lost (here within two minutes).
    int keepAliveIdleS = 60;
    int keepAliveIntervalS = 10;
    int keepAliveProbes = 6;
    // Keep-alive watches an idle connection only: data the server does not
    // acknowledge for this long ends the connection too (Linux TCP_USER_TIMEOUT),
    // instead of the kernel's retransmissions for about 15 minutes.
    int userTimeoutMs = 120000;
    // Bytes of the server kept for the register. At this bound the socket is
    // no longer read and TCP's flow control holds the server back; reading
    // resumes once the register has taken half of them.
    int readBufferLimit = 1024 * 1024;
    // What the socket itself holds beyond that while it is not read.
    int socketReadBufferSize = 64 * 1024;
    // Bytes on their way to the server that it has not taken. A server that
    // does not read loses its connection at this bound.
    int writeQueueLimit = 4 * 1024 * 1024;
    // Resolves a host name at once, standing in for the system's lookup;
    // empty: the system's lookup, which runs apart from the connection thread.
    std::function<QHostInfo(const QString &host)> lookup;
    // The proxy that connections go through; direct when it is not complete.
    ProxySettings proxy;
};

// Everything runs on the connection thread's event loop: the lookup and each
// attempt only start work and return, so a close() or a cancel() is acted on
// at once. A worker ends by emitting ended() once its close() is done; its
// owner quits the connection thread on that signal.
class TcpWorker : public QObject
{
    Q_OBJECT
public:
    enum ConnectionState { Connected = 0, Disconnected = 1 };
    Q_ENUM(ConnectionState)

    using Timing = TcpWorkerTiming;

    TcpWorker(const QString &name, QObject *parent = nullptr, const Timing &timing = {});
    ~TcpWorker() override;

    QString address() const;
    void setAddress(const QString &address);
    unsigned short port() const;
    void setPort(unsigned short port);

    // Stops a connection attempt in progress at once; callable from any thread.
    void cancel();
    // Counts bytes on their way to write() through a queued connection.
    void addWritedSize(int size);
    int writedSize() const;
    // Takes up to n bytes off the front of the read buffer.
    QByteArray read(int n);
    // Whether bytes of the server wait in the read buffer or in the socket.
    bool hasData();

    // Host lookups started that have not answered. Qt waits for its lookup
    // threads when the application ends; an aborted lookup never answers.
    static int lookupsUnanswered();

signals:
    void connectionStateChanged(TcpWorker::ConnectionState state);
    // Bytes from the server have been added to the read buffer.
    void dataReceived();
    // Bytes handed over by write() went to the socket.
    void written(qint64 bytes);
    // Bytes handed over by write() that no connection will take.
    void dropped(qint64 bytes);
    // Why this connection failed or was dropped, for the status.
    void failed(const QString &reason);
    // close() has finished: nothing of this connection is left to do.
    void ended();

public slots:
    void open();
    void close();
    void write(QByteArray data);

private slots:
    void onReadyRead();
    void onStateChanged(QAbstractSocket::SocketState state);

private:
    enum Phase { Idle, LookingUp, Connecting, Up, Draining, Disconnecting, Down, Ended };

    void onLookedUp(const QHostInfo &info);
    void tryNextAddress();
    void connectToAddress(const QHostAddress &address);
    void onAttemptFailed();
    void onConnected();
    void abortAttempt();
    void failAttempt();
    void writeToSocket(const QByteArray &data);
    void dropWrites(int bytes);
    void finishDraining();
    void onDisconnectDone();
    void reportDown();
    void end();
    int takeFromQueue(int bytes);
    // Moves the server's bytes from the socket to the read buffer, as far as
    // the buffer's bound allows; whole: all of them (the connection has ended).
    void pull(bool whole = false);
    // Ends the connection for a reason of this side; what the server sent stays for the register.
    void dropConnection(const QString &reason);
    // An established connection is gone: the register hears of it, and a close() waiting on it ends.
    void lost();
    // Drops the connection when the server has left more than the bound untaken.
    void checkWriteQueue();
    void enableKeepAlive();
    // The one place where a socket is made.
    void replaceSocket();
    void connectThroughProxy(const QString &host, unsigned short port);
    void onTunnelFailed(const QString &reason);

    // Touched on the connection thread only.
    Phase m_phase = Idle;
    QTcpSocket *m_socket = nullptr;
    QTimer *m_attemptTimer;
    QTimer *m_drainTimer;
    QTimer *m_disconnectTimer;
    QElapsedTimer m_drainClock;
    int m_lookupId = -1;
    QList<QHostAddress> m_addresses;
    QString m_attemptAddress;
    bool m_reportedDown = false;
    // Bytes handed over before the connection was up, written once it is.
    QList<QByteArray> m_pending;
    qint64 m_pendingBytes = 0;

    // Guards the read buffer, which the exchange worker reads from its own thread.
    QMutex m_lock;
    QByteArray m_buffer;
    bool m_held = false;        // the socket holds bytes the buffer had no room for
    bool m_pullPosted = false;  // a pull() is on its way to the connection thread
    // Guards the target, which the exchange worker may set from its own thread.
    mutable QMutex m_targetLock;
    QString m_address;
    unsigned short m_port = 0;
    std::atomic<bool> m_cancelled {false};
    std::atomic<int> m_writedSize {0};
    Timing m_timing;
    Logger m_log;
    OfdProxy *m_proxy;
};

Q_DECLARE_METATYPE(TcpWorker::ConnectionState)
