// The USB link of the Linux build: one register's bulk endpoints, opened through the libusb binding.
#pragma once

#include "iworker.h"
#include "settings.h"

#include <QByteArray>
#include <atomic>
#include <libusb.h>
#include <thread>

class Logger;
class QEventLoop;
class UsbLib;

// Durations of the USB link, production values by default.
struct UsbWorkerTiming
{
    int readTimeoutMs = 100;
    int writeTimeoutMs = 1000;
    int controlTimeoutMs = 1000;
    int reopenPauseMs = 2000;
    int lostLinkPauseMs = 10000;
};

// The register's bulk IN is read on a reader thread of its own while the link
// is open, so the port thread stays free for the exchange worker's bytes: a
// bulk OUT goes out at once, never behind a pending read, and a stalled one
// holds up no read. The port thread closes the register only after the
// reader has returned; libusb allows transfers on different endpoints from
// different threads, but not a close under a running one.
class UsbWorker : public IPortWorker
{
    Q_OBJECT
public:
    using Timing = UsbWorkerTiming;

    explicit UsbWorker(const PobSettings &settings, const Timing &timing = Timing());
    ~UsbWorker() override;

    // Any thread: the register has arrived on the bus (again). A pause before
    // the next open ends at once, also one that begins only after this call
    // (the link may not have seen the loss yet), and the count of failed
    // opens starts afresh. False once the link has given up or ended: the
    // caller must make a new link for the register.
    bool registerArrived();

signals:
    void finished();
    void portDataReceived(QByteArray data);
    void portConnectionLost();
    void portConnectionEstablished();

public slots:
    void start() override;
    // Any thread: records the request and wakes the port thread.
    void stop() override;
    void onOfdDataReceived(const QByteArray &data) override;

private slots:
    void wake();

private:
    // The port thread's one wait: its events (bytes to write) are handled
    // until the time is up (ms < 0: no limit), a stop is requested or the
    // reader has lost the link; a pause also ends when the register arrives.
    void waitForWork(int ms, bool isPause = false);
    // True when an arrival is waiting; takes it.
    bool takeArrival();
    // False when an arrival came first: the link then goes on.
    bool giveUp();
    // False when no thread could be made for the reader (said in the log).
    bool startReader();
    // Ends the reader and waits for it; true when it had ended by itself on a
    // lost link (m_lostStatus then holds the read's status).
    bool stopReader();
    void readLoop(libusb_device_handle *handle, uint8_t endpoint, const Logger &log);
    bool doOpen();
    bool openByPath();
    bool openByProductId();
    bool claim();
    void close();
    void finish();
    void lostLink(int status);
    void writeFailed(const QByteArray &data, int status, int sent);
    QString errorText(int code);
    void resetError();
    UsbLib *usb() const;

    libusb_device_handle *m_handle = nullptr;
    QString m_lastError;
    std::atomic<bool> m_stopRequested {false};
    bool m_opened = false;
    bool m_linkAlive = false;
    PobSettings m_settings;
    libusb_context *m_context = nullptr;
    bool m_useInterface2 = false;
    Timing m_timing;
    // Failed reads in a row since the open, while no read has worked yet.
    int m_silentReadFailures = 0;
    QByteArray m_readBuffer;
    std::thread m_reader;
    std::atomic<bool> m_stopReading {false};
    std::atomic<bool> m_linkLost {false};
    // The status of the read that lost the link; read only after the reader has been joined.
    int m_lostStatus = LIBUSB_SUCCESS;
    QEventLoop *m_waitLoop = nullptr;
    // One value, so that an arrival and a give-up cannot both win.
    enum Arrival { NoArrival, Arrived, Ended };
    std::atomic<int> m_arrival {NoArrival};
};
