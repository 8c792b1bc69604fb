// A real proxy from Debian's packages on a free loopback port.
#include "debianproxy.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {

// PACKAGE and PROGRAM are indexed by Kind, so their order must match the enum: TinyProxy first,
// MicroSocks second.
const char *PACKAGE[] = {"tinyproxy", "microsocks"};
const char *PROGRAM[] = {"/usr/bin/tinyproxy", "/usr/bin/microsocks"};

quint16 freeLoopbackPort()
{
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost) ? server.serverPort() : 0;
}

} // namespace

DebianProxy::DebianProxy(Kind kind, const Options &options)
    : m_kind(kind)
    , m_options(options)
{
    // Merging puts the proxy's stderr into the same buffer that stop() and log() drain, so failure
    // messages show both streams.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

DebianProxy::~DebianProxy()
{
    stop();
}

// Checks only that the fixed path exists and is executable. error may be null when the caller
// needs just the path.
QString DebianProxy::binary(Kind kind, QString *error)
{
    const QString program = QString::fromLatin1(PROGRAM[kind]);
    if (QFileInfo(program).isExecutable())
        return program;
    if (error)
        *error = QStringLiteral("%1 is missing: the package %2 is needed (scripts/bootstrap installs it)").arg(program, QLatin1String(PACKAGE[kind]));
    return QString();
}

bool DebianProxy::start()
{
    // binary() writes its reason straight into m_error, so a missing program leaves start() with a
    // ready message.
    const QString program = binary(m_kind, &m_error);
    if (program.isEmpty())
        return false;
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary directory");
        return false;
    }
    // The port is free when picked but not held: another program may take
    // it before the proxy does, so a few tries.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (startOnce(program))
            return true;
        // stop() makes sure a failed process is gone before startOnce reuses m_process. It returns
        // at once if the process has already exited.
        stop();
    }
    // After three failures, m_error holds the reason from the last attempt.
    return false;
}

// Must run after m_port is set, since both forms embed it. microsocks gets everything on its
// command line; tinyproxy gets a config file written to the temporary directory.
QStringList DebianProxy::arguments()
{
    if (m_kind == MicroSocks) {
        QStringList args{QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(m_port)};
        if (!m_options.user.isEmpty())
            args << QStringLiteral("-u") << m_options.user << QStringLiteral("-P") << m_options.password;
        return args;
    }
    // The log file lies in the same temporary directory that log() reads it back from.
    QByteArray config = "Port " + QByteArray::number(m_port) + "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\n"
                        "LogLevel Connect\nLogFile \"" + m_dir.filePath(QStringLiteral("tinyproxy.log")).toUtf8() + "\"\n";
    if (!m_options.user.isEmpty())
        config += "BasicAuth " + m_options.user.toUtf8() + ' ' + m_options.password.toUtf8() + '\n';
    // Each listed port adds one ConnectPort line. An empty list writes none.
    for (quint16 port : std::as_const(m_options.connectPorts))
        config += "ConnectPort " + QByteArray::number(port) + '\n';
    const QString path = m_dir.filePath(QStringLiteral("tinyproxy.conf"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(config);
    // -d keeps tinyproxy in the foreground, so it stays a child that QProcess can wait on and
    // terminate.
    return {QStringLiteral("-d"), QStringLiteral("-c"), path};
}

bool DebianProxy::startOnce(const QString &program)
{
    m_port = freeLoopbackPort();
    m_process.start(program, arguments());
    if (!m_process.waitForStarted(5000)) {
        m_error = QStringLiteral("%1 did not start: %2").arg(program, m_process.errorString());
        return false;
    }
    // Allows 10 s in all: each probe waits up to 500 ms plus a 50 ms pause. The loop also ends as
    // soon as the process exits, so a proxy that dies fails fast.
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, m_port);
        if (probe.waitForConnected(500))
            return true;
        QTest::qWait(50);
    }
    // log() adds the console output and the tinyproxy log, so the message shows why the proxy
    // never listened.
    m_error = QStringLiteral("%1 is not listening on 127.0.0.1:%2: %3").arg(program).arg(m_port).arg(log());
    return false;
}

// Sends a polite terminate with up to 5 s to exit, and kills only if that is ignored. Output is
// collected after exit so log() still has it.
void DebianProxy::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    m_output += QString::fromLocal8Bit(m_process.readAll());
}

// Console output accumulates in m_output across calls, while the log file is read whole each time.
// For microsocks the file does not exist and adds nothing.
QString DebianProxy::log()
{
    m_output += QString::fromLocal8Bit(m_process.readAll());
    QFile file(m_dir.filePath(QStringLiteral("tinyproxy.log")));
    const QString logFile = file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
    return m_output + logFile;
}
