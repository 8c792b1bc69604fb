// The HTTP endpoint that serves /metrics to Prometheus.
#include "metricsserver.h"

#include <QHttpServer>
#include <QHttpServerResponse>
#include <QTcpServer>

// The render function is copied into the GET handler and called once per scrape, so each response
// reflects the status at that moment.
MetricsServer::MetricsServer(std::function<QByteArray()> render)
    : m_server(std::make_unique<QHttpServer>())
{
    m_server->route(QStringLiteral("/metrics"), QHttpServerRequest::Method::Get, [render] {
        return QHttpServerResponse("text/plain; version=0.0.4; charset=utf-8", render());
    });
    // Registered after the GET rule, it answers every other method on /metrics with 405.
    m_server->route(QStringLiteral("/metrics"), [] { return QHttpServerResponse(QHttpServerResponder::StatusCode::MethodNotAllowed); });
    // Other paths get the server's 404; a request it cannot parse, a closed connection.
}

MetricsServer::~MetricsServer() = default;

// Splits at the last colon so that an address holding colons keeps them. "[::1]:9000" gives host
// ::1 and port 9000. "::1:9000" without brackets gets the host "-", which no address parses.
// "9000" has no colon and keeps the default host. The port is checked before the host.
bool MetricsServer::parseListen(const QString &text, QHostAddress *address, quint16 *port, QString *error)
{
    QString host = QStringLiteral("127.0.0.1");
    QString portText = text;
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        host = text.left(colon);
        portText = text.mid(colon + 1);
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
            host = host.mid(1, host.size() - 2);
        else if (host.contains(QLatin1Char(':')))
            host = QStringLiteral("-");  // an IPv6 address needs its brackets
        if (colon == 0)
            host = QStringLiteral("127.0.0.1");
    }
    if (text.isEmpty())
        portText = QString::number(DEFAULT_PORT);
    bool ok = false;
    const uint number = portText.toUInt(&ok, 10);
    if (!ok || number == 0 || number > 65535) {
        *error = QStringLiteral("\"%1\" has no port number 1-65535").arg(text);
        return false;
    }
    QHostAddress parsed;
    if (host == QLatin1String("localhost"))
        parsed = QHostAddress::LocalHost;
    else if (!parsed.setAddress(host)) {
        *error = QStringLiteral("\"%1\" is no IP address").arg(host);
        return false;
    }
    *address = parsed;
    *port = quint16(number);
    return true;
}

QString MetricsServer::url(const QHostAddress &address, quint16 port)
{
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                                                                             : address.toString();
    return QStringLiteral("http://%1:%2/metrics").arg(host).arg(port);
}

bool MetricsServer::listen(const QHostAddress &address, quint16 port, QString *error)
{
    // The TCP server is a child of the HTTP server, so it is deleted with it; on failure it is
    // deleted here at once.
    auto *tcp = new QTcpServer(m_server.get());
    if (!tcp->listen(address, port)) {
        *error = tcp->errorString();
        delete tcp;
        return false;
    }
    // Taken from the socket, so a port of 0 reports the port the system actually chose.
    m_port = tcp->serverPort();
    m_server->bind(tcp);
    return true;
}

quint16 MetricsServer::serverPort() const
{
    return m_port;
}
