// The platform part of the service framework on Linux: local control socket, detached start, systemd unit, signals.
#include "servicebase_p.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How long a starter waits for the background copy to answer, and a control
// request for the copy to accept it (and, for "terminate", to go away).
constexpr int START_WAIT_MS = 15000;
constexpr int CONNECT_WAIT_MS = 2000;
constexpr int REPLY_WAIT_MS = 5000;
constexpr int EXIT_WAIT_MS = 30000;
constexpr qint64 MAX_REQUEST_BYTES = 256;
// What the starter passes on of a copy that did not start.
constexpr qint64 MAX_START_ERROR_BYTES = 4096;
// The starter names, in this variable, the note by which its copy reports its start.
const char START_NOTE_VARIABLE[] = "QTSERVICE_START_NOTE";

// The directory the service's unit makes for its account (RuntimeDirectory=).
const char SYSTEM_CONTROL_DIR[] = "/run/pobrid";

const char DEFAULT_UNIT_DIR[] = "/etc/systemd/system";
// Where a package puts its units; a unit there is the package's to remove.
const char *const VENDOR_UNIT_DIRS[] = {"/lib/systemd/system", "/usr/lib/systemd/system"};
const char UNIT_TEMPLATE[] = ":/pobrid/Pob.service.in";

int g_signalFds[2] = {-1, -1};
struct sigaction g_previousTerm;
struct sigaction g_previousInt;

void onSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    const ssize_t written = ::write(g_signalFds[1], &byte, 1);
    (void)written;
    errno = saved;
}

QString unitDirectory(bool *custom)
{
    const QByteArray env = qgetenv("POBRID_SYSTEMD_UNIT_DIR");
    *custom = !env.isEmpty();
    return *custom ? QString::fromLocal8Bit(env) : QString::fromLatin1(DEFAULT_UNIT_DIR);
}

// systemctl only for the real unit directory: a unit elsewhere is no business of systemd's.
bool runSystemctl(const QStringList &arguments)
{
    const QString systemctl = QStandardPaths::findExecutable(QStringLiteral("systemctl"));
    if (systemctl.isEmpty())
        return true;
    QProcess process;
    process.start(systemctl, arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// ExecStart= takes one quoted word; systemd expands '%' and '$' inside it.
QString unitWord(const QString &text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('"'), QLatin1String("\\\""))
        .replace(QLatin1Char('%'), QLatin1String("%%"))
        .replace(QLatin1Char('$'), QLatin1String("$$"));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

QString vendorUnitPath(const QString &unitName)
{
    bool custom = false;
    unitDirectory(&custom);
    if (custom)
        return QString();
    for (const char *dir : VENDOR_UNIT_DIRS) {
        const QString path = QLatin1String(dir) + QLatin1Char('/') + unitName;
        if (QFileInfo::exists(path))
            return path;
    }
    return QString();
}

// The packaged unit is made from the same template by the build, with the
// package's program path and account.
QString unitText(const QString &name, const QString &program, const QString &account)
{
    QFile file(QString::fromLatin1(UNIT_TEMPLATE));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QString unit = QString::fromUtf8(file.readAll());
    unit.replace(QLatin1String("@POBRID_SERVICE@"), name).replace(QLatin1String("@POBRID_PROGRAM@"), unitWord(program));
    // Without an account the service runs as root, which needs no extra group.
    unit.replace(QLatin1String("@POBRID_ACCOUNT@\n"),
                 account.isEmpty() ? QString() : QStringLiteral("User=%1\nSupplementaryGroups=dialout\n").arg(account));
    return unit;
}

bool processAlive(qint64 pid)
{
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
        return false;
    // A copy that died but was not reaped yet is not alive either.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) != "Z";
}

// The directory already keeps other users out; the peer's own credentials
// say it once more: root, or the service's own user.
bool peerMayAsk(int socket)
{
    struct ucred peer = {};
    socklen_t size = sizeof peer;
    return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && (peer.uid == 0 || peer.uid == ::geteuid());
}

// One request, one reply line; the socket stays connected afterwards.
bool exchange(QLocalSocket &socket, const QString &path, const QByteArray &request)
{
    socket.connectToServer(path);
    if (!socket.waitForConnected(CONNECT_WAIT_MS))
        return false;
    socket.write(request + '\n');
    socket.flush();
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(REPLY_WAIT_MS))
            return false;
    }
    return socket.readLine().trimmed() == "ok";
}

} // namespace

QString ServiceBase::chooseControlDirectory(const QString &configured, uint euid, std::optional<uint> systemDirectoryOwner,
                                            const QString &runtimeDirectory)
{
    if (!configured.isEmpty())
        return configured;
    // The system's service is found by root and by its own account whatever
    // their environment (sudo, runuser and cron set none of it alike).
    if ((systemDirectoryOwner && (euid == 0 || *systemDirectoryOwner == euid)) || euid == 0)
        return QString::fromLatin1(SYSTEM_CONTROL_DIR);
    if (!runtimeDirectory.isEmpty())
        return runtimeDirectory + QStringLiteral("/pobrid");
    return QStringLiteral("/tmp/pobrid-%1").arg(euid);
}

ServiceBasePrivate::ServiceBasePrivate(ServiceBase *q, int argc, char **argv, const QString &name)
    : q(q)
    , argc(argc)
    , argv(argv)
    , name(name)
{
}

ServiceBasePrivate::~ServiceBasePrivate()
{
    unwatchSignals();
    closeChannel();
}

QString ServiceBasePrivate::programPath() const
{
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (!self.isEmpty())
        return self;
    return argc > 0 ? QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath() : QString();
}

QString ServiceBasePrivate::unitPath() const
{
    bool custom = false;
    return unitDirectory(&custom) + QLatin1Char('/') + name + QStringLiteral(".service");
}

bool ServiceBasePrivate::isInstalled() const
{
    return QFileInfo::exists(unitPath()) || !vendorUnitPath(name + QStringLiteral(".service")).isEmpty();
}

ServiceBasePrivate::InstallResult ServiceBasePrivate::install(const QString &account)
{
    bool custom = false;
    unitDirectory(&custom);
    const QString path = unitPath();
    if (isInstalled())
        return AlreadyDone;
    // Both end up in the unit file: nothing in them may start another line or directive.
    static const QRegularExpression accountName(QStringLiteral("^[A-Za-z_][A-Za-z0-9_.-]*$"));
    const QString program = programPath();
    if ((!account.isEmpty() && !accountName.match(account).hasMatch()) || program.isEmpty()
        || program.contains(QLatin1Char('\n')) || program.contains(QLatin1Char('\r')))
        return Failed;
    // The unit hides home directories from the service (ProtectHome=yes), its own program included.
    for (const char *hidden : {"/home/", "/root/", "/run/user/"}) {
        if (program.startsWith(QLatin1String(hidden))) {
            std::fprintf(stderr, "The service cannot run from %s: install it outside home directories first\n",
                         QFile::encodeName(program).constData());
            return Failed;
        }
    }

    const QString unit = unitText(name, program, account);
    QSaveFile file(path);
    if (unit.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(unit.toUtf8()) < 0 || !file.commit())
        return Failed;
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    if (custom)
        return Done;
    const QString unitName = name + QStringLiteral(".service");
    if (!runSystemctl({QStringLiteral("daemon-reload")})
        || (startupType == ServiceBase::AutoStartup && !runSystemctl({QStringLiteral("enable"), unitName}))) {
        QFile::remove(path);
        runSystemctl({QStringLiteral("daemon-reload")});
        return Failed;
    }
    return Done;
}

ServiceBasePrivate::InstallResult ServiceBasePrivate::uninstall()
{
    bool custom = false;
    unitDirectory(&custom);
    const QString path = unitPath();
    if (!QFileInfo::exists(path)) {
        const QString packaged = vendorUnitPath(name + QStringLiteral(".service"));
        if (packaged.isEmpty())
            return AlreadyDone;
        std::fprintf(stderr, "%s belongs to an installed package: remove the package instead\n",
                     QFile::encodeName(packaged).constData());
        return Failed;
    }
    if (!custom)
        runSystemctl({QStringLiteral("disable"), name + QStringLiteral(".service")});
    if (!QFile::remove(path))
        return Failed;
    if (!custom)
        runSystemctl({QStringLiteral("daemon-reload")});
    return Done;
}

QString ServiceBasePrivate::controlDirectoryPath() const
{
    struct stat info;
    const bool system = ::lstat(SYSTEM_CONTROL_DIR, &info) == 0 && S_ISDIR(info.st_mode);
    return ServiceBase::chooseControlDirectory(qEnvironmentVariable("POBRID_CONTROL_DIR"), ::geteuid(),
                                               system ? std::optional<uint>(info.st_uid) : std::nullopt,
                                               qEnvironmentVariable("XDG_RUNTIME_DIR"));
}

QString ServiceBasePrivate::controlDirectory(bool create, QString *error) const
{
    const QString directory = controlDirectoryPath();
    const QByteArray native = QFile::encodeName(directory);
    if (create) {
        QDir().mkpath(QFileInfo(directory).absolutePath());
        ::mkdir(native.constData(), 0700);
    }
    // Whoever can write to the directory could stand in for the service:
    // only a directory closed to everyone but its owner will do, and that
    // owner must be this user. Root may also ask a service run by another
    // account (the package's): root can enter its directory anyway.
    struct stat info;
    if (::lstat(native.constData(), &info) != 0)
        return QString();
    const bool owner = info.st_uid == ::geteuid() || (!create && ::geteuid() == 0);
    if (!S_ISDIR(info.st_mode) || !owner || (info.st_mode & 077) != 0) {
        const QString refusal = QStringLiteral("The control directory %1 is not a private directory of this user").arg(directory);
        if (error)
            *error = refusal;
        else
            std::fprintf(stderr, "%s\n", refusal.toLocal8Bit().constData());
        return QString();
    }
    return directory;
}

QString ServiceBasePrivate::socketPath(bool create, QString *error) const
{
    const QString directory = controlDirectory(create, error);
    return directory.isEmpty() ? QString() : directory + QLatin1Char('/') + name + QStringLiteral(".sock");
}

bool ServiceBasePrivate::isRunning() const
{
    const QString path = socketPath(false);
    if (path.isEmpty())
        return false;
    QLocalSocket socket;
    return exchange(socket, path, "ping");
}

bool ServiceBasePrivate::sendRequest(const QByteArray &request) const
{
    const QString path = socketPath(false);
    if (path.isEmpty())
        return false;
    QLocalSocket socket;
    if (!exchange(socket, path, request))
        return false;
    // The copy holds the connection of a terminate request until its run has ended.
    if (request == "terminate" && socket.state() == QLocalSocket::ConnectedState)
        socket.waitForDisconnected(EXIT_WAIT_MS);
    return true;
}

ServiceBase::QueryResult ServiceBasePrivate::query(const QByteArray &request, QByteArray *reply, QString *error) const
{
    const QString directory = controlDirectoryPath();
    if (!QFileInfo::exists(directory)) {
        // The system's service may well run: this user just cannot ask it.
        struct stat info;
        if (qEnvironmentVariableIsEmpty("POBRID_CONTROL_DIR") && directory != QLatin1String(SYSTEM_CONTROL_DIR)
            && ::lstat(SYSTEM_CONTROL_DIR, &info) == 0 && S_ISDIR(info.st_mode)) {
            *error = QStringLiteral("The service's control directory %1 is open to root and its own account only")
                         .arg(QLatin1String(SYSTEM_CONTROL_DIR));
            return ServiceBase::QueryFailed;
        }
        return ServiceBase::NotRunning;
    }
    const QString path = socketPath(false, error);
    if (path.isEmpty())
        return ServiceBase::QueryFailed;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(CONNECT_WAIT_MS)) {
        // No socket, or one that nobody listens on any more.
        if (socket.error() == QLocalSocket::ServerNotFoundError || socket.error() == QLocalSocket::ConnectionRefusedError)
            return ServiceBase::NotRunning;
        *error = QStringLiteral("The control socket %1 cannot be reached: %2").arg(path, socket.errorString());
        return ServiceBase::QueryFailed;
    }
    socket.write(request + '\n');
    socket.flush();
    reply->clear();
    while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(REPLY_WAIT_MS))
        *reply += socket.readAll();
    *reply += socket.readAll();
    if (!reply->endsWith('\n')) {
        *error = QStringLiteral("The service did not answer in time");
        return ServiceBase::QueryFailed;
    }
    return ServiceBase::Answered;
}

bool ServiceBasePrivate::startDetached()
{
    if (socketPath(true).isEmpty() || isRunning())
        return false;
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // A copy with nothing to do ends right after its start: the note it
    // leaves in the control directory tells that apart from a failed start.
    const QByteArray token = QByteArray::number(qint64(::getpid()));
    const QString note = startNotePath(controlDirectory(false), token);
    // What a copy that does not start says (another instance runs...) is told
    // by the starter, whose terminal the copy no longer has.
    const QString errors = note + QStringLiteral(".errors");
    QFile::remove(note);
    QFile::remove(errors);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QTSERVICE_RUN"), QStringLiteral("1"));
    environment.insert(QString::fromLatin1(START_NOTE_VARIABLE), QString::fromLatin1(token));

    // startDetached() puts the copy into a session of its own (setsid).
    QProcess process;
    process.setProgram(programPath());
    process.setArguments(arguments);
    process.setWorkingDirectory(QStringLiteral("/"));
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(errors);
    qint64 pid = 0;
    if (!process.startDetached(&pid))
        return false;

    const QDeadlineTimer deadline(START_WAIT_MS);
    bool started = false;
    for (;;) {
        // Looked at before the copy's state: a copy that reported and ended in between has started.
        const bool ended = !processAlive(pid);
        started = QFileInfo::exists(note);
        if (started || ended || deadline.hasExpired())
            break;
        QThread::msleep(20);
    }
    QFile::remove(note);
    QFile said(errors);
    if (!started && said.open(QIODevice::ReadOnly)) {
        const QByteArray text = said.read(MAX_START_ERROR_BYTES);
        std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
        std::fflush(stderr);
    }
    QFile::remove(errors);
    return started;
}

QString ServiceBasePrivate::startNotePath(const QString &directory, const QByteArray &token) const
{
    return directory + QLatin1Char('/') + name + QStringLiteral(".started.") + QString::fromLatin1(token);
}

bool ServiceBasePrivate::listen()
{
    const QString directory = controlDirectory(true);
    if (directory.isEmpty())
        return false;
    m_lock = std::make_unique<QLockFile>(directory + QLatin1Char('/') + name + QStringLiteral(".lock"));
    // Never stale by age: only a lock whose process has gone is taken over.
    m_lock->setStaleLockTime(0);
    if (!m_lock->tryLock(0)) {
        m_lock.reset();
        return false;
    }
    const QString path = directory + QLatin1Char('/') + name + QStringLiteral(".sock");
    QLocalServer::removeServer(path);
    m_server = new QLocalServer;
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path)) {
        closeChannel();
        return false;
    }
    QObject::connect(m_server, &QLocalServer::newConnection, m_server, [this] { handleConnection(); });

    // Only a number: the note stays a file of this service's own directory.
    const QByteArray token = qgetenv(START_NOTE_VARIABLE);
    qunsetenv(START_NOTE_VARIABLE);
    bool number = false;
    token.toLongLong(&number);
    if (number) {
        QFile note(startNotePath(directory, token));
        note.open(QIODevice::WriteOnly);
        // The starter stops reading what the copy says once it has started.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDERR_FILENO);
            ::close(null);
        }
    }
    return true;
}

void ServiceBasePrivate::handleConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A client that never finishes its line would be kept forever.
        auto *requestTimer = new QTimer(socket);
        requestTimer->setSingleShot(true);
        QObject::connect(requestTimer, &QTimer::timeout, socket, [socket] { socket->abort(); });
        requestTimer->start(timing.requestTimeoutMs);
        QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, requestTimer] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > MAX_REQUEST_BYTES)
                    socket->abort();
                return;
            }
            // A whole request: a terminate request holds the connection until the run has ended.
            requestTimer->stop();
            const QByteArray request = socket->readLine(MAX_REQUEST_BYTES).trimmed();
            bool accepted = true;
            if (!peerMayAsk(int(socket->socketDescriptor()))) {
                accepted = false;
            } else if (request == "terminate") {
                socket->write("ok\n");
                socket->flush();
                QTimer::singleShot(0, m_server, [this] { q->terminate(); });
                return;
            } else if (request == "pause") {
                q->pause();
            } else if (request == "resume") {
                q->resume();
            } else if (request == "status") {
                const QByteArray report = q->statusReport();
                socket->write(report.isEmpty() ? QByteArray("error\n") : report + '\n');
                socket->flush();
                socket->disconnectFromServer();
                return;
            } else if (request.startsWith("command ")) {
                const int code = request.mid(8).toInt(&accepted);
                if (accepted)
                    q->processCommand(code);
            } else {
                accepted = request == "ping";
            }
            socket->write(accepted ? "ok\n" : "error\n");
            socket->flush();
            socket->disconnectFromServer();
        });
    }
}

void ServiceBasePrivate::closeChannel()
{
    delete m_server;
    m_server = nullptr;
    m_lock.reset();
}

void ServiceBasePrivate::watchSignals()
{
    if (m_signalNotifier || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalFds) != 0)
        return;
    m_signalNotifier = new QSocketNotifier(g_signalFds[0], QSocketNotifier::Read);
    QObject::connect(m_signalNotifier, &QSocketNotifier::activated, m_signalNotifier, [this] {
        char bytes[16];
        while (::read(g_signalFds[0], bytes, sizeof bytes) > 0) {
        }
        q->terminate();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &g_previousTerm);
    ::sigaction(SIGINT, &action, &g_previousInt);
}

void ServiceBasePrivate::unwatchSignals()
{
    if (!m_signalNotifier)
        return;
    ::sigaction(SIGTERM, &g_previousTerm, nullptr);
    ::sigaction(SIGINT, &g_previousInt, nullptr);
    delete m_signalNotifier;
    m_signalNotifier = nullptr;
    ::close(g_signalFds[0]);
    ::close(g_signalFds[1]);
    g_signalFds[0] = g_signalFds[1] = -1;
}
