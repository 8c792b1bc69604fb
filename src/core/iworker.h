// The worker interfaces: every register is served by a port worker paired with an exchange worker.
// The workers (src/ofd, src/usb, src/proxy) implement them on src/core alone and never use one
// another; the service (src/service) creates them and pairs them (WorkerLinks).
#pragma once

#include <QByteArray>
#include <QObject>

// A worker runs on a thread of its own and waits there for its work: its
// port's or socket's data, a queued call from its partner, or its next timer;
// its durations bound how long it may wait, never delay work that is there.
// Each implementation declares the signal finished(), emitted once in its own
// thread when its work has ended.
class IWorker : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~IWorker() override;

public slots:
    // Runs the work; invoked in the worker's thread when that thread starts.
    virtual void start() = 0;
    // Records a stop request and wakes the worker; may be called from any
    // thread, more than once.
    virtual void stop() = 0;
};

// A port worker owns the line to one register. Each implementation declares
// the signals finished(), portDataReceived(QByteArray), portConnectionLost()
// and portConnectionEstablished().
class IPortWorker : public IWorker
{
    Q_OBJECT
public:
    using IWorker::IWorker;
    ~IPortWorker() override;

public slots:
    // Link-protocol bytes to be written to the register, in order.
    virtual void onOfdDataReceived(const QByteArray &data) = 0;
};
