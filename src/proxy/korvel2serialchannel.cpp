// A protocol-2 line on a serial port, whose waits end as soon as the byte they wait for is there.
#include "korvel2serialchannel.h"

#include "workerwake.h"

#include <QSerialPort>
#include <utility>

Korvel2SerialChannel::Korvel2SerialChannel(QSerialPort &port, std::function<bool()> interrupted)
    : m_port(port)
    , m_interrupted(std::move(interrupted))
{
}

bool Korvel2SerialChannel::readByte(uint8_t &byte, int timeoutMs)
{
    char c = 0;
    bool got = false;
    // The port fills its buffer only while the thread's events are processed.
    WorkerWake::waitUntil(
        [&] {
            if (m_interrupted())
                return true;
            got = m_port.isOpen() && m_port.read(&c, 1) == 1;
            return got;
        },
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
    WorkerWake::waitUntil(m_interrupted, QDeadlineTimer(ms));
}
