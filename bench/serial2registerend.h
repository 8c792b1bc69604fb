// A protocol-2 register on a pseudo-terminal, behind pobrid's serial proxy, that notes when pobrid's ENQs reach it.
#pragma once

#include "registerend.h"
#include "timedline.h"

#include <QMutex>
#include <atomic>
#include <thread>

// Plays the register's side of the link layer on its own thread, as the
// simulator's protocol-2 register does: messages of the form prefix, 0xDA,
// bytes carry link bytes; any other message comes from the software and is
// answered with the simulator's reply. Link bytes to pobrid go as 0xDA messages.
class Serial2RegisterEnd : public RegisterEnd
{
    Q_OBJECT
public:
    // fd: the master end of the register's line; stays owned by the caller.
    explicit Serial2RegisterEnd(int fd, QObject *parent = nullptr);
    ~Serial2RegisterEnd() override;

    void send(const QByteArray &bytes) override;
    // The ENQ with which pobrid began its next message to the register.
    qint64 lineActivityNs(qint64 sinceNs) const override;

private:
    void run();

    TimedLine m_line;
    QMutex m_lock;
    QByteArray m_pending;
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};
