// A protocol-2 line on a serial port, whose waits end as soon as the byte they wait for is there.
#include "korvel2serialchannel.h"

#include "workerwake.h"

#include <QSerialPort>

Korvel2SerialChannel::Korvel2SerialChannel(QSerialPort &port)
    : m_port(port)
{
}

bool Korvel2SerialChannel::readByte(uint8_t &byte, int timeoutMs)
{
    char c = 0;
    // The port fills its buffer only while the thread's events are processed.
    const bool got = WorkerWake::waitUntil([&] { return m_port.isOpen() && m_port.read(&c, 1) == 1; },
                                           QDeadlineTimer(timeoutMs));
    if (got)
        byte = uint8_t(c);
    return got;
}

void Korvel2SerialChannel::writeByte(uint8_t byte)
{
    writeBytes(QByteArray(1, char(byte)));
}

void Korvel2SerialChannel::writeBytes(const QByteArray &bytes)
{
    if (!m_port.isOpen())
        return;
    m_port.write(bytes);
    m_port.flush();
}

void Korvel2SerialChannel::pause(int ms)
{
    WorkerWake::waitUntil([] { return false; }, QDeadlineTimer(ms));
}
