// The real pobrid executable run as a user runs it, in a private temporary directory.
#include "pobridprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTest>
#include <climits>
#include <signal.h>

// The port is free only at the moment of the call; nothing holds it afterwards.
quint16 freeLoopbackPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}

// Builds the private directory: logs, home and root subdirectories, a copy of the binary and an
// empty USE_LOCAL_CONFIGS file. If the temporary directory is invalid, nothing is set up and
// m_valid stays false.
PobridProcess::PobridProcess(const QString &binary)
{
    if (!m_dir.isValid())
        return;
    QDir(m_dir.path()).mkpath(QStringLiteral("logs"));
    QDir(m_dir.path()).mkpath(QStringLiteral("home"));
    QDir(m_dir.path()).mkpath(QStringLiteral("root"));
    QFile marker(m_dir.filePath(QStringLiteral("USE_LOCAL_CONFIGS")));
    // m_valid needs both the copy and the marker file to succeed. Opening for writing creates the
    // empty marker.
    m_valid = QFile::copy(binary, executable()) && marker.open(QIODevice::WriteOnly);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // The environment is fixed here. Later changes by installLibusbDouble and startAsService edit
    // m_process's copy.
    m_process.setProcessEnvironment(environment());
    m_process.setWorkingDirectory(m_dir.path());
}

PobridProcess::~PobridProcess()
{
    // Allows 30 s for a clean exit on SIGTERM, then kills.
    if (m_process.state() != QProcess::NotRunning) {
        terminate(30000);
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
}

QString PobridProcess::logsDir() const
{
    return m_dir.filePath(QStringLiteral("logs"));
}

QString PobridProcess::systemRoot() const
{
    return m_dir.filePath(QStringLiteral("root"));
}

QString PobridProcess::executable() const
{
    return m_dir.filePath(QStringLiteral("pobrid"));
}

QProcessEnvironment PobridProcess::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Control directory and HOME point inside the temporary directory, so a run does not touch the
    // user's own files.
    env.insert(QStringLiteral("POBRID_CONTROL_DIR"), m_dir.filePath(QStringLiteral("control")));
    env.insert(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
    // /etc/KORVEL/Pob and /var/log/Pob of the copy lie under this directory.
    env.insert(QStringLiteral("POBRID_SYSTEM_ROOT"), systemRoot());
    // Removed so start() runs the program as a user would. Only startAsService puts it back, on
    // m_process's copy.
    env.remove(QStringLiteral("QTSERVICE_RUN"));
    return env;
}

bool PobridProcess::writeSettings(const QByteArray &devices, bool addLogsDir)
{
    // devices is inserted verbatim, so it must be a well-formed XML fragment, for example built
    // from sarnDevice.
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings>\n";
    if (addLogsDir)
        xml += "  <logs><dir>" + logsDir().toUtf8() + "</dir></logs>\n";
    xml += devices + "\n</settings>\n";
    QFile file(m_dir.filePath(QStringLiteral("settings.xml")));
    // Succeeds only if the whole document was written.
    return file.open(QIODevice::WriteOnly) && file.write(xml) == xml.size();
}

QByteArray PobridProcess::sarnDevice(const QString &id, int protocol, const QString &appPort, const QString &devPort)
{
    // For id "a", protocol 2 and ports "p1", "p2", this gives the device element with those four
    // values in order. Both ports go in one arg() call, so a % sequence inside the first port is
    // not taken as a placeholder for the second.
    return QStringLiteral(R"(<device type="sarn"><id>%1</id><protocol>%2</protocol><app><port>%3</port></app><dev><port>%4</port></dev></device>)")
        .arg(id)
        .arg(protocol)
        .arg(appPort, devPort)
        .toUtf8();
}

bool PobridProcess::installLibusb(const QString &path)
{
    const QString target = m_dir.filePath(QStringLiteral("libusb-1.0.so.0"));
    // Any earlier copy is removed first because QFile::copy does not overwrite an existing file.
    QFile::remove(target);
    return QFile::copy(path, target);
}

bool PobridProcess::installLibusbDouble(const QString &doublePath, const QByteArray &setup)
{
    // FAKEUSB_DIR is set on m_process only, so it applies to the next start() or startAsService()
    // but not to run().
    const QString bus = m_dir.filePath(QStringLiteral("bus"));
    QDir().mkpath(bus);
    QFile file(bus + QStringLiteral("/setup"));
    if (!file.open(QIODevice::WriteOnly) || file.write(setup) != setup.size())
        return false;
    file.close();
    QProcessEnvironment env = m_process.processEnvironment();
    env.insert(QStringLiteral("FAKEUSB_DIR"), bus);
    m_process.setProcessEnvironment(env);
    return installLibusb(doublePath);
}

QString PobridProcess::fakeUsbSocket() const
{
    // Lies in the bus directory that installLibusbDouble creates.
    return m_dir.filePath(QStringLiteral("bus/fakeusb.sock"));
}

bool PobridProcess::start(const QStringList &arguments)
{
    // Clears collected output, so output() and waitForOutput() see only this run.
    m_output.clear();
    m_process.start(executable(), arguments);
    return m_process.waitForStarted(10000);
}

bool PobridProcess::startAsService()
{
    QProcessEnvironment env = m_process.processEnvironment();
    env.insert(QStringLiteral("QTSERVICE_RUN"), QStringLiteral("1"));
    m_process.setProcessEnvironment(env);
    return start({});
}

QString PobridProcess::output()
{
    // readAll returns only what arrived since the last read, so m_output keeps the whole run.
    m_output += QString::fromUtf8(m_process.readAll());
    return m_output;
}

bool PobridProcess::waitForOutput(const QString &text, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!output().contains(text)) {
        // Once the process has exited, one last read catches output that arrived with the exit.
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
            return output().contains(text);
        // Pauses up to 20 ms for new output, then lets the test thread's own objects handle their
        // events.
        m_process.waitForReadyRead(20);
        QCoreApplication::processEvents();
    }
    return true;
}

QString PobridProcess::readLogFile(const QString &name) const
{
    QFile file(QDir(logsDir()).filePath(name));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

bool PobridProcess::waitForLogFile(const QString &text, const QString &name, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    // Re-reads the whole file on each pass. A missing file reads as empty.
    while (!readLogFile(name).contains(text)) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(20);
    }
    return true;
}

// Returns the exit code, or INT_MIN if the process is still running after timeoutMs or did not
// exit normally.
int PobridProcess::terminate(int timeoutMs)
{
    if (m_process.state() == QProcess::NotRunning)
        return m_process.exitCode();
    ::kill(pid_t(m_process.processId()), SIGTERM);
    QDeadlineTimer deadline(timeoutMs);
    while (m_process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        m_process.waitForFinished(50);
        // Drains output while waiting, so nothing printed before exit is lost.
        output();
    }
    if (m_process.state() != QProcess::NotRunning)
        return INT_MIN;
    output();
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : INT_MIN;
}

// Uses a separate QProcess with the same base environment and directory, independent of m_process.
// Settings added later to m_process do not apply here. On timeout the process is killed, INT_MIN
// is returned and output is left unset.
int PobridProcess::run(const QStringList &arguments, QString *output, int timeoutMs)
{
    QProcess once;
    once.setProcessChannelMode(QProcess::MergedChannels);
    once.setProcessEnvironment(environment());
    once.setWorkingDirectory(m_dir.path());
    once.start(executable(), arguments);
    if (!once.waitForFinished(timeoutMs)) {
        once.kill();
        once.waitForFinished(5000);
        return INT_MIN;
    }
    if (output)
        *output = QString::fromUtf8(once.readAll());
    return once.exitCode();
}
