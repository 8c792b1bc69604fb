// The protocol-2 link exchange: one message sent or received in its own ENQ/ACK/EOT handshake.
#include "korvel2link.h"

#include "korvel2bytechannel.h"
#include "korvel2frame.h"
#include "logger.h"

using namespace Korvel2Frame;

namespace {

// The protocol's waits.
constexpr int ANSWER_WAIT_MS = 500;     // ACK to ENQ or frame, every byte inside a frame
constexpr int STX_WAIT_MS = 5000;       // the peer's frame after our ACK to its ENQ
constexpr int NAK_PAUSE_MS = 500;
// How long each end pauses after a send conflict (ENQ answered by ENQ).
constexpr int APP_CONFLICT_PAUSE_MS = 1000;
constexpr int DEV_CONFLICT_PAUSE_MS = 500;

// The protocol's retry limits.
constexpr int MAX_ENQ_WRITES = 5;
constexpr int MAX_FRAME_WRITES = 10;
constexpr int MAX_HANDSHAKES = 100;
constexpr int MAX_RECEIVE_ERRORS = 10;
constexpr int MAX_STRAY_BYTES = 100;

// Failure codes.
constexpr int NO_ENQ = 384;
constexpr int NO_STX = 421;
constexpr int TOO_MANY_ENQS = 531;
constexpr int TOO_MANY_RECEIVE_ERRORS = 537;
constexpr int TOO_MANY_REPEATED_FRAMES = 543;
constexpr int SEND_FAILED = 548;

} // namespace

Korvel2Link::ExchangeException::ExchangeException(int code)
    : m_code(code)
    , m_text("error in line " + std::to_string(code))
{
}

Korvel2Link::Korvel2Link(Korvel2ByteChannel &channel, bool appSide, const QString &loggerName)
    : m_channel(channel)
    , m_appSide(appSide)
    , m_loggerName(loggerName)
{
}

bool Korvel2Link::send(const QByteArray &message, QList<QByteArray> &received)
{
    // The peer's receiver would refuse such a frame ten times over; keep the line free instead.
    if (message.size() > MAX_MESSAGE_SIZE) {
        Logger(m_loggerName).error(QStringLiteral("message too long (%1 bytes), not sent").arg(message.size()));
        return false;
    }
    if (m_channel.interrupted())
        return false;
    try {
        sendFrame(message, received);
        return true;
    } catch (const ExchangeException &e) {
        Logger(m_loggerName).error(QString::fromLatin1(e.what()));
    } catch (const Interrupted &) {
        // Nothing more goes on the line: the peer's own waits end its side.
    }
    return false;
}

QByteArray Korvel2Link::receive(int timeoutMs)
{
    if (m_channel.interrupted())
        return QByteArray();
    try {
        uint8_t byte = 0;
        for (int stray = 0;;) {
            if (!read(byte, timeoutMs))
                return QByteArray();
            if (byte == ENQ)
                return receiveAfterEnq();
            if (++stray >= MAX_STRAY_BYTES)
                throw ExchangeException(NO_ENQ);
        }
    } catch (const ExchangeException &e) {
        Logger(m_loggerName).error(QString::fromLatin1(e.what()));
    } catch (const Interrupted &) {
    }
    return QByteArray();
}

bool Korvel2Link::read(uint8_t &byte, int timeoutMs)
{
    if (m_channel.readByte(byte, timeoutMs))
        return true;
    if (m_channel.interrupted())
        throw Interrupted();
    return false;
}

void Korvel2Link::failSend()
{
    m_channel.writeByte(EOT);
    throw ExchangeException(SEND_FAILED);
}

void Korvel2Link::sendFrame(const QByteArray &message, QList<QByteArray> &received)
{
    for (int handshakes = 1; !requestLine(received); ++handshakes) {
        if (handshakes > MAX_HANDSHAKES)
            failSend();
    }
    const QByteArray frame = build(message);
    dropWaiting();
    uint8_t byte = 0;
    for (int writes = 1;; ++writes) {
        m_channel.writeBytes(frame);
        const bool answered = read(byte, ANSWER_WAIT_MS);
        if (answered && byte == ACK) {
            m_channel.writeByte(EOT);
            return;
        }
        // The peer took our frame and now wants the line for its own message.
        if (answered && byte == ENQ && writes > 1) {
            receivePeerMessage(received);
            return;
        }
        if (writes >= MAX_FRAME_WRITES)
            failSend();
    }
}

// One handshake: true when the peer granted the line, false for a new one.
bool Korvel2Link::requestLine(QList<QByteArray> &received)
{
    answerWaiting(received);
    uint8_t byte = 0;
    for (int enqWrites = 1;; ++enqWrites) {
        m_channel.writeByte(ENQ);
        const bool answered = read(byte, ANSWER_WAIT_MS);
        if (answered && byte == ACK)
            return true;
        if (answered && byte == ENQ) {
            Logger(m_loggerName).error(QStringLiteral("Conflict"));
            return giveWay(received);
        }
        // Noise starts a new handshake.
        if (answered && byte != NAK)
            return false;
        if (answered) {
            m_channel.pause(NAK_PAUSE_MS);
            if (m_channel.interrupted())
                throw Interrupted();
        }
        if (enqWrites >= MAX_ENQ_WRITES)
            failSend();
    }
}

// Both ends asked for the line at once. Two ends that both pause and ask
// again would meet again, over and over; so we give way: for as long as a
// peer keeping the same rule pauses, and one answer wait on top, we listen
// for its next ENQ and take its message first. A peer that gives way itself
// answers our ENQ with ACK meanwhile, and the line is ours.
bool Korvel2Link::giveWay(QList<QByteArray> &received)
{
    uint8_t byte = 0;
    if (!read(byte, (m_appSide ? APP_CONFLICT_PAUSE_MS : DEV_CONFLICT_PAUSE_MS) + ANSWER_WAIT_MS))
        return false;
    if (byte == ACK)
        return true;
    if (byte == ENQ)
        receivePeerMessage(received);
    return false;
}

// Bytes already on the line were sent before our ENQ: the peer's ENQ is
// answered first; anything else (a late answer to an earlier step, noise)
// must not be taken for the answer to ours.
void Korvel2Link::answerWaiting(QList<QByteArray> &received)
{
    uint8_t byte = 0;
    for (int looked = 0; looked < MAX_STRAY_BYTES && read(byte, 0); ++looked) {
        if (byte == ENQ)
            receivePeerMessage(received);
    }
}

// After the grant only the answer to our frame counts.
void Korvel2Link::dropWaiting()
{
    uint8_t byte = 0;
    for (int dropped = 0; dropped < MAX_STRAY_BYTES && read(byte, 0); ++dropped) {
    }
}

// The peer's message in the middle of our send: its failure is logged and our send goes on.
void Korvel2Link::receivePeerMessage(QList<QByteArray> &received)
{
    try {
        const QByteArray message = receiveAfterEnq();
        if (!message.isEmpty())
            received.append(message);
    } catch (const ExchangeException &e) {
        Logger(m_loggerName).error(QString::fromLatin1(e.what()));
    }
}

QByteArray Korvel2Link::receiveAfterEnq()
{
    int errors = 0;
    uint8_t byte = 0;
    QByteArray message;
    m_channel.writeByte(ACK);
    for (;;) {
        // Wait for the frame's STX.
        for (int stray = 0;;) {
            if (!read(byte, STX_WAIT_MS))
                throw ExchangeException(NO_STX);
            if (byte == STX)
                break;
            if (byte == ENQ) {
                if (++errors > MAX_RECEIVE_ERRORS)
                    throw ExchangeException(TOO_MANY_ENQS);
                m_channel.writeByte(ACK);
                stray = 0;
                continue;
            }
            if (++stray >= MAX_STRAY_BYTES)
                return QByteArray();
        }
        // Read the frame, and again as often as the peer repeats it after our ACK.
        for (;;) {
            if (!readFrame(message))
                break;
            if (!read(byte, ANSWER_WAIT_MS) || byte == EOT)
                return message;
            if (byte == STX) {
                if (++errors > MAX_RECEIVE_ERRORS)
                    throw ExchangeException(TOO_MANY_REPEATED_FRAMES);
                continue;
            }
            if (!read(byte, ANSWER_WAIT_MS))
                return message;
            break;
        }
        if (++errors > MAX_RECEIVE_ERRORS)
            throw ExchangeException(TOO_MANY_RECEIVE_ERRORS);
    }
}

bool Korvel2Link::readFrame(QByteArray &message)
{
    message.clear();
    uint8_t sum = 0;
    uint8_t byte = 0;
    bool escaped = false;
    for (;;) {
        if (message.size() > MAX_MESSAGE_SIZE || !read(byte, ANSWER_WAIT_MS))
            return false;
        sum ^= byte;
        if (!escaped && byte == DLE) {
            escaped = true;
            continue;
        }
        if (!escaped && byte == ETX)
            break;
        message.append(char(byte));
        escaped = false;
    }
    if (!read(byte, ANSWER_WAIT_MS))
        return false;
    if (byte != sum) {
        m_channel.writeByte(NAK);
        return false;
    }
    m_channel.writeByte(ACK);
    return true;
}
