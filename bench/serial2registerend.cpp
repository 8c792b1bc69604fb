// A protocol-2 register on a pseudo-terminal, behind pobrid's serial proxy, that notes when pobrid's ENQs reach it.
#include "serial2registerend.h"

#include "benchclock.h"

Serial2RegisterEnd::Serial2RegisterEnd(int fd, QObject *parent)
    : RegisterEnd(parent)
    , m_line(fd)
    , m_register(fd, Korvel2Register::CollisionRule::GiveWay, &m_line)
{
    // Timed on the register's thread, the moment the message is off the line.
    connect(
        &m_register, &Korvel2Register::linkBytes, this,
        [this](const QByteArray &bytes) {
            const qint64 arrivalNs = BenchClock::nowNs();
            QMetaObject::invokeMethod(this, [this, bytes, arrivalNs] { deliverAt(bytes, arrivalNs); }, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
    m_register.start();
}

Serial2RegisterEnd::~Serial2RegisterEnd()
{
    m_register.requestStop();
    m_register.wait();
}

void Serial2RegisterEnd::send(const QByteArray &bytes)
{
    m_register.sendLink(bytes);
}

qint64 Serial2RegisterEnd::lineActivityNs(qint64 sinceNs) const
{
    return m_line.firstAfter(sinceNs, TimedLine::Read, TimedLine::ENQ);
}
