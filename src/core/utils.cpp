// The hex dump of traffic lines and the serial error numbers.
#include "utils.h"

QString baToString(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper())
           + QStringLiteral(" (%1 bytes)").arg(bytes.size());
}

int serialErrorNumber(QSerialPort::SerialPortError error)
{
    switch (error) {
    case QSerialPort::NoError: return 0;
    case QSerialPort::DeviceNotFoundError: return 1;
    case QSerialPort::PermissionError: return 2;
    case QSerialPort::OpenError: return 3;
    case QSerialPort::WriteError: return 7;
    case QSerialPort::ReadError: return 8;
    case QSerialPort::ResourceError: return 9;
    case QSerialPort::UnsupportedOperationError: return 10;
    case QSerialPort::UnknownError: return 11;
    case QSerialPort::TimeoutError: return 12;
    case QSerialPort::NotOpenError: return 13;
    }
    return 11;
}
