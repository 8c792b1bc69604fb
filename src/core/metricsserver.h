// The HTTP endpoint that serves /metrics to Prometheus.
#pragma once

#include <QHostAddress>
#include <QString>
#include <functional>
#include <memory>

class QHttpServer;

class MetricsServer
{
public:
    static constexpr quint16 DEFAULT_PORT = 9464;

    // render: the exposition text, made afresh for every scrape.
    explicit MetricsServer(std::function<QByteArray()> render);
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
    std::unique_ptr<QHttpServer> m_server;
    quint16 m_port = 0;
};
