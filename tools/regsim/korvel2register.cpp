// A register on a serial line speaking protocol version 2, as far as pobrid's proxy needs one.
#include "korvel2register.h"

#include "fdio.h"

#include "korvel2bytechannel.h"
#include "korvel2frame.h"
#include "korvel2link.h"

#include <QList>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

using namespace Korvel2Frame;

const char OFD_COMMAND = char(0xDA);
// pobrid puts the software's last two command bytes in front of 0xDA.
const int PREFIX_SIZE = 2;
// The link layer's answer wait and retry limits.
const int ANSWER_WAIT_MS = 500;
const int MAX_ENQ_WRITES = 5;
const int MAX_FRAME_WRITES = 10;

// How long the register pauses after a send conflict when it insists.
const int CONFLICT_PAUSE_MS = 500;
const int MAX_HANDSHAKES = 100;

// The register's end of the line: a descriptor polled byte by byte.
class FdChannel : public Korvel2ByteChannel
{
public:
    explicit FdChannel(int fd) : m_fd(fd) {}

    bool readByte(uint8_t &byte, int timeoutMs) override
    {
        pollfd p {m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN))
            return false;
        return ::read(m_fd, &byte, 1) == 1;
    }
    void writeByte(uint8_t byte) override { writeBytes(QByteArray(1, char(byte))); }
    void writeBytes(const QByteArray &bytes) override { writeAll(m_fd, bytes); }
    void pause(int ms) override { QThread::msleep(ulong(ms)); }

private:
    int m_fd;
};

// A line on which a byte put back is read again first.
class PutBackChannel : public Korvel2ByteChannel
{
public:
    explicit PutBackChannel(Korvel2ByteChannel &line) : m_line(line) {}

    bool readByte(uint8_t &byte, int timeoutMs) override
    {
        if (m_putBack >= 0) {
            byte = uint8_t(m_putBack);
            m_putBack = -1;
            return true;
        }
        return m_line.readByte(byte, timeoutMs);
    }
    void writeByte(uint8_t byte) override { m_line.writeByte(byte); }
    void writeBytes(const QByteArray &bytes) override { m_line.writeBytes(bytes); }
    void pause(int ms) override { m_line.pause(ms); }

    void putBack(uint8_t byte) { m_putBack = byte; }
    bool hasPutBack() const { return m_putBack >= 0; }

private:
    Korvel2ByteChannel &m_line;
    int m_putBack = -1;
};

// After the grant: the frame until it is acknowledged, within the retry limit.
void writeFrame(Korvel2ByteChannel &channel, const QByteArray &message)
{
    const QByteArray frame = build(message);
    uint8_t byte = 0;
    for (int writes = 0; writes < MAX_FRAME_WRITES; ++writes) {
        channel.writeBytes(frame);
        if (channel.readByte(byte, ANSWER_WAIT_MS) && byte == ACK)
            return;
    }
}

// Sends one message of the register's own. When pobrid asks for the line at
// the same moment, the register gives way: pobrid's ENQ is kept for the next
// receive and false says the message must wait.
bool sendOrGiveWay(PutBackChannel &channel, const QByteArray &message)
{
    uint8_t byte = 0;
    for (int enqWrites = 0; enqWrites < MAX_ENQ_WRITES; ++enqWrites) {
        channel.writeByte(ENQ);
        if (!channel.readByte(byte, ANSWER_WAIT_MS))
            continue;
        if (byte == ENQ) {
            channel.putBack(byte);
            return false;
        }
        if (byte != ACK)
            continue;
        writeFrame(channel, message);
        break;
    }
    // Sent, or given up as the link layer gives up a message.
    channel.writeByte(EOT);
    return true;
}

// Sends one message keeping the rule to the letter: on ENQ answered by ENQ it
// pauses and asks again, as often as the link layer allows. Always done with
// the message afterwards, sent or given up.
void sendInsisting(Korvel2ByteChannel &channel, const QByteArray &message)
{
    uint8_t byte = 0;
    for (int handshakes = 1; handshakes <= MAX_HANDSHAKES + 1; ++handshakes) {
        bool conflict = false;
        for (int enqWrites = 0; enqWrites < MAX_ENQ_WRITES && !conflict; ++enqWrites) {
            channel.writeByte(ENQ);
            if (!channel.readByte(byte, ANSWER_WAIT_MS))
                continue;
            if (byte == ACK) {
                writeFrame(channel, message);
                channel.writeByte(EOT);
                return;
            }
            if (byte == ENQ) {
                channel.pause(CONFLICT_PAUSE_MS);
                conflict = true;
            }
        }
        if (!conflict)
            break;
    }
    channel.writeByte(EOT);
}

} // namespace

Korvel2Register::Korvel2Register(int fd, CollisionRule rule, Korvel2ByteChannel *line, QObject *parent)
    : QThread(parent)
    , m_fd(fd)
    , m_rule(rule)
    , m_line(line)
    , m_wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

Korvel2Register::~Korvel2Register()
{
    requestStop();
    wait();
    ::close(m_wakeFd);
}

void Korvel2Register::requestStop()
{
    m_stop = true;
    wakeUp();
}

void Korvel2Register::wakeUp()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

void Korvel2Register::sendLink(const QByteArray &bytes)
{
    {
        QMutexLocker locker(&m_lock);
        m_pending += bytes;
    }
    wakeUp();
}

QByteArray Korvel2Register::reply(const QByteArray &message)
{
    return QByteArray(1, char(0x55)) + message;
}

void Korvel2Register::run()
{
    FdChannel own(m_fd);
    PutBackChannel channel(m_line ? *m_line : own);
    Korvel2Link link(channel, false, QStringLiteral("regsim"));
    // The register's own messages, oldest first: answers to the software,
    // then link bytes.
    QList<QByteArray> outbox;
    while (!m_stop) {
        if (outbox.isEmpty()) {
            QMutexLocker locker(&m_lock);
            if (!m_pending.isEmpty()) {
                outbox.append(OFD_COMMAND + m_pending.left(DELIVERY_CHUNK));
                m_pending.remove(0, DELIVERY_CHUNK);
            }
        }
        // With a message to send the wait only looks whether pobrid is sending.
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        ::poll(fds, 2, outbox.isEmpty() && !channel.hasPutBack() ? -1 : 0);
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &count, sizeof count);
        }
        // Nobody holds the line's other end (a pseudo-terminal reads EIO then):
        // look again a little later instead of spinning.
        if ((fds[0].revents & (POLLHUP | POLLERR)) && !(fds[0].revents & POLLIN))
            ::poll(&fds[1], 1, 100);
        // pobrid goes first: the register sends only on a quiet line.
        if ((fds[0].revents & POLLIN) || channel.hasPutBack()) {
            const QByteArray message = link.receive(20);
            if (message.size() > PREFIX_SIZE && message.at(PREFIX_SIZE) == OFD_COMMAND) {
                emit linkBytes(message.mid(PREFIX_SIZE + 1));
            } else if (!message.isEmpty()) {
                emit softwareMessage(message);
                outbox.append(reply(message));
            }
            continue;
        }
        if (outbox.isEmpty())
            continue;
        if (m_rule == CollisionRule::Insist) {
            sendInsisting(channel, outbox.takeFirst());
        } else if (sendOrGiveWay(channel, outbox.first())) {
            outbox.removeFirst();
        }
    }
}
