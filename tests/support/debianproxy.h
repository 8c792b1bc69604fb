// A real proxy from Debian's packages (tinyproxy for HTTP CONNECT, microsocks for SOCKS5) on a free loopback port.
#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// Runs in the foreground as a child of the test, with its configuration and
// log in a temporary directory of its own; stopped when the object goes.
class DebianProxy
{
public:
    enum Kind { TinyProxy, MicroSocks };
    struct Options
    {
        QString user;  // empty: no authentication
        QString password;
        // tinyproxy only: the CONNECT ports allowed; empty: any.
        QList<quint16> connectPorts;
    };

    explicit DebianProxy(Kind kind, const Options &options = {});
    ~DebianProxy();

    // The installed program, or an empty string with the reason in error().
    static QString binary(Kind kind, QString *error = nullptr);

    // False with the reason in error(): program missing, or not listening in time.
    bool start();
    void stop();
    quint16 port() const { return m_port; }
    QString error() const { return m_error; }
    // Its console output and log file, for failure messages.
    QString log();

private:
    bool startOnce(const QString &program);
    QStringList arguments();

    Kind m_kind;
    Options m_options;
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
    QString m_error;
    QString m_output;
};
