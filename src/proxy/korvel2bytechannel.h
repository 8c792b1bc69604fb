// One end of a protocol-2 serial line as the link exchange sees it: bytes in, bytes out, pauses.
#pragma once

#include <QByteArray>
#include <cstdint>

// The link exchange talks to the line only through this, so that a test can
// play the peer byte by byte and answer every wait at once.
class Korvel2ByteChannel
{
public:
    virtual ~Korvel2ByteChannel() = default;

    // Waits up to timeoutMs for one byte; false when none came. With 0 it
    // only looks whether a byte has already arrived.
    virtual bool readByte(uint8_t &byte, int timeoutMs) = 0;
    // Writes and flushes at once.
    virtual void writeByte(uint8_t byte) = 0;
    virtual void writeBytes(const QByteArray &bytes) = 0;
    // The protocol's pauses (after a NAK).
    virtual void pause(int ms) = 0;
    // The line is gone or its owner is stopping: waits end at once and the
    // exchange in progress gives up without another word on the line.
    virtual bool interrupted() const { return false; }
};
