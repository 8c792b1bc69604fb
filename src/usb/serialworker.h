// The register's link over a COM port (the Windows build's way to reach a USB register).
#pragma once

#include "iworker.h"
#include "settings.h"

#include <QByteArray>
#include <QSerialPort>
#include <QTimer>
#include <atomic>
#include <memory>

// "3" and "COM3" both name COM3: "COM" goes in front of anything that does
// not already begin with it (case-sensitive, so "com3" becomes "COMcom3").
QString comPortName(const QString &port);

// Durations of the COM-port link, production values by default.
struct SerialWorkerTiming
{
    int reopenDelayMs = 1000;  // between failed attempts to open the port, and after a port error
};

// Driven by its thread's event loop: the port's readyRead and errors, the
// exchange worker's bytes, and a timer between failed attempts to open the
// port. On Windows the settings' port goes through comPortName(); elsewhere
// it is used as the device path it is.
class SerialWorker : public IPortWorker
{
    Q_OBJECT
public:
    using Timing = SerialWorkerTiming;

    explicit SerialWorker(const PobSettings &settings, const Timing &timing = Timing());
    ~SerialWorker() override;

    QString portName() const { return m_portName; }

signals:
    void finished();
    void portDataReceived(QByteArray data);
    void portConnectionLost();
    void portConnectionEstablished();

public slots:
    void start() override;
    // Any thread: the port is closed and finished() emitted on the worker's own
    // thread, as soon as it gets to its events.
    void stop() override;
    void onOfdDataReceived(const QByteArray &data) override;

private slots:
    void onPortReadyRead();
    void onPortError(QSerialPort::SerialPortError error);
    // One attempt to open the port; a failed one is tried again when the reopen timer fires.
    void openPort();
    // After a port error, outside the port's own signal: the dead port is
    // closed and opened again after the pause, so a port that fails as soon
    // as it opens is not reopened in a tight loop.
    void closeAfterError();
    void requestStop();

private:
    std::unique_ptr<QSerialPort> m_serialPort;
    PobSettings m_settings;
    QString m_portName;
    std::atomic<bool> m_stopRequested {false};
    Timing m_timing;
    QTimer *m_reopenTimer = nullptr;
    bool m_finished = false;
    // Opened and no error since: only then do bytes go to the port.
    bool m_portUp = false;
};
