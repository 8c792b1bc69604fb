// The service framework: command-line dispatch, help text, background lifecycle, signals and installation.
#include "servicebase.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

// Registering ServiceBase::Mode as a metatype lets it be a QTest data column and be read back with
// QFETCH in arguments().
Q_DECLARE_METATYPE(ServiceBase::Mode)

namespace {

// The test service's executable path, set at build time. The expected help and status texts embed
// this exact string, so it must match what the service prints as its own path.
const QString SERVICE = QStringLiteral(TESTSERVICE_PATH);

// Holds what one finished run of the test service left behind: its exit code and everything it
// wrote to stdout and stderr.
struct Result
{
    // The exit code read as a signed byte, or 999 when the run did not end within 30 s; 999 lies
    // outside the signed-byte range, so it never matches a real exit code.
    int code = 0;
    QByteArray out;
    QByteArray err;
};

// The test service in a directory of its own: its control directory, unit
// directory and notes file (one line per hook it reached).
class Harness
{
public:
    // Only the unit directory is made here. The control directory is left for the service to
    // create, so tests can check the owner and mode it chooses, or create it beforehand with a
    // mode it must refuse.
    Harness()
    {
        QDir(m_tmp.path()).mkdir(QStringLiteral("units"));
        m_env = QProcessEnvironment::systemEnvironment();
        // QTSERVICE_RUN is dropped so the test runner's own environment cannot carry it into a
        // run; the installed unit sets it itself, as installAndUninstall checks.
        m_env.remove(QStringLiteral("QTSERVICE_RUN"));
        m_env.insert(QStringLiteral("POBRID_CONTROL_DIR"), controlDir());
        m_env.insert(QStringLiteral("POBRID_SYSTEMD_UNIT_DIR"), unitDir());
        m_env.insert(QStringLiteral("POBRID_TESTSERVICE_NOTES"), m_tmp.filePath(QStringLiteral("notes")));
    }
    // Kills, with SIGKILL, each process that left a "start" note, except the foreground one, which
    // its QProcess owner ends. This relies on every start note carrying the pid of the process
    // that wrote it.
    ~Harness()
    {
        // A background copy that a failed test left behind: ours, found by its own note.
        for (qint64 pid : startedPids())
            if (pid != m_foregroundPid)
                ::kill(pid_t(pid), SIGKILL);
    }

    QString controlDir() const { return m_tmp.filePath(QStringLiteral("control")); }
    QString unitDir() const { return m_tmp.filePath(QStringLiteral("units")); }
    void setEnv(const QString &name, const QString &value) { m_env.insert(name, value); }

    // Blocks until the service exits or 30 s pass. On a timeout it kills and reaps the process so
    // no child outlives the call, then still collects whatever output was buffered.
    Result run(const QStringList &arguments) const
    {
        QProcess process;
        process.setProcessEnvironment(m_env);
        process.start(SERVICE, arguments);
        Result result;
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished();
            result.code = 999;
        } else {
            // The exit status is a byte, so a negative exit code wraps: exit(-4) is reported as
            // 252, and the qint8 cast turns 252 back into -4.
            result.code = qint8(process.exitCode());  // exit(-4) arrives as 252
        }
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }

    // Starts without waiting for the process to end; the caller owns the QProcess. The recorded
    // pid keeps the destructor from killing this process as if it were a leftover background copy.
    void startForeground(QProcess &process, const QStringList &arguments)
    {
        process.setProcessEnvironment(m_env);
        process.start(SERVICE, arguments);
        m_foregroundPid = process.processId();
    }

    // Returns an empty list while the notes file does not exist, that is, before any hook has run.
    // Empty pieces are skipped, so the trailing newline after the last note adds no entry.
    QStringList notes() const
    {
        QFile file(m_tmp.filePath(QStringLiteral("notes")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // Polls every 10 ms through QTest::qWait, which also keeps this thread's events flowing. It
    // only counts lines and ignores their content; it returns false once the deadline passes with
    // fewer than count notes.
    bool waitForNotes(int count, int timeoutMs = 10000) const
    {
        QDeadlineTimer deadline(timeoutMs);
        while (notes().size() < count) {
            if (deadline.hasExpired())
                return false;
            QTest::qWait(10);
        }
        return true;
    }
    // Collects the pid from each note of the form "start <pid>". mid(6) drops the six characters
    // of "start ", and a pid that cannot be parsed becomes 0.
    QList<qint64> startedPids() const
    {
        QList<qint64> pids;
        for (const QString &line : notes())
            if (line.startsWith(QLatin1String("start ")))
                pids << line.mid(6).toLongLong();
        return pids;
    }

private:
    QTemporaryDir m_tmp;
    QProcessEnvironment m_env;
    qint64 m_foregroundPid = 0;
};

// Builds the exact text printed for -v. For example, status(false, true) ends with "is not
// installed and running" followed by a blank line.
QByteArray status(bool installed, bool running)
{
    return "The service\n\tpobrid-test\n\t" + SERVICE.toLocal8Bit() + "\n\nis " + (installed ? "installed" : "not installed")
        + " and " + (running ? "running" : "not running") + "\n\n";
}

// Signal 0 delivers nothing; kill only reports whether a process with that pid exists and may be
// signalled by us.
bool alive(qint64 pid)
{
    return ::kill(pid_t(pid), 0) == 0;
}

} // namespace

// Each private slot is one test. A slot named with _data fills the table of rows that its partner
// runs once per row.
class TestServiceBase : public QObject
{
    Q_OBJECT

private slots:
    void arguments_data();
    void arguments();
    void consoleFlag_data();
    void consoleFlag();
    void helpText();
    void backgroundLifecycle();
    void backgroundStartOfAServiceThatEndsAtOnce();
    void stalledControlClientIsDropped_data();
    void stalledControlClientIsDropped();
    void signalEndsForegroundRun_data();
    void signalEndsForegroundRun();
    void controlWithoutInstance_data();
    void controlWithoutInstance();
    void unsafeControlDirectoryRefused();
    void controlDirectoryChoice_data();
    void controlDirectoryChoice();
    void installAndUninstall();
};

// The copy column parses the arguments as the background copy would; it only changes the empty
// case, from Start to Run. Non-options, unknown options and upper-case options all fall back to
// Start with no command and no account.
void TestServiceBase::arguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("copy");
    QTest::addColumn<ServiceBase::Mode>("mode");
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("account");
    using S = ServiceBase;
    QTest::newRow("none: start") << QStringList() << false << S::Start << 0 << "";
    QTest::newRow("none in the copy: run") << QStringList() << true << S::Run << 0 << "";
    QTest::newRow("not an option: start") << QStringList{"settings", "-e"} << false << S::Start << 0 << "";
    QTest::newRow("unknown option: start") << QStringList{"-x"} << false << S::Start << 0 << "";
    QTest::newRow("upper case: start") << QStringList{"-E"} << false << S::Start << 0 << "";
    // The first word after -i becomes the account. The password is accepted but is not part of the
    // compared request fields.
    QTest::newRow("-i with account") << QStringList{"-i", "svc", "secret"} << false << S::Install << 0 << "svc";
    QTest::newRow("-install") << QStringList{"-install"} << false << S::Install << 0 << "";
    QTest::newRow("-u") << QStringList{"-u"} << false << S::Uninstall << 0 << "";
    QTest::newRow("-uninstall") << QStringList{"-uninstall"} << false << S::Uninstall << 0 << "";
    QTest::newRow("-v in the copy") << QStringList{"-v"} << true << S::Version << 0 << "";
    QTest::newRow("-version") << QStringList{"-version"} << false << S::Version << 0 << "";
    QTest::newRow("-e") << QStringList{"-e"} << false << S::Exec << 0 << "";
    QTest::newRow("-exec") << QStringList{"-exec"} << false << S::Exec << 0 << "";
    QTest::newRow("-t") << QStringList{"-t"} << false << S::Terminate << 0 << "";
    QTest::newRow("-terminate") << QStringList{"-terminate"} << false << S::Terminate << 0 << "";
    QTest::newRow("-p") << QStringList{"-pause"} << false << S::Pause << 0 << "";
    QTest::newRow("-r") << QStringList{"-r"} << false << S::Resume << 0 << "";
    QTest::newRow("-c 7") << QStringList{"-c", "7"} << false << S::Command << 7 << "";
    QTest::newRow("-command 12") << QStringList{"-command", "12"} << false << S::Command << 12 << "";
    // -c needs a numeric next argument. A missing or non-numeric one gives BadCommandCode, and
    // command stays 0.
    QTest::newRow("-c without number") << QStringList{"-c"} << false << S::BadCommandCode << 0 << "";
    QTest::newRow("-c with text") << QStringList{"-c", "x"} << false << S::BadCommandCode << 0 << "";
    QTest::newRow("-h") << QStringList{"-h"} << false << S::Help << 0 << "";
    QTest::newRow("-help") << QStringList{"-help"} << false << S::Help << 0 << "";
}

// Calls the parser directly, with no process started, and compares all three request fields.
void TestServiceBase::arguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, copy);
    QFETCH(ServiceBase::Mode, mode);
    QFETCH(int, command);
    QFETCH(QString, account);
    const ServiceBase::Request request = ServiceBase::parseArguments(arguments, copy);
    QCOMPARE(request.mode, mode);
    QCOMPARE(request.command, command);
    QCOMPARE(request.account, account);
}

// Only an exact, case-sensitive "-e" or "-exec" counts, wherever it stands in the list; prefixes,
// suffixes, upper case and a double dash do not.
void TestServiceBase::consoleFlag_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("console");
    QTest::newRow("-e first") << QStringList{"-e"} << true;
    QTest::newRow("-exec later") << QStringList{"settings", "-exec"} << true;
    QTest::newRow("-e after others") << QStringList{"a", "b", "-e"} << true;
    QTest::newRow("none") << QStringList() << false;
    QTest::newRow("prefix only") << QStringList{"-exe"} << false;
    QTest::newRow("longer") << QStringList{"-e1"} << false;
    QTest::newRow("upper case") << QStringList{"-E", "-EXEC"} << false;
    QTest::newRow("double dash") << QStringList{"--exec"} << false;
}

void TestServiceBase::consoleFlag()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, console);
    QCOMPARE(ServiceBase::consoleModeRequested(arguments), console);
}

// Help goes to stdout with exit code 0, and no notes means that no service hook ran along the way.
void TestServiceBase::helpText()
{
    Harness harness;
    const Result result = harness.run({QStringLiteral("-h")});
    QCOMPARE(result.code, 0);
    QCOMPARE(result.out, "\n" + SERVICE.toLocal8Bit() + " -[i|u|e|s|v|h]\n"
             "\t-i(nstall) [account] [password]\t: Install the service, optionally using given account and password\n"
             "\t-u(ninstall)\t: Uninstall the service.\n"
             "\t-e(xec)\t\t: Run as a regular application. Useful for debugging.\n"
             "\t-t(erminate)\t: Stop the service.\n"
             "\t-c(ommand) num\t: Send command code num to the service.\n"
             "\t-v(ersion)\t: Print version and status information.\n"
             "\t-h(elp)   \t: Show this help\n"
             "\tNo arguments\t: Start the service.\n");
    QVERIFY(harness.notes().isEmpty());
}

// Starting with no arguments launches a background copy and returns 0.
void TestServiceBase::backgroundLifecycle()
{
    Harness harness;
    QCOMPARE(harness.run({}).code, 0);
    // The starter returns only once the copy answers.
    QCOMPARE(harness.run({QStringLiteral("-v")}).out, status(false, true));
    // The first note is the background copy's start, and it carries the pid used for every later
    // alive() check.
    QVERIFY(harness.waitForNotes(1));
    const QList<qint64> pids = harness.startedPids();
    QCOMPARE(pids.size(), 1);

    // The control directory must belong to the effective user and allow access to that user alone.
    // Masking with 0777 keeps only the permission bits of st_mode.
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(harness.controlDir()).constData(), &info), 0);
    QCOMPARE(info.st_uid, ::geteuid());
    QCOMPARE(info.st_mode & 0777, mode_t(0700));

    // A second start while the copy runs is refused with -4.
    const Result second = harness.run({});
    QCOMPARE(second.code, -4);
    QCOMPARE(second.out, QByteArray("The service pobrid-test could not start\n"));

    // A foreground run is allowed beside the background one.
    QProcess foreground;
    // Note 2 is the foreground run's start, and note 3 the stop caused by terminate(), which sends
    // SIGTERM.
    harness.startForeground(foreground, {QStringLiteral("-e")});
    QVERIFY(harness.waitForNotes(2));
    foreground.terminate();
    QVERIFY(foreground.waitForFinished(10000));
    QVERIFY(harness.waitForNotes(3));

    // Pause, resume and command 7 go to the background copy over its control socket, and it must
    // still be alive afterwards.
    QCOMPARE(harness.run({QStringLiteral("-p")}).code, 0);
    QCOMPARE(harness.run({QStringLiteral("-r")}).code, 0);
    QCOMPARE(harness.run({QStringLiteral("-c"), QStringLiteral("7")}).code, 0);
    QCOMPARE(harness.run({QStringLiteral("-v")}).out, status(false, true));
    QVERIFY(alive(pids.first()));

    // After -t, -v at once reports "not running", but the process itself may take up to 10 s to
    // disappear, hence the retrying check.
    QCOMPARE(harness.run({QStringLiteral("-t")}).code, 0);
    QCOMPARE(harness.run({QStringLiteral("-v")}).out, status(false, false));
    QTRY_VERIFY_WITH_TIMEOUT(!alive(pids.first()), 10000);
    const QStringList notes = harness.notes();
    // The first three notes are the two starts and the foreground stop, so the background copy's
    // hooks follow from index 3 in the order the commands were sent.
    QCOMPARE(notes.mid(3), QStringList({"pause", "resume", "command 7", "stop"}));
}

// The copy starts, finds nothing to do and ends normally before the starter
// could ask it anything: that is a start, not a failure.
void TestServiceBase::backgroundStartOfAServiceThatEndsAtOnce()
{
    Harness harness;
    // With this variable set, the test service quits right after starting, as the comment above
    // the test describes.
    harness.setEnv(QStringLiteral("POBRID_TESTSERVICE_QUIT"), QStringLiteral("1"));
    // Each round must exit 0, print nothing and add exactly one start note, so a quick, normal end
    // of the copy is never taken for a failed start.
    for (int round = 1; round <= 3; ++round) {
        const Result result = harness.run({});
        QCOMPARE(result.code, 0);
        QCOMPARE(result.out, QByteArray());
        QCOMPARE(harness.startedPids().size(), round);
    }
    // Retried because the last copy may still be shutting down. The next check requires that no
    // "*.started.*" file is left in the control directory.
    QTRY_COMPARE(harness.run({QStringLiteral("-v")}).out, status(false, false));
    QCOMPARE(QDir(harness.controlDir()).entryList({QStringLiteral("*.started.*")}), QStringList());
}

// Three stalls: no bytes at all, part of a request, and a 300-byte line with no end.
void TestServiceBase::stalledControlClientIsDropped_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("silent") << QByteArray();
    QTest::newRow("half a request") << QByteArray("pin");
    QTest::newRow("overlong line") << QByteArray(300, 'x');
}

// The test service closes a control connection without a whole request after 500 ms.
void TestServiceBase::stalledControlClientIsDropped()
{
    QFETCH(QByteArray, sent);
    Harness harness;
    QCOMPARE(harness.run({}).code, 0);
    QLocalSocket client;
    // Connects straight to the service's socket inside the control directory, without going
    // through the service's own client code.
    client.connectToServer(harness.controlDir() + QStringLiteral("/pobrid-test.sock"));
    QVERIFY(client.waitForConnected(5000));
    client.write(sent);
    // Writing nothing can leave waitForBytesWritten returning false, so the silent row is excused
    // from this check.
    QVERIFY(client.waitForBytesWritten(5000) || sent.isEmpty());
    // The service, not the client, must close the connection; the 10 s timeout allows for its 500
    // ms limit.
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QLocalSocket::UnconnectedState, 10000);
    // The service itself goes on answering.
    QCOMPARE(harness.run({QStringLiteral("-v")}).out, status(false, true));
    // Stopping the copy here leaves nothing for the Harness destructor to kill.
    QCOMPARE(harness.run({QStringLiteral("-t")}).code, 0);
}

void TestServiceBase::signalEndsForegroundRun_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

// The run must end with a normal exit and code 0, not by the signal itself, and the only note
// after its start must be "stop".
void TestServiceBase::signalEndsForegroundRun()
{
    QFETCH(int, signalNumber);
    Harness harness;
    QProcess process;
    harness.startForeground(process, {QStringLiteral("-e")});
    QVERIFY(harness.waitForNotes(1));
    QVERIFY(::kill(pid_t(process.processId()), signalNumber) == 0);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(harness.notes().mid(1), QStringList{"stop"});
}

// With no copy running, each control option fails with -1 and a message on stderr. A -c without a
// number fails the same way, with its own message.
void TestServiceBase::controlWithoutInstance_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("error");
    QTest::newRow("-t") << QStringList{"-t"} << QByteArray("The service could not be stopped.\n");
    QTest::newRow("-p") << QStringList{"-p"} << QByteArray("The service pobrid-test is not running\n");
    QTest::newRow("-c 3") << QStringList{"-c", "3"} << QByteArray("The service pobrid-test is not running\n");
    QTest::newRow("-c without number") << QStringList{"-c"} << QByteArray("The command option needs a command code number: -c num\n");
}

void TestServiceBase::controlWithoutInstance()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, error);
    Harness harness;
    const Result result = harness.run(arguments);
    QCOMPARE(result.code, -1);
    QCOMPARE(result.err, error);
    // No notes means that no service hook ran for any of these rows.
    QVERIFY(harness.notes().isEmpty());
}

void TestServiceBase::unsafeControlDirectoryRefused()
{
    Harness harness;
    // The directory is created up front and then made readable by others (0755). The service must
    // refuse it, start nothing and leave no note.
    QVERIFY(QDir().mkpath(harness.controlDir()));
    QVERIFY(::chmod(QFile::encodeName(harness.controlDir()).constData(), 0755) == 0);
    const Result result = harness.run({});
    QCOMPARE(result.code, -4);
    QCOMPARE(result.out, QByteArray("The service pobrid-test could not start\n"));
    QVERIFY(harness.notes().isEmpty());
}

// The packaged service's directory is found by root and its account, whatever their environment.
void TestServiceBase::controlDirectoryChoice_data()
{
    QTest::addColumn<QString>("configured");
    QTest::addColumn<uint>("euid");
    // The owner is given as an int only so that -1 can stand for the missing directory;
    // controlDirectoryChoice turns -1 into std::nullopt.
    QTest::addColumn<int>("systemOwner");  // -1: /run/pobrid is missing
    QTest::addColumn<QString>("runtime");
    QTest::addColumn<QString>("chosen");
    // A configured directory is used as given, even for root.
    QTest::newRow("variable wins") << "/srv/ctl" << 0u << 0 << "" << "/srv/ctl";
    // Root goes to /run/pobrid even when it has a runtime directory of its own.
    QTest::newRow("root, package's service") << "" << 0u << 105 << "/run/user/0" << "/run/pobrid";
    QTest::newRow("service's account with a runtime dir") << "" << 105u << 105 << "/run/user/105" << "/run/pobrid";
    // Only root or the directory's owner gets /run/pobrid; any other user gets "pobrid" inside
    // their runtime directory.
    QTest::newRow("another user keeps to their own") << "" << 1000u << 105 << "/run/user/1000" << "/run/user/1000/pobrid";
    // Root is sent to /run/pobrid even when that directory is missing.
    QTest::newRow("root, no service dir") << "" << 0u << -1 << "/run/user/0" << "/run/pobrid";
    // Without a runtime directory, a user falls back to /tmp with their euid appended, here 1000.
    QTest::newRow("user, no runtime dir") << "" << 1000u << -1 << "" << "/tmp/pobrid-1000";
}

// Calls the pure selection function, so neither real uids nor the real /run are involved.
void TestServiceBase::controlDirectoryChoice()
{
    QFETCH(QString, configured);
    QFETCH(uint, euid);
    QFETCH(int, systemOwner);
    QFETCH(QString, runtime);
    QFETCH(QString, chosen);
    const std::optional<uint> owner = systemOwner < 0 ? std::nullopt : std::optional<uint>(uint(systemOwner));
    QCOMPARE(ServiceBase::chooseControlDirectory(configured, euid, owner, runtime), chosen);
}

void TestServiceBase::installAndUninstall()
{
    Harness harness;
    const QString unit = harness.unitDir() + QStringLiteral("/pobrid-test.service");
    // The expected program path is the canonical one, because the install message and ExecStart
    // both use it.
    const QByteArray program = QFileInfo(SERVICE).canonicalFilePath().toLocal8Bit();

    // Installs with an account and a password. The unit must name the account but never contain
    // the password.
    Result result = harness.run({QStringLiteral("-i"), QStringLiteral("svc"), QStringLiteral("secret")});
    QCOMPARE(result.code, 0);
    QCOMPARE(result.out, "The service pobrid-test has been installed under: " + program + "\n");
    QFile file(unit);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    file.close();
    // Each directive must appear as a whole line of the unit, not just as a substring.
    for (const char *line : {"Type=simple", "Environment=QTSERVICE_RUN=1", "Restart=on-failure", "User=svc",
                             "SupplementaryGroups=dialout", "WantedBy=multi-user.target", "WorkingDirectory=/",
                             "RuntimeDirectory=pobrid",
                             "LogsDirectory=Pob", "ProtectSystem=strict", "NoNewPrivileges=yes"})
        QVERIFY2(content.split('\n').contains(line), line);
    QVERIFY2(content.contains("\nExecStart=\"" + program + "\"\n"), content.constData());
    QVERIFY(!content.contains("secret"));
    // No @POBRID_ placeholder may be left unreplaced in the written unit.
    QVERIFY2(!content.contains("@POBRID_"), content.constData());

    // A second install succeeds with exit 0 but only reports that the unit exists; -v then reads
    // "installed" and "not running".
    result = harness.run({QStringLiteral("-i")});
    QCOMPARE(result.code, 0);
    QCOMPARE(result.out, QByteArray("The service pobrid-test is already installed\n"));
    QCOMPARE(harness.run({QStringLiteral("-v")}).out, status(true, false));

    result = harness.run({QStringLiteral("-u")});
    QCOMPARE(result.code, 0);
    QCOMPARE(result.out, QByteArray("The service pobrid-test has been uninstalled.\n"));
    QVERIFY(!QFile::exists(unit));
    // Uninstalling when no unit exists still exits 0, with its own message.
    result = harness.run({QStringLiteral("-u")});
    QCOMPARE(result.code, 0);
    QCOMPARE(result.out, QByteArray("The service pobrid-test is not installed\n"));

    // Without an account the unit runs the service as root: no user, no extra group.
    QCOMPARE(harness.run({QStringLiteral("-i")}).code, 0);
    // The same QFile object is reopened on the unit path to read the freshly written, account-free
    // unit.
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray rootUnit = file.readAll();
    file.close();
    QVERIFY2(!rootUnit.contains("User=") && !rootUnit.contains("SupplementaryGroups=") && !rootUnit.contains("@POBRID_"),
             rootUnit.constData());
    QCOMPARE(harness.run({QStringLiteral("-u")}).code, 0);

    // An account that would smuggle a directive into the unit, and a unit directory that cannot exist.
    result = harness.run({QStringLiteral("-i"), QStringLiteral("svc\nExecStartPre=/bin/evil")});
    // An account containing a newline is rejected with -1, and no unit file is left behind.
    QCOMPARE(result.code, -1);
    QCOMPARE(result.out, QByteArray("The service pobrid-test could not be installed\n"));
    QVERIFY(!QFile::exists(unit));
    // The unit directory now points under a file that does not exist, so writing the unit fails
    // and install returns -1.
    harness.setEnv(QStringLiteral("POBRID_SYSTEMD_UNIT_DIR"), unit + QStringLiteral("/missing"));
    result = harness.run({QStringLiteral("-i")});
    QCOMPARE(result.code, -1);
    QCOMPARE(result.out, QByteArray("The service pobrid-test could not be installed\n"));
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestServiceBase)
#include "tst_servicebase.moc"
