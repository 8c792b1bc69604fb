// A protocol-2 line on a serial port, whose waits end as soon as the byte they wait for is there.
#pragma once

#include "korvel2bytechannel.h"

#include <functional>

class QSerialPort;

// Used on the port's own thread only. A wait blocks in the thread's event
// dispatcher, so it ends with the port's readyRead and queued slots of the
// owner run in the middle of an exchange; the time-out is only its upper bound.
class Korvel2SerialChannel : public Korvel2ByteChannel
{
public:
    // interrupted: the owner is stopping or has found the line lost.
    Korvel2SerialChannel(QSerialPort &port, std::function<bool()> interrupted);

    bool readByte(uint8_t &byte, int timeoutMs) override;
    // A port that is not open (closed after an error, not yet reopened) is
    // never written to: the bytes are dropped.
    void writeByte(uint8_t byte) override;
    void writeBytes(const QByteArray &bytes) override;
    void pause(int ms) override;
    bool interrupted() const override { return m_interrupted(); }

private:
    QSerialPort &m_port;
    std::function<bool()> m_interrupted;
};
