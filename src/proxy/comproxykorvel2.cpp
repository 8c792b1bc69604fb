// Serial proxy between the cash-register software and a register speaking protocol version 2.
#include "comproxykorvel2.h"

#include "korvel2frame.h"
#include "korvel2serialchannel.h"
#include "logger.h"
#include "statusboard.h"
#include "utils.h"
#include "workerwake.h"

#include <QThread>

namespace {
constexpr bool APP_SIDE = true;
constexpr bool DEV_SIDE = false;
// The software's port runs at this rate whatever the settings say.
constexpr qint32 APP_BAUD_RATE = 115200;
// Direction tags of the traffic lines.
const QString APP_TO_DEV = QStringLiteral("app -> dev");
const QString DEV_TO_APP = QStringLiteral("dev -> app");
const QString OFD_TO_DEV = QStringLiteral("ofd -> dev");
}

const QByteArray ComProxyKorvel2::DEFAULT_COMMAND_PREFIX = QByteArray(2, '\0');

ComProxyKorvel2::ComProxyKorvel2(const SarnSettings &settings, const Timing &timing)
    : m_loopLock(std::make_shared<QMutex>())
    , m_wake(std::make_shared<WorkerWake>())
    , m_commandPrefix(DEFAULT_COMMAND_PREFIX)
    , m_settings(settings)
    , m_timing(timing)
{
    setObjectName(QStringLiteral("ComProxy2-") + settings.id);
}

ComProxyKorvel2::~ComProxyKorvel2()
{
    stop();
    // Ports go while the proxy is whole: closing one may still signal an error slot.
    m_devLink.reset();
    m_appLink.reset();
    m_devChannel.reset();
    m_appChannel.reset();
    m_devPort.reset();
    m_appPort.reset();
}

void ComProxyKorvel2::start()
{
    m_devPort = std::make_unique<QSerialPort>();
    connect(m_devPort.get(), &QSerialPort::errorOccurred, this, &ComProxyKorvel2::devError);
    m_appPort = std::make_unique<QSerialPort>();
    connect(m_appPort.get(), &QSerialPort::errorOccurred, this, &ComProxyKorvel2::appError);
    // A stop request or a lost line ends every wait of an exchange at once.
    m_devChannel = std::make_unique<Korvel2SerialChannel>(*m_devPort, [this] { return m_stopRequested || m_devReconnect; });
    m_appChannel = std::make_unique<Korvel2SerialChannel>(*m_appPort, [this] { return m_stopRequested || m_appReconnect; });
    m_devLink = std::make_unique<Korvel2Link>(*m_devChannel, DEV_SIDE, objectName());
    m_appLink = std::make_unique<Korvel2Link>(*m_appChannel, APP_SIDE, objectName());

    m_wake->attach();
    bool portsOpen = true;
    for (;;) {
        // A port that would not open is tried again after the delay, a wait
        // for the device; otherwise the loop sleeps until there is work.
        if (portsOpen)
            WorkerWake::waitUntil([this] { return m_stopRequested || hasWork(); });
        else
            WorkerWake::waitUntil([this] { return bool(m_stopRequested); }, QDeadlineTimer(m_timing.reopenDelayMs));
        QMutexLocker pass(m_loopLock.get());
        if (m_stopRequested)
            break;
        portsOpen = runPass();
    }
    logUndelivered();
    m_wake->detach();
    emit finished();
}

void ComProxyKorvel2::stop()
{
    // A pass processes this thread's events while it holds the lock, so a
    // stop() delivered on this thread runs inside the pass and must not wait
    // for it; the loop sees the flag as soon as the pass is over.
    const bool fromOtherThread = QThread::currentThread() != thread();
    // Once the flag is set the loop may end and the proxy be deleted at any
    // moment: from then on only these copies are touched.
    const std::shared_ptr<QMutex> loopLock = m_loopLock;
    const std::shared_ptr<WorkerWake> wake = m_wake;
    m_stopRequested = true;
    wake->wake();
    if (fromOtherThread)
        QMutexLocker passOver(loopLock.get());
}

void ComProxyKorvel2::onOfdDataReceived(const QByteArray &data)
{
    QMutexLocker locker(&m_ofdQueueLock);
    if (m_ofdQueue.size() >= MAX_QUEUED_OFD_ANSWERS)
        logNotSent(OFD_TO_DEV, ofdMessage(m_ofdQueue.takeFirst()));
    m_ofdQueue.append(data);
}

// A lost line keeps signalling until its port is closed: one line and one
// report per loss, and the pass's waits on that line end at once.
void ComProxyKorvel2::devError(QSerialPort::SerialPortError error)
{
    QMutexLocker locker(&m_devLock);
    if (m_devReconnect)
        return;
    Logger(objectName()).error(QStringLiteral("dev error %1").arg(serialErrorNumber(error)));
    if (error == QSerialPort::NoError)
        return;
    emit portConnectionLost();
    m_devReconnect = true;
    closeSoon(*m_devPort, m_devLock, m_devReconnect);
}

void ComProxyKorvel2::appError(QSerialPort::SerialPortError error)
{
    QMutexLocker locker(&m_appLock);
    if (m_appReconnect)
        return;
    Logger(objectName()).error(QStringLiteral("app error %1").arg(serialErrorNumber(error)));
    if (error == QSerialPort::NoError)
        return;
    m_appReconnect = true;
    closeSoon(*m_appPort, m_appLock, m_appReconnect);
}

// Not from inside the port's own notification; but before the pass is over,
// which may take seconds on the other line while a port that is gone wakes
// the thread again and again.
void ComProxyKorvel2::closeSoon(QSerialPort &port, QMutex &lock, const bool &lost)
{
    QMetaObject::invokeMethod(
        this,
        [&port, &lock, &lost] {
            QMutexLocker locker(&lock);
            if (lost)
                closePort(port);
        },
        Qt::QueuedConnection);
}

void ComProxyKorvel2::closePort(QSerialPort &port)
{
    port.blockSignals(true);
    port.close();
    port.blockSignals(false);
}

QByteArray ComProxyKorvel2::receive(bool side)
{
    const QSerialPort &port = side == APP_SIDE ? *m_appPort : *m_devPort;
    const QElapsedTimer &sentAt = side == APP_SIDE ? m_appSentAt : m_devSentAt;
    // A peer answers right after a message it was sent: its ENQ is worth the
    // receive time-out then, or it would meet ours in a conflict. Otherwise a
    // line without bytes has no ENQ to wait for: its next byte wakes the
    // loop for another pass.
    const bool answerDue = sentAt.isValid() && !sentAt.hasExpired(m_timing.receiveTimeoutMs);
    if (port.bytesAvailable() == 0 && !answerDue)
        return QByteArray();
    return (side == APP_SIDE ? m_appLink : m_devLink)->receive(m_timing.receiveTimeoutMs);
}

void ComProxyKorvel2::send(bool side, const QString &tag, const QByteArray &message)
{
    QList<QByteArray> received;
    const bool sent = (side == APP_SIDE ? m_appLink : m_devLink)->send(message, received);
    (side == APP_SIDE ? m_appSentAt : m_devSentAt).start();
    if (sent)
        Logger(objectName()).info(tag + QStringLiteral(" | ") + baToString(message));
    else
        logNotSent(tag, message);
    // The peer's messages taken meanwhile were acknowledged to it: they go on like any other.
    for (const QByteArray &theirs : received) {
        if (side == APP_SIDE)
            routeFromApp(theirs);
        else
            routeFromDev(theirs);
    }
}

void ComProxyKorvel2::logNotSent(const QString &tag, const QByteArray &message)
{
    Logger(objectName()).error(tag + QStringLiteral(" not sent | ") + baToString(message));
}

bool ComProxyKorvel2::openPort(QSerialPort &port, QMutex &lock, const QString &name, qint32 baudRate)
{
    QMutexLocker locker(&lock);
    // No error slot may run while the port is reopened: it takes the same lock.
    port.blockSignals(true);
    if (port.isOpen())
        port.close();
    const Logger log(objectName());
    log.info(QStringLiteral("Open %1...").arg(printable(name)));
    port.setPortName(name);
    port.setBaudRate(baudRate, QSerialPort::AllDirections);
    if (port.open(QIODevice::ReadWrite)) {
        log.info(QStringLiteral("OK"));
        port.clear(QSerialPort::AllDirections);
    } else {
        log.error(port.errorString());
        StatusBoard::instance().link(m_settings.id)->lineError(QStringLiteral("open %1 failed: %2").arg(name, port.errorString()));
    }
    port.blockSignals(false);
    return port.isOpen();
}

bool ComProxyKorvel2::connectDevPort()
{
    return openPort(*m_devPort, m_devLock, m_settings.devPortName, m_settings.devBaudRate);
}

bool ComProxyKorvel2::connectAppPort()
{
    openPort(*m_appPort, m_appLock, m_settings.appPortName, APP_BAUD_RATE);
    return true;
}

bool ComProxyKorvel2::closeLostPorts()
{
    const auto closeIfLost = [](QSerialPort &port, QMutex &lock, bool &lost) {
        QMutexLocker locker(&lock);
        if (!lost)
            return false;
        closePort(port);
        lost = false;
        return true;
    };
    const bool devClosed = closeIfLost(*m_devPort, m_devLock, m_devReconnect);
    const bool appClosed = closeIfLost(*m_appPort, m_appLock, m_appReconnect);
    return devClosed || appClosed;
}

bool ComProxyKorvel2::runPass()
{
    if (closeLostPorts())
        return false;
    if (!m_devPort->isOpen()) {
        if (!connectDevPort())
            return false;
        emit portConnectionEstablished();
    }
    if (!m_appPort->isOpen())
        connectAppPort();
    if (!m_appPort->isOpen())
        return false;

    routeFromApp(receive(APP_SIDE));
    while (!m_forDev.isEmpty())
        send(DEV_SIDE, APP_TO_DEV, m_forDev.takeFirst());
    routeFromDev(receive(DEV_SIDE));
    while (!m_forApp.isEmpty())
        send(APP_SIDE, DEV_TO_APP, m_forApp.takeFirst());
    sendOfdAnswers();
    return !closeLostPorts();
}

bool ComProxyKorvel2::hasWork()
{
    if (m_devReconnect || m_appReconnect || !m_devPort->isOpen() || !m_appPort->isOpen())
        return true;
    if (m_appPort->bytesAvailable() > 0 || m_devPort->bytesAvailable() > 0 || !m_forDev.isEmpty()
        || !m_forApp.isEmpty())
        return true;
    QMutexLocker locker(&m_ofdQueueLock);
    return !m_ofdQueue.isEmpty();
}

void ComProxyKorvel2::routeFromApp(const QByteArray &message)
{
    if (message.isEmpty())
        return;
    m_commandPrefix = message.left(2);
    m_forDev.append(message);
}

void ComProxyKorvel2::routeFromDev(const QByteArray &message)
{
    if (message.isEmpty())
        return;
    if (message.at(0) == OFD_COMMAND) {
        Logger(objectName()).info(QStringLiteral("dev -> ofd | ") + baToString(message));
        emit portDataReceived(message.mid(1));
    } else {
        m_forApp.append(message);
    }
}

QByteArray ComProxyKorvel2::ofdMessage(const QByteArray &answerPart) const
{
    return m_commandPrefix + OFD_COMMAND + answerPart;
}

void ComProxyKorvel2::sendOfdAnswers()
{
    // Only the answers queued before this step: against a register that does
    // not answer, each send takes seconds while the partner keeps queueing,
    // and a step that drained the queue would never end, starving the
    // software. Later answers go in the next pass, after the software's and
    // the register's turns.
    QList<QByteArray> answers;
    {
        QMutexLocker locker(&m_ofdQueueLock);
        answers.swap(m_ofdQueue);
    }
    while (!answers.isEmpty() && !m_stopRequested) {
        const QByteArray answer = answers.takeFirst();
        // The register accepts no longer message: a longer answer goes out in
        // pieces, in order, each behind the prefix and the command code.
        const int room = Korvel2Frame::MAX_MESSAGE_SIZE - int(m_commandPrefix.size()) - 1;
        int offset = 0;
        do {
            send(DEV_SIDE, OFD_TO_DEV, ofdMessage(answer.mid(offset, room)));
            offset += room;
        } while (offset < answer.size());
    }
    if (!answers.isEmpty()) {
        QMutexLocker locker(&m_ofdQueueLock);
        m_ofdQueue = answers + m_ofdQueue;
    }
}

void ComProxyKorvel2::logUndelivered()
{
    for (const QByteArray &message : std::as_const(m_forDev))
        logNotSent(APP_TO_DEV, message);
    for (const QByteArray &message : std::as_const(m_forApp))
        logNotSent(DEV_TO_APP, message);
    QMutexLocker locker(&m_ofdQueueLock);
    for (const QByteArray &answer : std::as_const(m_ofdQueue))
        logNotSent(OFD_TO_DEV, ofdMessage(answer));
}
