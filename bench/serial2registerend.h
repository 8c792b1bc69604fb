// A protocol-2 register on a pseudo-terminal, behind pobrid's serial proxy, that notes when pobrid's ENQs reach it.
#pragma once

#include "korvel2register.h"
#include "registerend.h"
#include "timedline.h"

// The simulator's protocol-2 register, reading and writing through a line
// that time-stamps every ENQ and ACK: it sleeps until pobrid writes or link
// bytes are to be sent, so what the bench times is pobrid's.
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
    TimedLine m_line;
    Korvel2Register m_register;
};
