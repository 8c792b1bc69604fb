// The service framework: command line, foreground and background runs, control requests, installation.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class ServiceBasePrivate;

// Runs one service as the first command-line argument asks: installs or
// removes its system registration, reports its status, runs it in the
// foreground, starts it in the background (a detached copy of the program
// with a control channel) or sends a control request to that copy.
class ServiceBase
{
public:
    enum StartupType { AutoStartup, ManualStartup };

    // What one command line asks for.
    enum Mode {
        Install, Uninstall, Version, Exec, Terminate, Pause, Resume, Command, Help,
        Start,          // start in the background
        Run,            // the background copy: run with the control channel
        BadCommandCode  // "-c" without a number
    };
    struct Request
    {
        Mode mode = Start;
        int command = 0;     // Command
        QString account;     // Install
        QString password;    // Install
    };

    // How long the background copy's control channel waits; production values by default.
    struct Timing
    {
        // A control connection that has not sent a whole request line by then is closed.
        int requestTimeoutMs = 5000;
    };

    ServiceBase(int argc, char **argv, const QString &name);
    virtual ~ServiceBase();

    // The dispatch of the command line; returns the process exit code.
    int exec();

    QString serviceName() const;
    void setStartupType(StartupType type);
    StartupType startupType() const;
    void setTiming(const Timing &timing);

    // arguments: those after the program name. Only the first one selects the
    // mode; backgroundCopy tells whether this process is the background copy.
    static Request parseArguments(const QStringList &arguments, bool backgroundCopy);
    // True when "-e" or "-exec" (exactly, in any position) is among arguments.
    static bool consoleModeRequested(const QStringList &arguments);
    static QByteArray helpText(const QByteArray &program);

    enum QueryResult { Answered, NotRunning, QueryFailed };
    // Sends one request line to the running instance of the named service
    // and collects its whole reply; with QueryFailed, *error says why.
    static QueryResult query(const QString &name, const QByteArray &request, QByteArray *reply, QString *error);

    // Where the control socket of this user's running instance is, for the
    // service and every client alike: POBRID_CONTROL_DIR when set; else
    // /run/pobrid (the unit's RuntimeDirectory=) when it exists and the
    // caller is root or the directory's owner, the service's account; else
    // /run/pobrid for root, $XDG_RUNTIME_DIR/pobrid, or /tmp/pobrid-<uid>.
    // systemDirectoryOwner: the owner of /run/pobrid, none when it is missing.
    static QString chooseControlDirectory(const QString &configured, uint euid, std::optional<uint> systemDirectoryOwner,
                                          const QString &runtimeDirectory);

protected:
    // Before a run, foreground or background: makes sure no other instance
    // runs on what this one would use (false, said on stderr, ends the run).
    // Whatever it takes is held until the process ends.
    virtual bool claimInstance();
    virtual void start() = 0;
    virtual void stop();
    virtual void pause();
    virtual void resume();
    virtual void processCommand(int code);
    virtual void createApplication(int &argc, char **argv) = 0;
    virtual int executeApplication() = 0;
    // The answer to a "status" request (one line); empty: none to give.
    virtual QByteArray statusReport();

private:
    friend class ServiceBasePrivate;
    int run(bool withControlChannel);
    // A terminate request or SIGTERM/SIGINT: stop the service, end the event loop.
    void terminate();

    std::unique_ptr<ServiceBasePrivate> d;
};
