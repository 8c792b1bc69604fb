// A protocol-2 register on a pseudo-terminal, behind pobrid's serial proxy, that notes when pobrid's ENQs reach it.
#include "serial2registerend.h"

#include "benchclock.h"
#include "korvel2link.h"
#include "korvel2register.h"

namespace {
const char OFD_COMMAND = char(0xDA);
// pobrid puts the software's last two command bytes in front of 0xDA.
const int PREFIX_SIZE = 2;
}

Serial2RegisterEnd::Serial2RegisterEnd(int fd, QObject *parent)
    : RegisterEnd(parent)
    , m_line(fd)
    , m_thread([this] { run(); })
{
}

Serial2RegisterEnd::~Serial2RegisterEnd()
{
    m_stop = true;
    m_thread.join();
}

void Serial2RegisterEnd::send(const QByteArray &bytes)
{
    QMutexLocker locker(&m_lock);
    m_pending += bytes;
}

qint64 Serial2RegisterEnd::lineActivityNs(qint64 sinceNs) const
{
    return m_line.firstAfter(sinceNs, TimedLine::Read, TimedLine::ENQ);
}

void Serial2RegisterEnd::run()
{
    Korvel2Link link(m_line, false, QStringLiteral("bench"));
    while (!m_stop) {
        const QByteArray message = link.exchange(QByteArray(), 20);
        if (message.size() > PREFIX_SIZE && message.at(PREFIX_SIZE) == OFD_COMMAND) {
            const QByteArray bytes = message.mid(PREFIX_SIZE + 1);
            const qint64 arrivalNs = BenchClock::nowNs();
            QMetaObject::invokeMethod(this, [this, bytes, arrivalNs] { deliverAt(bytes, arrivalNs); }, Qt::QueuedConnection);
        } else if (!message.isEmpty()) {
            link.exchange(Korvel2Register::reply(message), 0);
        }
        QByteArray chunk;
        {
            QMutexLocker locker(&m_lock);
            chunk = m_pending.left(Korvel2Register::DELIVERY_CHUNK);
            m_pending.remove(0, chunk.size());
        }
        if (!chunk.isEmpty())
            link.exchange(OFD_COMMAND + chunk, 0);
    }
}
