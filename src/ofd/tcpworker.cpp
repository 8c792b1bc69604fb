// One TCP connection to the OFD server, opened on a register's behalf on a connection thread of its own.
#include "tcpworker.h"

#include "ofdproxy.h"
#include "utils.h"

#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <utility>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace {

// Counts system lookups started by open() that have not called back. It is decremented only in
// onLookedUp. abortAttempt() and the destructor abort a lookup without decrementing, so an aborted
// lookup stays counted.
std::atomic<int> lookupsOut {0};

} // namespace

QString stateToString(QAbstractSocket::SocketState state)
{
    switch (state) {
    case QAbstractSocket::UnconnectedState: return QStringLiteral("UnconnectedState");
    case QAbstractSocket::HostLookupState: return QStringLiteral("HostLookupState");
    case QAbstractSocket::ConnectingState: return QStringLiteral("ConnectingState");
    case QAbstractSocket::ConnectedState: return QStringLiteral("ConnectedState");
    case QAbstractSocket::BoundState: return QStringLiteral("BoundState");
    case QAbstractSocket::ListeningState: return QStringLiteral("ListeningState");
    case QAbstractSocket::ClosingState: return QStringLiteral("ClosingState");
    }
    return QStringLiteral("???");
}

// The three timers and the proxy are children of the worker, so they live on its thread and are
// deleted with it.
TcpWorker::TcpWorker(const QString &name, QObject *parent, const Timing &timing)
    : QObject(parent)
    , m_attemptTimer(new QTimer(this))
    , m_drainTimer(new QTimer(this))
    , m_disconnectTimer(new QTimer(this))
    , m_timing(timing)
    , m_log(name)
    , m_proxy(new OfdProxy(timing.proxy, this))
{
    setObjectName(name);
    qRegisterMetaType<TcpWorker::ConnectionState>("TcpWorker::ConnectionState");

    // The attempt timer covers one address, or the whole tunnel setup through a proxy. When it
    // fires, it counts as a failed attempt.
    m_attemptTimer->setSingleShot(true);
    connect(m_attemptTimer, &QTimer::timeout, this, &TcpWorker::onAttemptFailed);
    m_drainTimer->setInterval(m_timing.queueWaitStepMs);
    // The drain timer repeats every queueWaitStepMs. It ends draining once no announced write is
    // left or queueWaitMs has passed since close(). With the defaults of 10000 and 1000 ms, that
    // is at most about ten waiting lines before the socket is closed anyway.
    connect(m_drainTimer, &QTimer::timeout, this, [this] {
        if (m_writedSize <= 0 || m_drainClock.elapsed() >= m_timing.queueWaitMs)
            finishDraining();
        else
            m_log.info(QStringLiteral("Wait for queue empty (%1)").arg(m_writedSize.load()));
    });
    m_disconnectTimer->setSingleShot(true);
    connect(m_disconnectTimer, &QTimer::timeout, this, &TcpWorker::onDisconnectDone);
    // A tunnel through the proxy reaches Up through the same onConnected() as a direct socket's
    // connected signal.
    connect(m_proxy, &OfdProxy::tunnelUp, this, &TcpWorker::onConnected);
    connect(m_proxy, &OfdProxy::tunnelFailed, this, &TcpWorker::onTunnelFailed);
}

// The connection thread has ended by now (or never ran): nothing here waits.
TcpWorker::~TcpWorker()
{
    if (m_lookupId >= 0)
        QHostInfo::abortHostLookup(m_lookupId);
    if (m_socket)
        m_socket->abort();
}

QString TcpWorker::address() const
{
    QMutexLocker locker(&m_targetLock);
    return m_address;
}

void TcpWorker::setAddress(const QString &address)
{
    QMutexLocker locker(&m_targetLock);
    m_address = address;
}

unsigned short TcpWorker::port() const
{
    QMutexLocker locker(&m_targetLock);
    return m_port;
}

void TcpWorker::setPort(unsigned short port)
{
    QMutexLocker locker(&m_targetLock);
    m_port = port;
}

void TcpWorker::cancel()
{
    m_cancelled = true;
    // The flag is visible at once from any thread, and tryNextAddress() also checks it. The abort
    // itself is queued because the socket, timers and lookup belong to the connection thread.
    QMetaObject::invokeMethod(this, &TcpWorker::abortAttempt, Qt::QueuedConnection);
}

void TcpWorker::addWritedSize(int size)
{
    // The atomic += returns the new total, so the logged size matches this addition even while
    // other threads add or take.
    const int queued = m_writedSize += size;
    m_log.info(QStringLiteral("New queue size = %1").arg(queued));
}

int TcpWorker::writedSize() const
{
    return m_writedSize;
}

// Returns an empty array for n below 1 or an empty buffer. When the socket holds bytes the buffer
// had no room for, at most one pull() is posted at a time. With the default 1 MiB bound, reading
// resumes once 512 KiB or less are left.
QByteArray TcpWorker::read(int n)
{
    QMutexLocker locker(&m_lock);
    if (n < 1 || m_buffer.isEmpty())
        return QByteArray();
    const QByteArray bytes = m_buffer.left(n);
    m_buffer.remove(0, bytes.size());
    // Resuming at half the bound moves big pieces, not a grant's worth at a time.
    if (m_held && !m_pullPosted && m_buffer.size() <= m_timing.readBufferLimit / 2) {
        m_pullPosted = true;
        QMetaObject::invokeMethod(this, [this] { pull(); }, Qt::QueuedConnection);
    }
    return bytes;
}

bool TcpWorker::hasData()
{
    QMutexLocker locker(&m_lock);
    // True with an empty buffer as long as the socket still holds bytes that pull() has not moved
    // yet.
    return !m_buffer.isEmpty() || m_held;
}

int TcpWorker::lookupsUnanswered()
{
    return lookupsOut;
}

// Every open() starts from a clean slate. Pending writes, addresses, the read buffer and the
// report flag of an earlier connection are cleared.
void TcpWorker::open()
{
    m_cancelled = false;
    m_reportedDown = false;
    m_pending.clear();
    m_pendingBytes = 0;
    m_addresses.clear();
    {
        // Bytes of an earlier connection are not this one's.
        QMutexLocker locker(&m_lock);
        m_buffer.clear();
        m_held = false;
        m_pullPosted = false;
    }
    const QString host = address();
    // Through a proxy, no lookup is made here: the host name goes to the proxy as it is.
    if (m_proxy->isUsed()) {
        connectThroughProxy(host, port());
        return;
    }
    m_phase = LookingUp;
    // The injected lookup answers at once and leaves m_lookupId at -1. onLookedUp() then leaves
    // lookupsOut alone, matching it not having been incremented.
    if (m_timing.lookup) {
        onLookedUp(m_timing.lookup(host));
    } else {
        ++lookupsOut;
        m_lookupId = QHostInfo::lookupHost(host, this, &TcpWorker::onLookedUp);
    }
}

void TcpWorker::onLookedUp(const QHostInfo &info)
{
    // Only a system lookup, which set m_lookupId, was counted.
    if (m_lookupId >= 0)
        --lookupsOut;
    m_lookupId = -1;
    // A lookup that answers after abortAttempt() or close() has given up the attempt is ignored.
    if (m_phase != LookingUp)
        return;
    if (info.error() != QHostInfo::NoError) {
        // The lookup's text may quote the register's host name. The status
        // keeps the text as it is; the log shows it escaped.
        const QString error = info.errorString();
        m_log.error(QStringLiteral("Lookup failed: %1").arg(printable(error)));
        emit failed(QStringLiteral("lookup of %1 failed: %2").arg(address(), error));
        failAttempt();
        return;
    }
    // Addresses are tried in the order the lookup returned them. An empty list fails the attempt
    // in tryNextAddress().
    m_addresses = info.addresses();
    m_phase = Connecting;
    tryNextAddress();
}

void TcpWorker::tryNextAddress()
{
    // A queued call may find the attempt already given up.
    if (m_phase != Connecting)
        return;
    // This is checked between addresses, so a cancel() stops the cycle even before its queued
    // abortAttempt() runs.
    if (m_cancelled) {
        m_log.info(QStringLiteral("Connection canceled"));
        failAttempt();
        return;
    }
    if (m_addresses.isEmpty()) {
        failAttempt();
        return;
    }
    // takeFirst() ensures each address is tried once per open(). When the list runs out, the
    // attempt fails.
    const QHostAddress next = m_addresses.takeFirst();
    m_attemptAddress = next.toString();
    m_log.info(QStringLiteral("Found address: %1").arg(printable(m_attemptAddress)));
    connectToAddress(next);
}

void TcpWorker::replaceSocket()
{
    // The old socket is cut off from this worker's slots, so its late signals cannot reach them.
    // It is deleted later because this may run inside one of its signals.
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->deleteLater();
    }
    m_socket = new QTcpSocket(this);
    // Not read while the read buffer is full: the socket holds at most this, then the kernel's window closes.
    m_socket->setReadBufferSize(m_timing.socketReadBufferSize);
}

void TcpWorker::connectToAddress(const QHostAddress &address)
{
    replaceSocket();
    // During an attempt only connected and errorOccurred are wired. readyRead and stateChanged
    // follow in onConnected().
    connect(m_socket, &QTcpSocket::connected, this, &TcpWorker::onConnected);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &TcpWorker::onAttemptFailed);
    // Each address gets the full timeout. Three addresses that never answer take up to 30 s with
    // the default 10000 ms.
    m_attemptTimer->start(m_timing.connectTimeoutMs);
    m_socket->connectToHost(address, port(), QIODevice::ReadWrite);
}

void TcpWorker::connectThroughProxy(const QString &host, unsigned short port)
{
    // A single attempt: there is no address list to fall back on, and the timer covers the whole
    // SOCKS exchange.
    m_phase = Connecting;
    m_attemptAddress = QStringLiteral("%1:%2").arg(host).arg(port);
    m_log.info(printable(QStringLiteral("Connect to %1 via %2").arg(m_attemptAddress, m_proxy->description())));
    replaceSocket();
    m_attemptTimer->start(m_timing.connectTimeoutMs);
    m_proxy->connectSocket(m_socket, host, port);
}

void TcpWorker::onTunnelFailed(const QString &reason)
{
    // A report that arrives after the attempt is already over is ignored.
    if (m_phase != Connecting)
        return;
    m_attemptTimer->stop();
    m_socket->abort();
    const QString failure = QStringLiteral("Connect to %1 via %2 failed: %3").arg(m_attemptAddress, m_proxy->description(), reason);
    m_log.error(printable(failure));
    emit failed(failure);
    failAttempt();
}

void TcpWorker::onAttemptFailed()
{
    if (m_phase != Connecting)
        return;
    // The proxy is released before onTunnelFailed() aborts the socket. The attempt then fails
    // without a next address.
    if (m_proxy->isUsed()) {
        // Only the attempt's timer gets here: the proxy reports everything else.
        m_proxy->release();
        onTunnelFailed(QStringLiteral("no tunnel within %1 ms, the proxy does not answer or cannot reach the OFD server")
                           .arg(m_timing.connectTimeoutMs));
        return;
    }
    m_attemptTimer->stop();
    // A socket still connecting means the timer fired; otherwise the socket's own error explains
    // the failure.
    emit failed(QStringLiteral("connect to %1:%2 failed: %3").arg(m_attemptAddress).arg(port()).arg(m_socket->state() == QAbstractSocket::ConnectingState ? QStringLiteral("no answer in time") : m_socket->errorString()));
    m_socket->disconnect(this);
    m_socket->abort();
    m_log.error(QStringLiteral("Connect to %1 failed").arg(printable(m_attemptAddress)));
    // Not from inside the socket's own signal: the next address gets a new socket.
    QMetaObject::invokeMethod(this, &TcpWorker::tryNextAddress, Qt::QueuedConnection);
}

void TcpWorker::onConnected()
{
    if (m_phase != Connecting)
        return;
    m_attemptTimer->stop();
    // All of the attempt's connections to this worker are dropped before the connection's own are
    // made.
    m_socket->disconnect(this);
    m_log.info(QStringLiteral("Connect to %1 established").arg(printable(m_attemptAddress)));
    m_phase = Up;
    enableKeepAlive();
    emit connectionStateChanged(Connected);
    connect(m_socket, &QTcpSocket::readyRead, this, &TcpWorker::onReadyRead);
    connect(m_socket, &QTcpSocket::stateChanged, this, &TcpWorker::onStateChanged);
    m_pendingBytes = 0;
    // std::exchange empties m_pending before writing. The loop stops as soon as a write has
    // dropped the connection.
    for (const QByteArray &data : std::exchange(m_pending, {})) {
        writeToSocket(data);
        if (m_phase != Up)
            return;
    }
    // Bytes that arrived before readyRead was connected would otherwise wait for the next
    // readyRead.
    if (m_socket->bytesAvailable() > 0)
        pull();
}

void TcpWorker::abortAttempt()
{
    // A queued cancel() that arrives after the connection is up, or after it has ended, does
    // nothing.
    if (m_phase != LookingUp && m_phase != Connecting)
        return;
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    m_attemptTimer->stop();
    m_proxy->release();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
    m_log.info(QStringLiteral("Connection canceled"));
    failAttempt();
}

void TcpWorker::failAttempt()
{
    m_phase = Down;
    m_pending.clear();
    // Writes held for the connection are reported as dropped, so the announced count falls back
    // and close() does not wait for them.
    if (m_pendingBytes > 0)
        dropWrites(int(std::exchange(m_pendingBytes, 0)));
    reportDown();
}

void TcpWorker::close()
{
    // A later attempt step sees the flag as well.
    m_cancelled = true;
    switch (m_phase) {
    case LookingUp:
    case Connecting:
        abortAttempt();
        end();
        return;
    case Up:
        m_phase = Draining;
        // Writes handed over before this call have all been carried out
        // (queued calls run in order); one made on this thread is still waited for.
        if (m_writedSize > 0) {
            m_log.info(QStringLiteral("Wait for queue empty (%1)").arg(m_writedSize.load()));
            m_drainClock.start();
            m_drainTimer->start();
            return;
        }
        finishDraining();
        return;
    case Draining:
    case Disconnecting:
    case Ended:
        return;
    case Idle:
    case Down:
        end();
        return;
    }
}

// Counts stay balanced: every byte handed over is taken off m_writedSize, either written or
// dropped. With the default 4 MiB limit, the write that takes the waiting total past 4194304 bytes
// fails the attempt, and failAttempt() reports all of those bytes as dropped.
void TcpWorker::write(QByteArray data)
{
    switch (m_phase) {
    case Idle:
        m_log.error(QStringLiteral("Socket is NULL"));
        takeFromQueue(int(data.size()));
        return;
    case LookingUp:
    case Connecting:
        m_pending.append(data);
        m_pendingBytes += data.size();
        if (m_pendingBytes > m_timing.writeQueueLimit) {
            const QString reason = QStringLiteral("%1 bytes wait for a connection that is not up (limit %2)").arg(m_pendingBytes).arg(m_timing.writeQueueLimit);
            m_log.error(QStringLiteral("Connection dropped: %1").arg(reason));
            emit failed(reason);
            abortAttempt();
        }
        return;
    case Up:
    case Draining:
        writeToSocket(data);
        // Draining ends as soon as the last announced write has gone out, without waiting for the
        // timer's next step.
        if (m_phase == Draining && m_writedSize == 0)
            finishDraining();
        return;
    case Disconnecting:
    case Down:
    case Ended:
        dropWrites(int(data.size()));
        return;
    }
}

void TcpWorker::writeToSocket(const QByteArray &data)
{
    // A negative result is Qt's write failure. These bytes are counted as dropped, not written.
    if (m_socket->write(data) < 0) {
        dropWrites(int(data.size()));
        return;
    }
    m_socket->flush();
    m_log.info(QStringLiteral("tcp write: ") + baToString(data));
    m_log.info(QStringLiteral("New queue size = %1").arg(takeFromQueue(int(data.size()))));
    emit written(data.size());
    checkWriteQueue();
}

void TcpWorker::checkWriteQueue()
{
    // bytesToWrite() is what the socket still holds after flush(), meaning what the OS has not
    // accepted. Past the limit, the server is taken not to read.
    const qint64 unsent = m_socket->bytesToWrite();
    if (unsent > m_timing.writeQueueLimit)
        dropConnection(QStringLiteral("the server does not read: %1 bytes not taken (limit %2)").arg(unsent).arg(m_timing.writeQueueLimit));
}

void TcpWorker::dropConnection(const QString &reason)
{
    m_log.error(QStringLiteral("Connection dropped: %1").arg(reason));
    emit failed(reason);
    // What the server sent before stays for the register.
    pull(true);
    m_socket->disconnect(this);
    m_socket->abort();
    lost();
}

void TcpWorker::dropWrites(int bytes)
{
    m_log.error(QStringLiteral("No connection, %1 bytes dropped").arg(bytes));
    emit dropped(bytes);
    m_log.info(QStringLiteral("New queue size = %1").arg(takeFromQueue(bytes)));
}

// The compare-exchange loop clamps at zero and retries when another thread changed the count
// meanwhile. Taking 300 from 100 gives 0, not -200.
int TcpWorker::takeFromQueue(int bytes)
{
    // Bytes written without being announced must not make the count negative.
    int current = m_writedSize.load();
    int next = 0;
    do {
        next = std::max(0, current - bytes);
    } while (!m_writedSize.compare_exchange_weak(current, next));
    return next;
}

void TcpWorker::finishDraining()
{
    m_drainTimer->stop();
    m_phase = Disconnecting;
    // disconnectFromHost() may emit stateChanged at once, reaching onDisconnectDone() through
    // onStateChanged(). That is why the phase and state are checked again before the timer is
    // started.
    if (m_socket && m_socket->state() != QAbstractSocket::UnconnectedState) {
        m_log.info(QStringLiteral("socket close"));
        // Leaves ClosingState once the socket's own buffer has gone out.
        m_socket->disconnectFromHost();
        if (m_phase == Disconnecting && m_socket->state() != QAbstractSocket::UnconnectedState) {
            m_disconnectTimer->start(m_timing.disconnectWaitMs);
            return;
        }
    }
    onDisconnectDone();
}

void TcpWorker::onDisconnectDone()
{
    // The disconnect timer and the socket's stateChanged both lead here; whichever comes second
    // finds the phase changed and returns.
    if (m_phase != Disconnecting)
        return;
    m_phase = Down;
    m_disconnectTimer->stop();
    // Disconnected must not be reported for a socket that is still up.
    if (m_socket && m_socket->state() != QAbstractSocket::UnconnectedState)
        m_socket->abort();
    reportDown();
    end();
}

void TcpWorker::reportDown()
{
    // Disconnected is emitted once per open(); open() clears the flag.
    if (m_reportedDown)
        return;
    m_reportedDown = true;
    emit connectionStateChanged(Disconnected);
}

void TcpWorker::end()
{
    // Only the first call ends the worker, so ended() is emitted once.
    if (m_phase == Ended)
        return;
    m_phase = Ended;
    m_attemptTimer->stop();
    m_drainTimer->stop();
    m_disconnectTimer->stop();
    m_proxy->release();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        // Possibly inside one of the socket's own signals.
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    emit ended();
}

void TcpWorker::onReadyRead()
{
    pull();
}

// Runs under m_lock because read() takes from the buffer on another thread. With a 1 MiB bound, a
// 900 KiB buffer and 200 KiB available, it reads 124 KiB and sets m_held. Clearing m_pullPosted
// first lets read() post the next pull.
void TcpWorker::pull(bool whole)
{
    if (!m_socket)
        return;
    QByteArray data;
    {
        QMutexLocker locker(&m_lock);
        m_pullPosted = false;
        const qint64 available = m_socket->bytesAvailable();
        // The bound holds while the server can still send; bytes of a
        // connection that has ended are few (the socket's own buffer).
        const qint64 room = whole ? available : qMax<qint64>(0, m_timing.readBufferLimit - m_buffer.size());
        if (available > 0 && room > 0) {
            data = m_socket->read(qMin(available, room));
            m_buffer.append(data);
        }
        m_held = m_socket->bytesAvailable() > 0;
    }
    // dataReceived fires only when bytes actually moved.
    if (data.isEmpty())
        return;
    m_log.info(QStringLiteral("tcp read: ") + baToString(data));
    emit dataReceived();
}

// On Linux, the socket's own values replace the system's keep-alive defaults. With the defaults,
// an unanswered idle connection is given up after 60 + 6 × 10 = 120 s.
void TcpWorker::enableKeepAlive()
{
    // Through a proxy this watches the connection to the proxy.
    m_socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
#ifdef Q_OS_LINUX
    const int fd = int(m_socket->socketDescriptor());
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &m_timing.keepAliveIdleS, sizeof(int));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &m_timing.keepAliveIntervalS, sizeof(int));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &m_timing.keepAliveProbes, sizeof(int));
    const unsigned int userTimeout = unsigned(m_timing.userTimeoutMs);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
#endif
}

void TcpWorker::onStateChanged(QAbstractSocket::SocketState state)
{
    m_log.info(QStringLiteral("Change connection state to %1").arg(stateToString(state)));
    // Only the move to UnconnectedState matters; the other states are logged.
    if (state != QAbstractSocket::UnconnectedState)
        return;
    m_log.info(QStringLiteral("connection lost"));
    // During a close, the socket's going down completes it.
    if (m_phase == Disconnecting) {
        onDisconnectDone();
        return;
    }
    // Only an established connection can be lost. During an attempt, errors come through
    // onAttemptFailed() instead.
    if (m_phase != Up && m_phase != Draining)
        return;
    // What the socket still holds goes to the register before the loss.
    pull(true);
    if (m_phase == Up)  // the server or the network, not our own close
        emit failed(QStringLiteral("connection lost: %1").arg(m_socket->errorString()));
    lost();
}

void TcpWorker::lost()
{
    // The server or the network ended it; a close() already under way ends here too.
    const bool closing = m_phase == Draining;
    // In Up, the worker stays Down until close() ends it. A close() already draining ends the
    // worker here.
    m_phase = Down;
    m_drainTimer->stop();
    reportDown();
    if (closing)
        end();
}
