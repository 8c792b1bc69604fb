// The register's link over a COM port (the Windows build's way to reach a USB register).
#include "serialworker.h"

#include "logger.h"
#include "statusboard.h"
#include "utils.h"

#include <QThread>

namespace {
constexpr qint32 BAUD_RATE = 115200;
}

QString comPortName(const QString &port)
{
    return port.startsWith(QLatin1String("COM")) ? port : QStringLiteral("COM") + port;
}

SerialWorker::SerialWorker(const PobSettings &settings, const Timing &timing)
    : m_settings(settings)
#ifdef Q_OS_WIN
    , m_portName(comPortName(settings.port))
#else
    , m_portName(settings.port)
#endif
    , m_timing(timing)
{
    setObjectName(QStringLiteral("COM-") + settings.id);
}

SerialWorker::~SerialWorker()
{
    // Closing the port must not call back into a worker being destroyed.
    if (m_serialPort)
        m_serialPort->blockSignals(true);
}

void SerialWorker::start()
{
    m_serialPort = std::make_unique<QSerialPort>();
    // Connected once for the port's life, however often it is reopened.
    connect(m_serialPort.get(), &QSerialPort::readyRead, this, &SerialWorker::onPortReadyRead);
    connect(m_serialPort.get(), &QSerialPort::errorOccurred, this, &SerialWorker::onPortError);
    m_reopenTimer = new QTimer(this);
    m_reopenTimer->setSingleShot(true);
    connect(m_reopenTimer, &QTimer::timeout, this, &SerialWorker::openPort);
    openPort();
}

void SerialWorker::stop()
{
    // The port belongs to the worker's thread: the request is recorded and
    // carried out there. From another thread nothing but the posting touches
    // the worker, which may wind down and be deleted right after.
    if (QThread::currentThread() == thread())
        requestStop();
    else
        QMetaObject::invokeMethod(this, &SerialWorker::requestStop, Qt::QueuedConnection);
}

void SerialWorker::requestStop()
{
    m_stopRequested = true;
    if (m_finished)
        return;
    m_finished = true;
    m_portUp = false;
    if (m_reopenTimer)
        m_reopenTimer->stop();
    if (m_serialPort) {
        m_serialPort->blockSignals(true);
        m_serialPort->close();
        m_serialPort.reset();
    }
    emit finished();
}

void SerialWorker::openPort()
{
    if (m_stopRequested || !m_serialPort)
        return;
    const Logger log(objectName());
    m_serialPort->blockSignals(true);
    if (m_serialPort->isOpen())
        m_serialPort->close();
    log.info(QStringLiteral("Opening %1...").arg(printable(m_portName)));
    m_serialPort->setPortName(m_portName);
    m_serialPort->setBaudRate(BAUD_RATE, QSerialPort::AllDirections);
    if (m_serialPort->open(QIODevice::ReadWrite)) {
        m_serialPort->blockSignals(false);
        m_portUp = true;
        log.info(QStringLiteral("OK"));
        emit portConnectionEstablished();
        return;
    }
    log.error(printable(m_serialPort->errorString()));
    StatusBoard::instance().link(m_settings.id)->lineError(QStringLiteral("open %1 failed: %2").arg(m_portName, m_serialPort->errorString()));
    m_reopenTimer->start(m_timing.reopenDelayMs);
}

void SerialWorker::closeAfterError()
{
    if (m_stopRequested || !m_serialPort)
        return;
    m_serialPort->close();
    m_reopenTimer->start(m_timing.reopenDelayMs);
}

void SerialWorker::onPortReadyRead()
{
    const QByteArray data = m_serialPort->readAll();
    if (data.isEmpty())
        return;
    Logger(objectName()).info(QStringLiteral("read: ") + baToString(data));
    emit portDataReceived(data);
}

void SerialWorker::onOfdDataReceived(const QByteArray &data)
{
    if (m_stopRequested)
        return;
    const Logger log(objectName());
    // Between a port error and the reopen the port is dead: nothing goes there.
    if (!m_portUp) {
        log.error(QStringLiteral("write failed: port not open, not sent: ") + baToString(data));
        return;
    }
    const qint64 taken = qMax<qint64>(m_serialPort->write(data), 0);
    if (taken > 0)
        log.info(QStringLiteral("write: ") + baToString(data.left(taken)));
    if (taken < data.size())
        log.error(QStringLiteral("write failed: %1, not sent: %2")
                      .arg(printable(m_serialPort->errorString()), baToString(data.mid(taken))));
    m_serialPort->flush();
}

void SerialWorker::onPortError(QSerialPort::SerialPortError error)
{
    Logger(objectName()).error(QStringLiteral("error %1").arg(serialErrorNumber(error)));
    if (error == QSerialPort::NoError)
        return;
    // The line is gone: nothing more from it, nor to it, until it is open again.
    m_portUp = false;
    m_serialPort->blockSignals(true);
    emit portConnectionLost();
    QMetaObject::invokeMethod(this, &SerialWorker::closeAfterError, Qt::QueuedConnection);
}
