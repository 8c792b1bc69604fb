// The HTTP CONNECT exchange that opens a tunnel through an HTTP proxy: the request, and the head of the proxy's answer.
#pragma once

#include <QByteArray>
#include <QString>

class HttpConnectCodec
{
public:
    // Longest answer head taken; a proxy that sends more is not speaking HTTP.
    static constexpr int MAX_HEAD = 16 * 1024;

    // A host name or address that can stand in a request line: no spaces,
    // control characters or line breaks (it comes from the register).
    static bool isValidHost(const QString &host);

    // The CONNECT request for host:port, with Basic credentials when user is not empty.
    static QByteArray request(const QString &host, quint16 port, const QString &user, const QString &password);

    struct Answer
    {
        enum Result { Incomplete, Complete, Invalid };
        Result result = Incomplete;
        int headLength = 0;  // bytes of the head, the empty line included; what follows is the tunnel's
        int status = 0;
        QString reason;      // the status line's text after the code
    };

    // Reads the head of the proxy's answer from the bytes received so far.
    static Answer parse(const QByteArray &received);
};
