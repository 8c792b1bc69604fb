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
    // The head ends with an empty line; HTTP allows bare LF as a line end.
    const int statusEnd = int(received.indexOf('\n'));
    int headLength = 0;
    for (int from = statusEnd + 1; statusEnd >= 0 && headLength == 0;) {
        const int lineEnd = int(received.indexOf('\n', from));
        if (lineEnd < 0)
            break;
        if (lineEnd == from || (lineEnd == from + 1 && received.at(from) == '\r'))
            headLength = lineEnd + 1;
        from = lineEnd + 1;
    }
    if (headLength == 0 ? received.size() >= MAX_HEAD : headLength > MAX_HEAD) {
        answer.result = Answer::Invalid;
        return answer;
    }
    if (headLength == 0)
        return answer;
    answer.headLength = headLength;
    QByteArray statusLine = received.left(statusEnd);
    if (statusLine.endsWith('\r'))
        statusLine.chop(1);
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
    // The proxy's words, kept short and to printable ASCII: anything else shows as '?'.
    QByteArray reason = rest.mid(4, 120).trimmed();
    for (char &c : reason) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            c = '?';
    }
    answer.reason = QString::fromLatin1(reason);
    return answer;
}
