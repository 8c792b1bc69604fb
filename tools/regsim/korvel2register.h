// A register on a serial line speaking protocol version 2, as far as pobrid's proxy needs one.
#pragma once

#include <QByteArray>
#include <QMutex>
#include <QThread>
#include <atomic>

class Korvel2ByteChannel;

// Runs the register's side of the link layer on its own thread (every
// exchange blocks while it waits for the peer). Between exchanges it sleeps
// until pobrid writes to the line or there are link bytes to deliver. Messages
// that pobrid sends as prefix + 0xDA + bytes carry link bytes; any other
// message comes from the cash-register software and is answered with
// reply(message).
class Korvel2Register : public QThread
{
    Q_OBJECT
public:
    // What the register does when both ends ask for the line at once (ENQ
    // answered by ENQ): give pobrid the line, or keep the link layer's rule to
    // the letter (pause 500 ms and ask again, up to 100 handshakes).
    enum class CollisionRule { GiveWay, Insist };

    // fd stays owned by the caller and must outlive this object. line, when
    // given, is the channel on fd to read and write through (one that notes
    // what crosses the line, say); it must outlive this object too.
    explicit Korvel2Register(int fd, CollisionRule rule = CollisionRule::GiveWay, Korvel2ByteChannel *line = nullptr,
                             QObject *parent = nullptr);
    ~Korvel2Register() override;

    // Link bytes to send to pobrid, as 0xDA messages of at most DELIVERY_CHUNK bytes.
    void sendLink(const QByteArray &bytes);
    void requestStop();

    // The register's answer to a message of the software.
    static QByteArray reply(const QByteArray &message);

    static constexpr int DELIVERY_CHUNK = 200;

signals:
    void linkBytes(const QByteArray &bytes);
    void softwareMessage(const QByteArray &message);

protected:
    void run() override;

private:
    void wakeUp();

    int m_fd;
    CollisionRule m_rule;
    Korvel2ByteChannel *m_line;
    // Ends the thread's wait on the line when there is something to deliver or a stop.
    int m_wakeFd;
    std::atomic<bool> m_stop {false};
    QMutex m_lock;
    QByteArray m_pending;
};
