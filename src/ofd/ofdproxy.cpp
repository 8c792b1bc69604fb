// A register's OFD connection through a proxy: the HTTP CONNECT or SOCKS5 tunnel on a socket, and why one failed.
#include "ofdproxy.h"

#include "httpconnectcodec.h"
#include "socks5codec.h"

#include <QNetworkProxy>
#include <QTcpSocket>

OfdProxy::OfdProxy(const ProxySettings &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
{
}

void OfdProxy::connectSocket(QTcpSocket *socket, const QString &host, quint16 port)
{
    // Unhooks any earlier socket and resets the outcome, so only the new attempt can report.
    release();
    m_socket = socket;
    m_outcome = Pending;
    m_failure.clear();
    const bool socks = m_settings.type == ProxySettings::Type::Socks5;
    if (socks) {
        m_request = Socks5Codec::connectRequest(host, port);
        m_step = SocksMethod;
    } else {
        // An invalid host, or an empty request from either builder, fails at once before any
        // network traffic.
        m_request = HttpConnectCodec::isValidHost(host) ? HttpConnectCodec::request(host, port, m_settings.user, m_settings.password) : QByteArray();
        m_step = HttpAnswer;
    }
    if (m_request.isEmpty()) {
        fail(QStringLiteral("the OFD host name is not valid"));
        return;
    }
    // Socket signals drive the exchange: connected sends the first message, readyRead advances the
    // steps, and errorOccurred ends a pending attempt.
    connect(socket, &QTcpSocket::connected, this, &OfdProxy::onConnected);
    connect(socket, &QTcpSocket::readyRead, this, &OfdProxy::onReadyRead);
    connect(socket, &QTcpSocket::errorOccurred, this, &OfdProxy::onError);
    // An application-wide proxy must not wrap the connection to this one.
    socket->setProxy(QNetworkProxy::NoProxy);
    // The socket connects to the proxy, not to the OFD host; the target travels only inside
    // m_request.
    socket->connectToHost(m_settings.host, m_settings.port, QIODevice::ReadWrite);
}

void OfdProxy::socketFailed()
{
    // Lets the owner report the socket's current error, but only while the tunnel is still
    // pending.
    if (m_outcome == Pending && m_socket)
        onError(m_socket->error());
}

void OfdProxy::release()
{
    // Only this object's connections are removed; a Pending outcome becomes Idle so that nothing
    // is reported later, while Up and Failed are kept.
    if (m_socket)
        m_socket->disconnect(this);
    m_socket = nullptr;
    if (m_outcome == Pending)
        m_outcome = Idle;
}

void OfdProxy::send(const QByteArray &bytes)
{
    m_socket->write(bytes);
    m_socket->flush();
}

void OfdProxy::onConnected()
{
    // HTTP sends CONNECT as soon as the socket is up; SOCKS5 first sends a greeting, offering
    // user/password only when a user is set.
    if (m_step == HttpAnswer)
        send(m_request);
    else
        send(Socks5Codec::greeting(!m_settings.user.isEmpty()));
}

void OfdProxy::onReadyRead()
{
    // One readyRead may bring several of the proxy's answers.
    while (m_outcome == Pending && (m_step == HttpAnswer ? readHttpAnswer() : readSocksAnswer())) {
    }
}

bool OfdProxy::readHttpAnswer()
{
    // Peek, and take only the head: bytes behind it are the OFD server's.
    const HttpConnectCodec::Answer answer = HttpConnectCodec::parse(m_socket->peek(HttpConnectCodec::MAX_HEAD));
    if (answer.result == HttpConnectCodec::Answer::Incomplete)
        return false;
    if (answer.result == HttpConnectCodec::Answer::Invalid) {
        fail(QStringLiteral("the proxy's answer is not HTTP"));
        return true;
    }
    // The head is consumed only once it is complete, which leaves any tunnel bytes behind it in
    // the socket's buffer.
    m_socket->read(answer.headLength);
    const QString detail = QStringLiteral("HTTP %1 %2").arg(answer.status).arg(answer.reason).trimmed();
    if (answer.status >= 200 && answer.status < 300)
        succeed();
    else if (answer.status == 407 || answer.status == 401)  // 401: tinyproxy's answer to wrong credentials
        fail(authFailure(detail));
    else
        fail(QStringLiteral("the proxy refused the target (%1)").arg(detail));
    return true;
}

bool OfdProxy::readSocksAnswer()
{
    const QByteArray received = m_socket->peek(512);
    // The parser is chosen by step: the method choice, then optionally the authentication status,
    // then the reply to the CONNECT request.
    const Socks5Codec::Answer answer = m_step == SocksMethod           ? Socks5Codec::parseMethod(received)
                                       : m_step == SocksAuthentication ? Socks5Codec::parseAuthentication(received)
                                                                       : Socks5Codec::parseReply(received);
    if (answer.result == Socks5Codec::Answer::Incomplete)
        return false;
    if (answer.result == Socks5Codec::Answer::Invalid) {
        fail(QStringLiteral("the proxy's answer is not SOCKS5"));
        return true;
    }
    // Only the parsed answer's bytes are removed; anything after them stays for the next loop
    // turn.
    m_socket->read(answer.length);
    switch (m_step) {
    case SocksMethod:
        if (answer.value == Socks5Codec::NO_AUTH) {
            m_step = SocksReply;
            send(m_request);
        } else if (answer.value == static_cast<unsigned char>(Socks5Codec::USER_PASSWORD) && !m_settings.user.isEmpty()) {
            const QByteArray credentials = Socks5Codec::credentials(m_settings.user, m_settings.password);
            if (credentials.isEmpty()) {
                fail(QStringLiteral("user or password longer than SOCKS5 allows (255 bytes)"));
                break;
            }
            m_step = SocksAuthentication;
            send(credentials);
        } else {
            fail(authFailure(QStringLiteral("SOCKS5: no offered method accepted")));
        }
        break;
    case SocksAuthentication:
        if (answer.value != 0) {
            // The status is shown as two hex digits; for example, 1 gives "0x01".
            fail(authFailure(QStringLiteral("SOCKS5 authentication status 0x%1").arg(answer.value, 2, 16, QLatin1Char('0'))));
            break;
        }
        m_step = SocksReply;
        send(m_request);
        break;
    case SocksReply:
        if (answer.value == 0)
            succeed();
        else
            fail(QStringLiteral("the proxy refused the target (SOCKS5 reply 0x%1: %2)")
                     .arg(answer.value, 2, 16, QLatin1Char('0'))
                     .arg(Socks5Codec::replyText(answer.value)));
        break;
    case HttpAnswer:
        // HTTP answers never reach this function, because onReadyRead routes them to
        // readHttpAnswer.
        break;
    }
    return true;
}

void OfdProxy::onError(QAbstractSocket::SocketError error)
{
    // Errors after the outcome is decided, or after release, are ignored.
    if (m_outcome != Pending || !m_socket)
        return;
    const QString text = m_socket->errorString();
    // Before the socket was up the proxy is unreachable; after it, the proxy hung up.
    if (m_socket->state() == QAbstractSocket::ConnectedState || error == QAbstractSocket::RemoteHostClosedError)
        fail(QStringLiteral("the proxy closed the connection without an answer (%1)").arg(text));
    else if (error == QAbstractSocket::HostNotFoundError)
        fail(QStringLiteral("proxy unreachable: proxy host not found (%1)").arg(text));
    else
        fail(QStringLiteral("proxy unreachable (%1)").arg(text));
}

void OfdProxy::succeed()
{
    // Detaching first means the owner alone handles the socket's later data and errors.
    m_socket->disconnect(this);
    m_outcome = Up;
    emit tunnelUp();
}

void OfdProxy::fail(const QString &reason)
{
    // Only the first failure is reported; later calls do nothing.
    if (m_outcome != Pending)
        return;
    if (m_socket)
        m_socket->disconnect(this);
    m_outcome = Failed;
    m_failure = reason;
    emit tunnelFailed(reason);
}

QString OfdProxy::authFailure(const QString &detail) const
{
    // The hint depends on whether credentials were configured at all.
    if (m_settings.user.isEmpty())
        return QStringLiteral("authentication required by the proxy (%1): set user and password").arg(detail);
    return QStringLiteral("authentication refused by the proxy (%1): check user and password").arg(detail);
}
