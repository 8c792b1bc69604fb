// The HTTP endpoint that serves /metrics to Prometheus.
#pragma once

#include <QHostAddress>
#include <QString>
#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;
class QTimer;

// A deliberately small HTTP/1.1 server: one GET per connection, answered and
// closed. Anyone on the machine may connect, so everything a client can make
// it hold is bounded: connections at once, the size of a request head, the
// time to send it and to take the answer; no body is read.
class MetricsServer
{
public:
    static constexpr quint16 DEFAULT_PORT = 9464;

    struct Limits
    {
        // Served at once; further connections wait in the system's listen
        // backlog (no descriptor of ours) until one of these ends.
        int maxConnections = 4;
        // Request line and headers together; a longer head gets 431.
        int maxHeadBytes = 8192;
        // A connection whose request head is not complete by then (an idle
        // one included) gets 408 and is closed.
        int requestTimeoutMs = 5000;
        // A client that does not take its answer by then is cut off.
        int answerTimeoutMs = 10000;
        // After the system refused a descriptor for a new connection (the
        // process is out of them), accepting pauses this long instead of
        // retrying at once.
        int acceptRetryMs = 1000;
    };

    // render: the exposition text, made afresh for every scrape.
    explicit MetricsServer(std::function<QByteArray()> render);
    MetricsServer(std::function<QByteArray()> render, const Limits &limits);
    ~MetricsServer();

    // Reads a <listen> text: "" (127.0.0.1:9464), "PORT" or ":PORT" (on
    // 127.0.0.1), "ADDRESS:PORT" or "[IPv6]:PORT". The address is a literal
    // (or "localhost"): nothing is looked up. False with a reason otherwise.
    static bool parseListen(const QString &text, QHostAddress *address, quint16 *port, QString *error);

    // "http://ADDRESS:PORT/metrics", an IPv6 address in brackets.
    static QString url(const QHostAddress &address, quint16 port);

    // Starts listening; false with the reason when the port cannot be had.
    bool listen(const QHostAddress &address, quint16 port, QString *error);
    quint16 serverPort() const;

private:
    // One client's connection; it lives as long as its socket's signals.
    struct Connection
    {
        QTcpSocket *socket = nullptr;
        // The request's deadline until it is answered, then the answer's.
        QTimer *deadline = nullptr;
        bool answered = false;
    };

    // Takes waiting connections while fewer than maxConnections are served.
    void takeConnections();
    void serve(QTcpSocket *socket);
    // Reads what has come of the request; answers once the head is whole or too long.
    void readRequest(Connection &connection);
    void reply(Connection &connection, const QByteArray &bytes);
    // The answer to a whole request head.
    QByteArray answer(const QByteArray &head) const;
    void onAcceptError();

    std::function<QByteArray()> m_render;
    Limits m_limits;
    std::unique_ptr<QTcpServer> m_server;
    QTimer *m_acceptRetry = nullptr;
    int m_connections = 0;
    bool m_acceptFailing = false;
};
