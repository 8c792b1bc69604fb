// One end of a protocol-2 serial line for the link exchange, noting when each ENQ and ACK crossed it.
#pragma once

#include "korvel2bytechannel.h"

#include <QList>
#include <QMutex>
#include <QtGlobal>

// Reads a non-blocking descriptor byte by byte with poll(), so a byte is seen
// the moment it arrives; may be used from any one thread while others read
// the notes.
class TimedLine : public Korvel2ByteChannel
{
public:
    enum Direction { Read, Written };

    explicit TimedLine(int fd) : m_fd(fd) {}

    bool readByte(uint8_t &byte, int timeoutMs) override;
    void writeByte(uint8_t byte) override;
    void writeBytes(const QByteArray &bytes) override;
    void pause(int ms) override;

    // The first time at or after sinceNs that the byte crossed the line that way; 0 if not yet.
    qint64 firstAfter(qint64 sinceNs, Direction direction, uint8_t byte) const;

    static constexpr uint8_t ENQ = 0x05;
    static constexpr uint8_t ACK = 0x06;

private:
    struct Note
    {
        qint64 ns;
        Direction direction;
        uint8_t byte;
    };
    void note(Direction direction, uint8_t byte);

    int m_fd;
    mutable QMutex m_lock;
    QList<Note> m_notes;
};
