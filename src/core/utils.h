// Small helpers shared by every worker: the hex dump of traffic lines, outside text made safe to log, the serial error numbers, the descriptor check.
#pragma once

#include <QByteArray>
#include <QString>
#include <QSerialPort>
#include <QThread>

// "0A FF (2 bytes)": two upper-case hex digits per byte, space separated.
QString baToString(const QByteArray &bytes);

// Text that comes from outside (a register's host name, a server's or proxy's
// reason, a settings value, a device name) as it may be written to a log line
// or a terminal: control characters (C0, DEL, C1, and the Unicode line and
// paragraph separators) become visible escapes (\n, \r, \t, \e, \xHH,
// \u2028), and a backslash is doubled so an escape cannot be forged.
QString printable(const QString &text);
QString printable(const QByteArray &utf8);

// The number a serial port error is logged with ("dev error %1", "error %1"):
// the classic numbering of the error names, which Qt 6 renumbered, so that
// logs read the same whatever Qt version the service was built with.
int serialErrorNumber(QSerialPort::SerialPortError error);

// True when the process can open at least count more file descriptors (its
// limit minus those open). Every thread that runs an event loop needs one for
// its wake-up, and making that wake-up with none left ends the process: check
// before starting a thread or opening a connection, and retry later when this
// says no. Opens one descriptor itself while it counts.
bool descriptorsAvailable(int count);

// Starts the thread and returns once it has made its event loop's wake-up
// (the descriptor that descriptorsAvailable() counts), so that the next check
// sees it taken: a new thread makes it a moment after start() returns, and a
// burst of starts would otherwise all pass the check on the same free
// descriptors. False when no thread could be made.
bool startThread(QThread *thread);
