// The SOCKS5 exchange that opens a tunnel through a SOCKS5 proxy.
#include "socks5codec.h"

#include <QHostAddress>

namespace {

constexpr char VERSION = 0x05;
constexpr char AUTH_VERSION = 0x01;

// Two bytes: the version, then one value byte.
Socks5Codec::Answer parsePair(const QByteArray &received, char version)
{
    // A default answer goes back while even the version byte is missing, so the caller waits for
    // more bytes.
    Socks5Codec::Answer answer;
    if (received.isEmpty())
        return answer;
    // The version is checked before the length, so a wrong first byte is rejected at once rather
    // than after waiting for a second.
    if (received.at(0) != version) {
        answer.result = Socks5Codec::Answer::Invalid;
        return answer;
    }
    if (received.size() < 2)
        return answer;
    answer.result = Socks5Codec::Answer::Complete;
    answer.length = 2;
    answer.value = static_cast<unsigned char>(received.at(1));
    return answer;
}

QByteArray withLength(const QByteArray &bytes)
{
    // The length prefix is a single byte, so callers keep bytes within 255; "ab" becomes 02 61 62.
    return QByteArray(1, char(bytes.size())) + bytes;
}

} // namespace

QByteArray Socks5Codec::greeting(bool withCredentials)
{
    QByteArray bytes;
    bytes += VERSION;
    // The layout is version, method count, then the methods; with credentials that gives 05 02
    // followed by the two method bytes.
    if (withCredentials) {
        bytes += char(2);
        bytes += NO_AUTH;
        bytes += USER_PASSWORD;
    } else {
        bytes += char(1);
        bytes += NO_AUTH;
    }
    return bytes;
}

QByteArray Socks5Codec::credentials(const QString &user, const QString &password)
{
    const QByteArray u = user.toUtf8();
    const QByteArray p = password.toUtf8();
    // Each field has a one-byte length, so anything over 255 UTF-8 bytes cannot be encoded; the
    // empty array tells the caller so.
    if (u.size() > 255 || p.size() > 255)
        return QByteArray();
    return QByteArray(1, AUTH_VERSION) + withLength(u) + withLength(p);
}

QByteArray Socks5Codec::connectRequest(const QString &host, quint16 port)
{
    QByteArray bytes;
    bytes += VERSION;
    bytes += char(0x01);  // CONNECT
    bytes += char(0x00);
    // A name is not an address literal, so it falls through to the domain-name type and the proxy
    // resolves it.
    const QHostAddress address(host);
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        bytes += char(0x01);
        const quint32 v4 = address.toIPv4Address();
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes += char((v4 >> shift) & 0xFF);
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        bytes += char(0x04);
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        bytes += QByteArray(reinterpret_cast<const char *>(v6.c), 16);
    } else {
        const QByteArray name = host.toUtf8();
        // An empty array reports a name that the one-byte length cannot carry.
        if (name.isEmpty() || name.size() > 255)
            return QByteArray();
        bytes += char(0x03);
        bytes += withLength(name);
    }
    // The port is big-endian: 443 gives 01 BB.
    bytes += char(port >> 8);
    bytes += char(port & 0xFF);
    return bytes;
}

Socks5Codec::Answer Socks5Codec::parseMethod(const QByteArray &received)
{
    return parsePair(received, VERSION);
}

Socks5Codec::Answer Socks5Codec::parseAuthentication(const QByteArray &received)
{
    return parsePair(received, AUTH_VERSION);
}

Socks5Codec::Answer Socks5Codec::parseReply(const QByteArray &received)
{
    // parsePair checks the version and takes the reply code as the value; only the length is
    // worked out again below.
    Answer answer = parsePair(received, VERSION);
    if (answer.result != Answer::Complete)
        return answer;
    answer.result = Answer::Incomplete;
    // Version, code, reserved, address type, the bound address, its port.
    if (received.size() < 5)
        return answer;
    int addressLength = 0;
    switch (received.at(3)) {
    case 0x01: addressLength = 4; break;
    case 0x04: addressLength = 16; break;
    case 0x03: addressLength = 1 + static_cast<unsigned char>(received.at(4)); break;
    default:
        answer.result = Answer::Invalid;
        return answer;
    }
    // For an IPv4 reply this is 4 + 4 + 2 = 10; for the name "abc" it is 4 + (1 + 3) + 2 = 10.
    const int length = 4 + addressLength + 2;
    if (received.size() < length)
        return answer;
    answer.result = Answer::Complete;
    answer.length = length;
    return answer;
}

QString Socks5Codec::replyText(int code)
{
    // Codes outside 0x01 to 0x08 all get the same generic text.
    switch (code) {
    case 0x01: return QStringLiteral("general SOCKS server failure");
    case 0x02: return QStringLiteral("connection not allowed by the proxy's rules");
    case 0x03: return QStringLiteral("network unreachable");
    case 0x04: return QStringLiteral("host unreachable");
    case 0x05: return QStringLiteral("connection refused");
    case 0x06: return QStringLiteral("TTL expired");
    case 0x07: return QStringLiteral("command not supported");
    case 0x08: return QStringLiteral("address type not supported");
    default: return QStringLiteral("unassigned code");
    }
}
