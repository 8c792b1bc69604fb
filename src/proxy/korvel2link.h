// The protocol-2 link exchange: one message sent or received in its own ENQ/ACK/EOT handshake.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <exception>
#include <string>

class Korvel2ByteChannel;

// Plays both state machines of the link layer on one line. The waits and
// retry limits are the protocol's own and therefore fixed; time passes only
// through the channel, so a scripted channel runs them instantly.
class Korvel2Link
{
public:
    // A failed exchange, numbered by the point of the exchange that gave up.
    class ExchangeException : public std::exception
    {
    public:
        explicit ExchangeException(int code);
        int code() const { return m_code; }
        const char *what() const noexcept override { return m_text.c_str(); }

    private:
        int m_code;
        std::string m_text;
    };

    // appSide: the line to the cash-register software (its peer pauses longer
    // after a send conflict than the register). Failures are logged to loggerName.
    Korvel2Link(Korvel2ByteChannel &channel, bool appSide, const QString &loggerName);

    // Sends one message in its handshake; true once the peer acknowledged it.
    // The peer's own messages taken meanwhile (it asked for the line first,
    // or took it over after our frame) are acknowledged and appended to
    // received, oldest first, whatever the outcome. A failure is logged,
    // unless the channel was interrupted.
    bool send(const QByteArray &message, QList<QByteArray> &received);
    // Receives one message if the peer starts sending within timeoutMs; empty
    // when none came or the receive failed (logged unless interrupted).
    QByteArray receive(int timeoutMs);

private:
    struct Interrupted
    {
    };

    void sendFrame(const QByteArray &message, QList<QByteArray> &received);
    bool requestLine(QList<QByteArray> &received);
    bool giveWay(QList<QByteArray> &received);
    void answerWaiting(QList<QByteArray> &received);
    void dropWaiting();
    void receivePeerMessage(QList<QByteArray> &received);
    QByteArray receiveAfterEnq();
    bool readFrame(QByteArray &message);
    // A wait for one byte that gives up at once when the channel is interrupted.
    bool read(uint8_t &byte, int timeoutMs);
    [[noreturn]] void failSend();

    Korvel2ByteChannel &m_channel;
    bool m_appSide;
    QString m_loggerName;
};
