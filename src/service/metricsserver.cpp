// The HTTP endpoint that serves /metrics to Prometheus.
#include "metricsserver.h"

#include "logger.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <memory>

namespace {

// All of this endpoint's messages go to this logger.
const QString LOGGER_NAME = QStringLiteral("Metrics");

// Every answer closes its connection: one request per connection.
QByteArray response(const QByteArray &status, const QByteArray &headers = QByteArray(), const QByteArray &body = QByteArray())
{
    // Content-Length is always sent, even as 0 for a bodiless error answer, so the client knows
    // where the answer ends.
    return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + QByteArray::number(body.size())
           + "\r\nConnection: close\r\n\r\n" + body;
}

// The end of a request head: a blank line, with or without carriage returns.
qsizetype headEnd(const QByteArray &bytes)
{
    // Takes the earlier of the two separators. In "GET /metrics HTTP/1.1\n\n" there is no CRLF
    // pair and the LF pair starts at index 21. That index is the separator's start, so left(end)
    // excludes the blank line.
    const qsizetype crlf = bytes.indexOf("\r\n\r\n");
    const qsizetype lf = bytes.indexOf("\n\n");
    if (crlf < 0)
        return lf;
    return lf < 0 ? crlf : std::min(crlf, lf);
}

} // namespace

MetricsServer::MetricsServer(std::function<QByteArray()> render)
    : MetricsServer(std::move(render), Limits())
{
}

MetricsServer::MetricsServer(std::function<QByteArray()> render, const Limits &limits)
    : m_render(std::move(render))
    , m_limits(limits)
{
}

MetricsServer::~MetricsServer() = default;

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
        // With text like ":9100" the host part is empty, and loopback is used.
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
    // setAddress takes only numeric addresses, so "localhost" is the one name mapped by hand.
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

// m_server is replaced only after a successful listen, so a failed call leaves the previous state
// alone.
bool MetricsServer::listen(const QHostAddress &address, quint16 port, QString *error)
{
    auto server = std::make_unique<QTcpServer>();
    // The server accepts no further connection while one waits untaken: at
    // the limit, the rest stay in the system's backlog.
    server->setMaxPendingConnections(1);
    if (!server->listen(address, port)) {
        *error = server->errorString();
        return false;
    }
    m_server = std::move(server);
    QObject::connect(m_server.get(), &QTcpServer::newConnection, m_server.get(), [this] { takeConnections(); });
    // Qt stops accepting after such an error; accepting starts again after a pause.
    QObject::connect(m_server.get(), &QTcpServer::acceptError, m_server.get(), [this] { onAcceptError(); });
    // Parented to the server, so it is deleted together with it.
    m_acceptRetry = new QTimer(m_server.get());
    m_acceptRetry->setSingleShot(true);
    QObject::connect(m_acceptRetry, &QTimer::timeout, m_server.get(), [this] { m_server->resumeAccepting(); });
    return true;
}

// Returns 0 when not listening.
quint16 MetricsServer::serverPort() const
{
    return m_server ? m_server->serverPort() : 0;
}

// Only the first error of a failing run is logged. The retry timer is restarted on every error.
void MetricsServer::onAcceptError()
{
    if (!m_acceptFailing) {
        Logger(LOGGER_NAME).error(QStringLiteral("Cannot accept a connection: %1; trying again every %2 ms")
                                      .arg(m_server->errorString())
                                      .arg(m_limits.acceptRetryMs));
        m_acceptFailing = true;
    }
    m_acceptRetry->start(m_limits.acceptRetryMs);
}

// Takes waiting connections only while fewer than maxConnections are open. The rest stay pending
// until a disconnect calls this again and frees a place.
void MetricsServer::takeConnections()
{
    if (m_acceptFailing) {
        Logger(LOGGER_NAME).info(QStringLiteral("Accepting connections again"));
        m_acceptFailing = false;
    }
    while (m_connections < m_limits.maxConnections) {
        QTcpSocket *socket = m_server->nextPendingConnection();
        if (!socket)
            return;
        serve(socket);
    }
}

// The count rises here and falls only on disconnected. A socket therefore holds its place until it
// is really closed.
void MetricsServer::serve(QTcpSocket *socket)
{
    ++m_connections;
    // Qt reads no more than the head may hold; the rest waits in the system.
    socket->setReadBufferSize(m_limits.maxHeadBytes + 1);
    // The shared Connection is kept alive by the lambdas below, which are connected on objects
    // owned by the socket. It therefore lives until the socket is deleted.
    auto connection = std::make_shared<Connection>();
    connection->socket = socket;
    connection->deadline = new QTimer(socket);
    connection->deadline->setSingleShot(true);
    // The deadline has two phases. Before an answer it sends 408; after one, it aborts a client
    // that will not take the answer.
    QObject::connect(connection->deadline, &QTimer::timeout, socket, [this, connection] {
        if (connection->answered)
            connection->socket->abort();
        else
            reply(*connection, response("408 Request Timeout"));
    });
    connection->deadline->start(m_limits.requestTimeoutMs);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, connection] { readRequest(*connection); });
    QObject::connect(socket, &QTcpSocket::disconnected, m_server.get(), [this, socket] {
        socket->deleteLater();
        --m_connections;
        takeConnections();
    });
    // Bytes may already be buffered before readyRead was connected, so the request is looked at
    // once right away.
    readRequest(*connection);
}

void MetricsServer::readRequest(Connection &connection)
{
    QTcpSocket *socket = connection.socket;
    if (connection.answered) {
        // Whatever else the client sends is dropped unread: it has its answer.
        socket->skip(socket->bytesAvailable());
        return;
    }
    // Peek, not read: the head stays in the buffer until it is complete. Each readyRead looks
    // again from its start.
    const QByteArray bytes = socket->peek(m_limits.maxHeadBytes + 1);
    const qsizetype end = headEnd(bytes);
    // If the head is complete within the limit it is answered. If the limit is passed with no
    // blank line, the answer is 431. Otherwise the server waits for more bytes or the deadline.
    if (end >= 0 && end <= m_limits.maxHeadBytes)
        reply(connection, answer(bytes.left(end)));
    else if (bytes.size() > m_limits.maxHeadBytes)
        reply(connection, response("431 Request Header Fields Too Large"));
}

void MetricsServer::reply(Connection &connection, const QByteArray &bytes)
{
    QTcpSocket *socket = connection.socket;
    // Set first so that later readyRead calls only discard input. Skipping also drops any body
    // that came with the head.
    connection.answered = true;
    socket->skip(socket->bytesAvailable());
    socket->write(bytes);
    // Closes once the answer is written; the deadline cuts off a client that does not take it.
    connection.deadline->start(m_limits.answerTimeoutMs);
    // disconnectFromHost closes only after the pending write has gone out.
    socket->disconnectFromHost();
}

QByteArray MetricsServer::answer(const QByteArray &head) const
{
    // Lines split on LF alone. trimmed() below removes the CR of CRLF endings.
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
    if (request.size() != 3 || !request.at(2).startsWith("HTTP/1.") || !request.at(1).startsWith('/'))
        return response("400 Bad Request");
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        // A header line with no name before its colon, or no colon at all, is refused.
        if (colon <= 0)
            return response("400 Bad Request");
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        // A scrape has no body; one is refused rather than read.
        if (name == "transfer-encoding" || (name == "content-length" && value != "0"))
            return response("413 Content Too Large");
    }
    // A query string is ignored, so /metrics?x=1 is served as /metrics.
    const QByteArray path = request.at(1).split('?').value(0);
    if (path != "/metrics")
        return response("404 Not Found");
    // The path is checked before the method, so POST /other gives 404 and POST /metrics gives 405.
    if (request.at(0) != "GET")
        return response("405 Method Not Allowed", "Allow: GET\r\n");
    // The body is rendered anew for every request that gets this far.
    return response("200 OK", "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n", m_render());
}
