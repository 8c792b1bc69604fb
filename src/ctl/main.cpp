// pobridctl: asks the running pobrid for its status, or checks a settings file.
#include "servicebase.h"
#include "settingscheck.h"
#include "statuscheck.h"
#include "statustext.h"
#include "utils.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

namespace {

// The service's name: it names the control socket.
const QString SERVICE_NAME = QStringLiteral("Pob");

// The exit codes of the status and usage paths, as the usage text lists them; status --check and
// check return their own codes instead.
enum ExitCode { Ok = 0, Failed = 1, Usage = 2, NotRunning = 3 };

// Writes the text in the local 8-bit encoding and flushes at once, so that lines sent to stdout
// and stderr appear in the order they were printed.
void print(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

const char USAGE[] =
    "Usage: pobridctl status [--json]   the running pobrid's links and channels\n"
    "       pobridctl status --check    one line and exit code for Nagios, Icinga or Zabbix\n"
    "       pobridctl check [FILE]      what pobrid makes of a settings file\n"
    "Exit status: status: 0 running, 3 not running, 1 error; 2 bad usage;\n"
    "             status --check: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN;\n"
    "             check: 0 clean, 1 warnings, 2 file unreadable.\n";

enum class View { Text, Json, Check };

// Only a reply that parses as a JSON object counts as a status; a reply that trims to "error" is a
// refusal, and anything else is reported with the parser's reason. The Check view turns every
// outcome into one line and a monitoring code; the other views return NotRunning, Failed or Ok.
int status(View view)
{
    QByteArray reply;
    QString failure;
    const ServiceBase::QueryResult result = ServiceBase::query(SERVICE_NAME, "status", &reply, &failure);
    QJsonParseError error;
    // When the query was not answered the document stays empty, so isObject() is false below and
    // the parse error is never read.
    const QJsonDocument document = result == ServiceBase::Answered ? QJsonDocument::fromJson(reply, &error) : QJsonDocument();
    if (result == ServiceBase::Answered && !document.isObject())
        failure = reply.trimmed() == "error" ? QStringLiteral("pobrid refused the status request")
                                             : QStringLiteral("pobrid answered no status: %1").arg(error.errorString());
    // A monitor reads one line from stdout, so even a failure goes there, as UNKNOWN.
    if (view == View::Check) {
        const StatusCheck check = document.isObject() ? StatusCheck(document.object())
            : result == ServiceBase::NotRunning   ? StatusCheck::unknown(QStringLiteral("pobrid is not running"))
                                                  : StatusCheck::unknown(printable(failure));
        print(stdout, check.text());
        return check.code();
    }
    if (result == ServiceBase::NotRunning) {
        // With --json the message goes to stderr, so stdout holds nothing but JSON.
        print(view == View::Json ? stderr : stdout, QStringLiteral("pobrid is not running\n"));
        return NotRunning;
    }
    if (!document.isObject()) {
        // The failure may quote the service's reply, so it is escaped before it reaches the
        // terminal.
        print(stderr, printable(failure) + QLatin1Char('\n'));
        return Failed;
    }
    print(stdout, view == View::Json ? QString::fromUtf8(document.toJson(QJsonDocument::Indented)) : statusText(document.object()));
    return Ok;
}

// An empty argument means the settings file pobrid itself uses, printed as found; a given path is
// printed made absolute. The check's result becomes the exit code.
int check(const QString &given)
{
    const QString path = given.isEmpty() ? settingsFile() : given;
    print(stdout, given.isEmpty() ? QStringLiteral("settings file: %1 (the one pobrid uses)\n").arg(printable(path))
                                  : QStringLiteral("settings file: %1\n").arg(printable(QFileInfo(path).absoluteFilePath())));
    const SettingsCheck result(path);
    print(result.result() == SettingsCheck::Unreadable ? stderr : stdout, result.report());
    return result.result();
}

} // namespace

int main(int argc, char **argv)
{
    // The application's directory decides which settings file pobrid uses.
    QCoreApplication app(argc, argv);
    // Arguments without the program's name; value(0) is empty when none were given, which falls
    // through to the usage text and exit 2.
    const QStringList args = app.arguments().mid(1);
    const QString command = args.value(0);
    // Argument counts must match exactly: "status --json extra" or "status --other" ends in the
    // usage text.
    if (command == QLatin1String("status") && args.size() == 1)
        return status(View::Text);
    if (command == QLatin1String("status") && args.size() == 2 && args[1] == QLatin1String("--json"))
        return status(View::Json);
    if (command == QLatin1String("status") && args.size() == 2 && args[1] == QLatin1String("--check"))
        return status(View::Check);
    // "check" takes no file or one; "check a b" is bad usage.
    if (command == QLatin1String("check") && args.size() <= 2)
        return check(args.value(1));
    // Help asked for goes to stdout with exit 0; anything else unrecognised prints the same text
    // to stderr with exit 2.
    if (command == QLatin1String("--help") || command == QLatin1String("-h")) {
        print(stdout, QString::fromLatin1(USAGE));
        return Ok;
    }
    print(stderr, QString::fromLatin1(USAGE));
    return Usage;
}
