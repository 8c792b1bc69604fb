// The HTTP CONNECT exchange that opens a tunnel through an HTTP proxy.
#include "httpconnectcodec.h"

bool HttpConnectCodec::isValidHost(const QString &host)
{
    if (host.isEmpty() || host.size() > 255)
        return false;
    for (const QChar c : host) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7F)
            return false;
    }
    return true;
}

QByteArray HttpConnectCodec::request(const QString &host, quint16 port, const QString &user, const QString &password)
{
    // An IPv6 address in brackets, so that the port stays apart.
    const QString shown = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    const QByteArray target = shown.toUtf8() + ':' + QByteArray::number(port);
    QByteArray bytes = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!user.isEmpty())
        bytes += "Proxy-Authorization: Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64() + "\r\n";
    bytes += "\r\n";
    return bytes;
}

HttpConnectCodec::Answer HttpConnectCodec::parse(const QByteArray &received)
{
    Answer answer;
    // Bytes before the head is whole already show whether this is HTTP at all.
    const QByteArray start = received.left(5);
    if (!QByteArray("HTTP/").startsWith(start)) {
        answer.result = Answer::Invalid;
        return answer;
    }
    const int end = int(received.indexOf("\r\n\r\n"));
    if (end < 0 ? received.size() >= MAX_HEAD : end + 4 > MAX_HEAD) {
        answer.result = Answer::Invalid;
        return answer;
    }
    if (end < 0)
        return answer;
    answer.headLength = end + 4;
    const QByteArray statusLine = received.left(int(received.indexOf("\r\n")));
    // "HTTP/1.1 200 Connection established": version, code, reason.
    const int firstSpace = int(statusLine.indexOf(' '));
    const QByteArray rest = firstSpace < 0 ? QByteArray() : statusLine.mid(firstSpace + 1);
    const QByteArray code = rest.left(3);
    bool ok = false;
    const int status = code.toInt(&ok);
    if (!ok || code.size() != 3 || status < 100 || (rest.size() > 3 && rest.at(3) != ' ')) {
        answer.result = Answer::Invalid;
        return answer;
    }
    answer.result = Answer::Complete;
    answer.status = status;
    // The reason goes into the log: printable characters only, and not too many.
    QByteArray reason = rest.mid(4, 120).trimmed();
    for (char &c : reason) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            c = '?';
    }
    answer.reason = QString::fromLatin1(reason);
    return answer;
}
