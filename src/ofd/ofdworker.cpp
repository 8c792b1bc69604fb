// The service's end of the link protocol for one register: handshake, channel table, relaying and pacing.
#include "ofdworker.h"

#include "statusboard.h"
#include "utils.h"

#include <QThread>
#include <QTimer>
#include <utility>

namespace {

// Channel records carry the channel number in the low nibble of their code.
constexpr unsigned char CHANNEL_MASK = 0x0F;
constexpr unsigned char GROUP_MASK = 0xF0;

QString registerLogLine(const QByteArray &value)
{
    const QString rest = baToString(value.mid(1));
    switch (static_cast<unsigned char>(value.at(0))) {
    case 1: return QStringLiteral("Начало передачи сообщения в ФН: [%1]").arg(rest);
    case 2: return QStringLiteral("Продолжение передачи сообщения в ФН: [%1]").arg(rest);
    case 3: return QStringLiteral("Начало приема сообщения от ФН: [%1]").arg(rest);
    case 4: return QStringLiteral("Продолжение приема сообщения от ФН: [%1]").arg(rest);
    case 5:
        if (value.size() < 2)
            return QStringLiteral("Неизвестная ошибка в процессе обмена с ФН");
        return QStringLiteral("Ошибка в процессе обмена с ФН [%1]")
            .arg(QString::number(static_cast<unsigned char>(value.at(1)), 16).rightJustified(2, QLatin1Char('0')).toUpper());
    default: return QString();
    }
}

} // namespace

OfdWorker::OfdWorker(const QString &name, const QString &logsDir, const Timing &timing)
    : m_name(name)
    , m_debugLoggerName(QStringLiteral("Debug-") + name)
    , m_waitingTimer(new QTimer(this))
    , m_recordTimer(new QTimer(this))
    , m_timing(timing)
    , m_log(QStringLiteral("Ofd-") + name)
    , m_debugLog(m_debugLoggerName)
{
    setObjectName(QStringLiteral("Ofd-") + name);
    m_status = StatusBoard::instance().link(name);
    Logger::attachDebugFile(m_debugLoggerName, logsDir);

    m_waitingTimer->setInterval(m_timing.waitingRequestMs);
    connect(m_waitingTimer, &QTimer::timeout, this, [this] {
        m_versionDue = true;
        scheduleTurn();
    });
    m_recordTimer->setSingleShot(true);
    m_recordTimer->setInterval(m_timing.recordWaitMs);
    connect(m_recordTimer, &QTimer::timeout, this, [this] {
        // The turn gives the record up, after taking whatever has arrived by now.
        m_recordWaitOver = true;
        scheduleTurn();
    });

    for (int channel = 0; channel < 2; ++channel) {
        WorkerDescriptor descriptor;
        descriptor.stateCmd = LNK_TLV_RX_CONNECT_STATE0 + channel;
        m_channels.insert(channel, descriptor);
    }
    pause();
}

OfdWorker::~OfdWorker()
{
    m_stopRequested = true;
    for (WorkerDescriptor &descriptor : m_channels) {
        if (descriptor.connection.worker) {
            descriptor.connection.worker->disconnect(this);
            m_retired.append(std::exchange(descriptor.connection, {}));
        }
    }
    // Each connection drains and closes on its own thread; its worker is
    // deleted once that thread has ended.
    for (const Connection &connection : std::as_const(m_retired)) {
        if (connection.thread) {
            QMetaObject::invokeMethod(connection.worker, &TcpWorker::close, Qt::QueuedConnection);
            connection.thread->wait();
            delete connection.thread;
        }
        delete connection.worker;
    }
}

// A new connection for the channel: a fresh TCP worker on a thread of its own.
// The channel's earlier connection may still be draining on its thread; it
// ends there by itself, and nothing it reports reaches this channel any more.
void OfdWorker::reinitTcpWorker(int channel)
{
    WorkerDescriptor &descriptor = m_channels[channel];
    if (m_retired.size() >= MAX_CLOSING_CONNECTIONS) {
        refuseConnection(channel, QStringLiteral("Connect refused: %1 earlier connections are still closing").arg(m_retired.size()));
        return;
    }
    if (!descriptorsAvailable(CONNECTION_DESCRIPTORS)) {
        refuseConnection(channel, QStringLiteral("Connect refused: fewer than %1 file descriptors free").arg(CONNECTION_DESCRIPTORS));
        return;
    }
    if (TcpWorker *old = descriptor.connection.worker) {
        old->disconnect(this);
        disconnect(this, nullptr, old, nullptr);
        if (descriptor.connection.thread)
            m_retired.append(descriptor.connection);
        else
            delete old;
    }

    m_status->channelConnecting(channel, descriptor.address, descriptor.port);
    auto *worker = new TcpWorker(QStringLiteral("TCP%1-%2").arg(channel).arg(m_name), nullptr, m_timing.tcp);
    worker->setAddress(descriptor.address);
    worker->setPort(descriptor.port);
    auto *thread = new QThread;
    worker->moveToThread(thread);
    const quint64 serial = ++m_lastSerial;
    connect(thread, &QThread::started, worker, &TcpWorker::open);
    // Direct: the destructor waits for this thread and runs no queued call meanwhile.
    connect(worker, &TcpWorker::ended, thread, &QThread::quit, Qt::DirectConnection);
    connect(thread, &QThread::finished, this, [this, thread] { onConnectionThreadFinished(thread); });
    connect(worker, &TcpWorker::connectionStateChanged, this,
            [this, channel, serial](TcpWorker::ConnectionState state) { onConnectionStateChanged(channel, serial, state); });
    connect(worker, &TcpWorker::dataReceived, this, &OfdWorker::scheduleTurn);
    // Only the channel's latest connection speaks for it in the status.
    connect(worker, &TcpWorker::failed, this, [this, channel, serial](const QString &reason) {
        if (serial == m_channels[channel].serial)
            m_status->channelError(channel, reason);
    });
    // Bytes a closing connection still writes were sent on this channel too.
    connect(worker, &TcpWorker::written, worker, [status = m_status, channel](qint64 bytes) { status->dataToServer(channel, bytes); },
            Qt::DirectConnection);
    connect(worker, &TcpWorker::dropped, worker, [status = m_status, channel](qint64 bytes) { status->bytesDropped(channel, bytes); },
            Qt::DirectConnection);
    connect(this, channel == 0 ? &OfdWorker::sendToTcp0 : &OfdWorker::sendToTcp1, worker, &TcpWorker::write);

    descriptor.connection = {worker, thread};
    descriptor.serial = serial;
    descriptor.open = true;
    descriptor.announced = false;
    if (!startThread(thread)) {
        descriptor.connection = {};
        descriptor.open = false;
        delete worker;
        delete thread;
        refuseConnection(channel, QStringLiteral("Connect refused: no thread for the connection"));
    }
}

void OfdWorker::refuseConnection(int channel, const QString &reason)
{
    WorkerDescriptor &descriptor = m_channels[channel];
    m_log.error(reason);
    m_status->channelError(channel, reason);
    m_status->channelDisconnected(channel);
    descriptor.connectionLost = false;
    send(TlvField(descriptor.stateCmd, QByteArray(1, '\x00')));
}

void OfdWorker::closeConnection(WorkerDescriptor &descriptor)
{
    descriptor.open = false;
    if (!descriptor.connection.thread)
        return;
    // An attempt in progress is given up at once; a connection that stands
    // closes once the writes already handed over, queued ahead, have gone out.
    descriptor.connection.worker->cancel();
    QMetaObject::invokeMethod(descriptor.connection.worker, &TcpWorker::close, Qt::QueuedConnection);
}

void OfdWorker::onConnectionThreadFinished(QThread *thread)
{
    thread->wait();
    for (WorkerDescriptor &descriptor : m_channels) {
        if (descriptor.connection.thread == thread) {
            descriptor.connection.thread = nullptr;
            delete thread;
            return;
        }
    }
    for (qsizetype i = 0; i < m_retired.size(); ++i) {
        if (m_retired.at(i).thread == thread) {
            delete m_retired.takeAt(i).worker;
            delete thread;
            return;
        }
    }
}

void OfdWorker::start()
{
    if (m_stopRequested)
        endWork();
}

void OfdWorker::scheduleTurn()
{
    // Everything that arrived before the turn runs is taken by that one turn.
    if (m_turnScheduled)
        return;
    m_turnScheduled = true;
    QMetaObject::invokeMethod(this, &OfdWorker::turn, Qt::QueuedConnection);
}

void OfdWorker::turn()
{
    m_turnScheduled = false;
    if (m_stopRequested) {
        endWork();
        return;
    }
    if (m_paused || m_ended)
        return;

    if (m_waitForVersion && m_versionDue) {
        m_versionDue = false;
        sendVersionRequest();
    }

    for (int channel = 0; channel < 2; ++channel) {
        WorkerDescriptor &descriptor = m_channels[channel];
        // Nothing of a connection before the register was told it is up.
        if (descriptor.packetSize == 0 || !descriptor.connection.worker || !descriptor.announced)
            continue;
        const QByteArray bytes = descriptor.connection.worker->read(descriptor.packetSize);
        if (!bytes.isEmpty()) {
            send(TlvField(LNK_TLV_RX_DATA0 + channel, bytes));
            m_status->dataFromServer(channel, bytes.size());
            descriptor.packetSize = 0;
        }
    }
    // A lost channel is reported only once the register has been handed
    // everything that connection received.
    for (int channel = 0; channel < 2; ++channel) {
        WorkerDescriptor &descriptor = m_channels[channel];
        // A connection never announced has nothing the register may be handed.
        if (descriptor.connectionLost
            && (!descriptor.announced || !descriptor.connection.worker || !descriptor.connection.worker->hasData())) {
            send(TlvField(descriptor.stateCmd, QByteArray(1, '\x00')));
            descriptor.connectionLost = false;
        }
    }

    bool took = false;
    TlvField field;
    while (recv(field)) {
        took = true;
        reinitTimer();
        process(field);
    }
    // A grant taken just now is served by the next turn, in the usual order.
    if (took)
        scheduleTurn();
}

void OfdWorker::endWork()
{
    if (m_ended)
        return;
    m_ended = true;
    m_waitingTimer->stop();
    m_recordTimer->stop();
    if (m_versionTimer)
        m_versionTimer->stop();
    for (WorkerDescriptor &descriptor : m_channels)
        closeConnection(descriptor);
    emit finished();
}

bool OfdWorker::recv(TlvField &field)
{
    // While the device link is down the buffer holds only bytes from before
    // the loss, which unpause() drops.
    if (m_paused)
        return false;
    switch (m_codec.take(m_buffer, field)) {
    case TlvCodec::Complete:
        m_recordTimer->stop();
        m_recordWaitOver = false;
        return true;
    case TlvCodec::Partial:
        if (m_recordWaitOver) {
            m_log.error(QStringLiteral("%1 != %2").arg(m_codec.collected()).arg(m_codec.expected()));
            m_codec.drop();
            m_recordWaitOver = false;
        } else if (!m_recordTimer->isActive()) {
            m_recordTimer->start();
        }
        return false;
    case TlvCodec::NeedMore:
        break;
    }
    return false;
}

void OfdWorker::process(const TlvField &field)
{
    m_log.info(QStringLiteral("Command <-- %1").arg(cmdToStr(field.cmd)));
    if (m_waitForVersion) {
        if (field.cmd != LNK_TLV_TX_RESPONSE_VERSION) {
            m_log.error(QStringLiteral("Command ignored, wait for version"));
        } else if (field.data.isEmpty()) {
            m_log.error(QStringLiteral("Invalid version"));
        } else if (static_cast<unsigned char>(field.data.at(0)) > PROTOCOL_VERSION) {
            m_log.error(QStringLiteral("Invalid version - %1").arg(static_cast<unsigned char>(field.data.at(0))));
        } else {
            m_waitForVersion = false;
            m_status->linkRunning(static_cast<unsigned char>(field.data.at(0)));
            m_waitingTimer->stop();
            reinitTimer();
        }
    } else if (field.cmd == LNK_TLV_TX_REQUEST_VERSION) {
        send(TlvField(LNK_TLV_RX_RESPONSE_VERSION, QByteArray(1, char(PROTOCOL_VERSION))));
    } else {
        processChannelRecord(field);
    }

    if (field.cmd == LNK_TLV_TX_LOG)
        writeRegisterLog(field);
}

void OfdWorker::processChannelRecord(const TlvField &field)
{
    const int channel = field.cmd & CHANNEL_MASK;
    if (channel > 1)
        return;
    const unsigned char group = field.cmd & GROUP_MASK;
    WorkerDescriptor &descriptor = m_channels[channel];

    switch (group) {
    case LNK_TLV_TX_PACKET_SIZE0:
        // An empty grant grants nothing; it still replaces an earlier one.
        descriptor.packetSize = field.data.isEmpty() ? 0 : static_cast<unsigned char>(field.data.at(0));
        break;
    case LNK_TLV_TX_PORT0:
        if (field.data.size() < 2) {
            m_log.error(QStringLiteral("Port ignored, too short: %1").arg(baToString(field.data)));
            break;
        }
        // Used by the next connection; one that stands keeps its port.
        descriptor.port = static_cast<unsigned char>(field.data.at(0)) + 256 * static_cast<unsigned char>(field.data.at(1));
        break;
    case LNK_TLV_TX_CONNECT0: {
        descriptor.connectionLost = false;
        const int end = field.data.indexOf('\0');
        descriptor.address = QString::fromUtf8(end < 0 ? field.data : field.data.left(end));
        m_log.info(QStringLiteral("Connect to %1:%2").arg(printable(descriptor.address)).arg(descriptor.port));
        // A connection that still stands is kept; only the stored host changes.
        if (!descriptor.open)
            reinitTcpWorker(channel);
        break;
    }
    case LNK_TLV_TX_CONNECT0_CLOSE:
        // Both channels, and neither waits for the connection's end.
        closeConnection(descriptor);
        m_status->channelClosed(channel);
        break;
    case LNK_TLV_TX_DATA0:
        if (descriptor.connectionLost || !descriptor.open) {
            m_log.info(QStringLiteral("No write, connection lost"));
            break;
        }
        descriptor.connection.worker->addWritedSize(int(field.data.size()));
        if (channel == 0)
            emit sendToTcp0(field.data);
        else
            emit sendToTcp1(field.data);
        break;
    default:
        break;
    }
}

void OfdWorker::writeRegisterLog(const TlvField &field)
{
    m_debugLog.info(baToString(field.data));
    m_status->traceRecord();
    if (field.data.isEmpty())
        return;
    const QString line = registerLogLine(field.data);
    if (!line.isEmpty())
        m_debugLog.info(line);
}

void OfdWorker::send(const TlvField &field)
{
    m_log.info(QStringLiteral("Command --> %1").arg(cmdToStr(field.cmd)));
    emit sendData(tlvEncode(field));
}

void OfdWorker::sendVersionRequest()
{
    send(TlvField(LNK_TLV_RX_REQUEST_VERSION, QByteArray()));
    reinitTimer();
}

void OfdWorker::reinitTimer()
{
    if (!m_versionTimer) {
        m_versionTimer = new QTimer(this);
        connect(m_versionTimer, &QTimer::timeout, this, &OfdWorker::sendVersionRequest);
    }
    // Restarting counts the interval afresh from now.
    m_versionTimer->start(m_timing.versionRequestMs);
}

void OfdWorker::onConnectionStateChanged(int channel, quint64 serial, TcpWorker::ConnectionState state)
{
    WorkerDescriptor &descriptor = m_channels[channel];
    // A report of an earlier connection, still queued when the register
    // connected again, must not touch the new one.
    if (serial != descriptor.serial)
        return;
    if (state == TcpWorker::Connected) {
        // Not for a connection the register has closed meanwhile (or that a
        // lost link closed): its end is reported instead.
        if (descriptor.open) {
            m_status->channelConnected(channel);
            send(TlvField(descriptor.stateCmd, QByteArray(1, '\x01')));
            descriptor.announced = true;
            // Bytes the server sent first wait for this.
            scheduleTurn();
        }
        return;
    }
    m_status->channelDisconnected(channel);
    // The register learns of it in a turn, after the unread bytes.
    descriptor.connectionLost = true;
    closeConnection(descriptor);
    scheduleTurn();
}

void OfdWorker::onDataReceived(const QByteArray &data)
{
    m_buffer.append(data);
    scheduleTurn();
}

void OfdWorker::pause()
{
    m_log.info(QStringLiteral("pause"));
    m_paused = true;
    m_status->linkPaused();
    m_waitForVersion = true;
    m_versionDue = false;
    m_waitingTimer->stop();
    // A record begun before the loss is stale.
    m_codec.drop();
    m_recordTimer->stop();
    m_recordWaitOver = false;
    for (WorkerDescriptor &descriptor : m_channels) {
        descriptor.packetSize = 0;
        descriptor.connectionLost = false;
        closeConnection(descriptor);
    }
}

void OfdWorker::unpause()
{
    m_log.info(QStringLiteral("continue"));
    m_buffer.clear();
    m_codec.drop();
    m_recordTimer->stop();
    m_recordWaitOver = false;
    m_paused = false;
    m_status->linkWaiting();
    if (m_waitForVersion) {
        m_versionDue = true;
        m_waitingTimer->start();
    }
    scheduleTurn();
}

void OfdWorker::stop()
{
    m_stopRequested = true;
    QMetaObject::invokeMethod(this, &OfdWorker::turn, Qt::QueuedConnection);
}
