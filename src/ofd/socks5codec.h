// The SOCKS5 exchange that opens a tunnel through a SOCKS5 proxy (method choice, user/password, connect by name).
#pragma once

#include <QByteArray>
#include <QString>

class Socks5Codec
{
public:
    static constexpr char NO_AUTH = 0x00;
    static constexpr char USER_PASSWORD = 0x02;
    static constexpr char NO_ACCEPTABLE_METHOD = char(0xFF);

    // The methods offered: no authentication, and user/password when there are credentials.
    static QByteArray greeting(bool withCredentials);
    // User/password sub-negotiation; empty when either is longer than 255 bytes.
    static QByteArray credentials(const QString &user, const QString &password);
    // CONNECT to host:port; an address literal goes as an address, a name as
    // a name for the proxy to resolve. Empty when the name is longer than 255 bytes.
    static QByteArray connectRequest(const QString &host, quint16 port);

    struct Answer
    {
        enum Result { Incomplete, Complete, Invalid };
        Result result = Incomplete;
        int length = 0;  // bytes of this answer; what follows is the next one's (or the tunnel's)
        int value = 0;   // the chosen method, the authentication status, or the reply code
    };
    // The proxy's answers, each read from the bytes received since the one before.
    static Answer parseMethod(const QByteArray &received);
    static Answer parseAuthentication(const QByteArray &received);
    static Answer parseReply(const QByteArray &received);

    // The reply code's meaning, for the log.
    static QString replyText(int code);
};
