// Small helpers shared by every worker: the hex dump of traffic lines and the serial error numbers.
#pragma once

#include <QByteArray>
#include <QString>
#include <QSerialPort>

// "0A FF (2 bytes)": two upper-case hex digits per byte, space separated.
QString baToString(const QByteArray &bytes);

// The number a serial port error is logged with ("dev error %1", "error %1"):
// the classic numbering of the error names, which Qt 6 renumbered, so that
// logs read the same whatever Qt version the service was built with.
int serialErrorNumber(QSerialPort::SerialPortError error);
