// One end of a protocol-2 serial line for the link exchange, noting when each ENQ and ACK crossed it.
#include "timedline.h"

#include "benchclock.h"
#include "fdio.h"

#include <QThread>
#include <poll.h>
#include <unistd.h>

namespace {
// Only the handshake bytes are timed; the notes of a long run stay short.
const int KEPT_NOTES = 256;
}

bool TimedLine::readByte(uint8_t &byte, int timeoutMs)
{
    pollfd p {m_fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN))
        return false;
    if (::read(m_fd, &byte, 1) != 1)
        return false;
    note(Read, byte);
    return true;
}

void TimedLine::writeByte(uint8_t byte)
{
    writeBytes(QByteArray(1, char(byte)));
}

void TimedLine::writeBytes(const QByteArray &bytes)
{
    if (bytes.size() == 1)
        note(Written, uint8_t(bytes[0]));
    writeAll(m_fd, bytes);
}

void TimedLine::pause(int ms)
{
    QThread::msleep(ulong(ms));
}

void TimedLine::note(Direction direction, uint8_t byte)
{
    if (byte != ENQ && byte != ACK)
        return;
    QMutexLocker locker(&m_lock);
    m_notes.append({BenchClock::nowNs(), direction, byte});
    if (m_notes.size() > KEPT_NOTES)
        m_notes.remove(0, m_notes.size() - KEPT_NOTES);
}

qint64 TimedLine::firstAfter(qint64 sinceNs, Direction direction, uint8_t byte) const
{
    QMutexLocker locker(&m_lock);
    for (const Note &n : m_notes) {
        if (n.ns >= sinceNs && n.direction == direction && n.byte == byte)
            return n.ns;
    }
    return 0;
}
