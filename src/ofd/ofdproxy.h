// A register's OFD connection through a proxy: the HTTP CONNECT or SOCKS5 tunnel on a socket, and why one failed.
#pragma once

#include "settings.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

class QTcpSocket;

// Lives beside its TcpWorker, on the connection thread. One attempt at a
// time: connectSocket() starts it, and it ends with tunnelUp() or
// tunnelFailed() (reported once), or with release(). Both protocols are
// spoken here rather than by Qt's proxy support, which reports neither the
// proxy's HTTP status nor its SOCKS5 reply code (it calls a SOCKS5 refusal
// by rule "Host not found"), and the operator needs them.
class OfdProxy : public QObject
{
    Q_OBJECT
public:
    enum Outcome { Idle, Pending, Up, Failed };

    explicit OfdProxy(const ProxySettings &settings = {}, QObject *parent = nullptr);

    // False: connections go direct.
    bool isUsed() const { return m_settings.isComplete(); }
    // "http proxy host:port"; never the password.
    QString description() const { return m_settings.describe(); }

    // Connects the socket to the proxy and asks it for a tunnel to
    // host:port. The host name goes to the proxy as it is: the proxy
    // resolves it, not this PC. Bytes behind the proxy's answer stay in the
    // socket for its reader.
    void connectSocket(QTcpSocket *socket, const QString &host, quint16 port);
    // The socket went down during the attempt without saying so (a wait
    // that ended in an error): report it as a failure.
    void socketFailed();
    // Gives up the attempt without a report (a timeout, a cancel).
    void release();

    Outcome outcome() const { return m_outcome; }
    QString failure() const { return m_failure; }

signals:
    void tunnelUp();
    void tunnelFailed(const QString &reason);

private:
    enum Step { HttpAnswer, SocksMethod, SocksAuthentication, SocksReply };

    void onConnected();
    void onReadyRead();
    void onError(QAbstractSocket::SocketError error);
    // Reads the proxy's answers; false while more bytes are needed.
    bool readHttpAnswer();
    bool readSocksAnswer();
    void send(const QByteArray &bytes);
    void succeed();
    void fail(const QString &reason);
    QString authFailure(const QString &detail) const;

    ProxySettings m_settings;
    QPointer<QTcpSocket> m_socket;
    QByteArray m_request;  // the CONNECT request (HTTP or SOCKS5)
    Step m_step = HttpAnswer;
    Outcome m_outcome = Idle;
    QString m_failure;
};
