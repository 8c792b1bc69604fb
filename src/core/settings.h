// settings.xml: where it is looked for, how it is read, and the records it yields.
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

class QIODevice;
class QXmlStreamReader;

// A proxy that the OFD connections go through. Only a complete one (a type,
// a host and a port) is used; anything less means direct connections.
struct ProxySettings
{
    enum class Type { None, Http, Socks5 };
    Type type = Type::None;
    QString host;
    uint16_t port = 0;
    QString user;
    QString password;

    bool isComplete() const { return type != Type::None && !host.isEmpty() && port != 0; }
    // "http proxy host:port" (or "socks5 ..."), "direct" when incomplete;
    // never the password, so it may be logged and shown.
    QString describe() const;
};

// One register attached by USB (or by a COM port in the Windows build).
struct PobSettings
{
    QString id;
    QString port;
    bool hotplugged = false;
    // The device's own <proxy>, replacing the global one for this register.
    // (An explicit initializer keeps brace-initialised records free of
    // missing-initializer warnings.)
    std::optional<ProxySettings> proxy = std::nullopt;
};

// Protocol of a Sarn device whose file names none (or a number other than 2
// or 3): version 3, the registers' current serial protocol.
constexpr uint8_t DEFAULT_SARN_PROTOCOL = 3;

// One register on RS-232 behind the serial proxy.
struct SarnSettings
{
    QString id;
    QString appPortName;
    int32_t appBaudRate = 115200;
    QString devPortName;
    int32_t devBaudRate = 115200;
    uint8_t protocol = DEFAULT_SARN_PROTOCOL;
    std::optional<ProxySettings> proxy = std::nullopt;
};

// What a check of the file needs beyond the values: where each value was
// read and what was not read as written. The service passes none: it reads
// tolerantly and reports nothing.
struct SettingsDiagnostics
{
    struct Warning
    {
        qint64 line = 0;
        QString text;
    };
    // The line of the element each value was read from; a key that is
    // missing means the value is the default.
    using Origins = QMap<QString, qint64>;

    // The first MAX_WARNINGS warnings; any further ones are only counted in
    // moreWarnings (a file of a million unknown elements is no reason to
    // hold a million texts).
    static constexpr int MAX_WARNINGS = 1000;
    QList<Warning> warnings;
    qint64 moreWarnings = 0;
    void warn(qint64 line, const QString &text);
    Origins global;              // "hotplug", "logs", "metrics", "metricsListen"
    QList<Origins> pobDevices;   // "device", "id", "port"
    QList<Origins> sarnDevices;  // "device", "id", "protocol", "appPort", "appBaudRate", "devPort", "devBaudRate"
    bool xmlError = false;
};

struct Settings
{
    QList<PobSettings> pobDevices;
    QList<SarnSettings> sarnDevices;
    QString logsDir;
    bool hotplug = false;
    // <metrics> asks for the Prometheus endpoint; metricsListen is its
    // <listen> text as written (empty: the loopback default).
    bool metrics = false;
    QString metricsListen;

    ProxySettings proxy;

    // The proxy that a register's OFD connections use: its own, else the global one.
    ProxySettings proxyFor(const std::optional<ProxySettings> &own) const { return own ? *own : proxy; }

    // Reads settingsFile(). A file that is not there gives the defaults.
    // One that is there but cannot be read (see readFile) gives the defaults
    // too, with the reason in *error. Otherwise reading is tolerant: whatever
    // could be read is used, everything else keeps its default. logsDir is
    // never empty afterwards.
    static Settings loadSettings(QString *error = nullptr);

    // The largest settings file that is read: thousands of devices take far less.
    static constexpr qint64 MAX_FILE_BYTES = 1024 * 1024;
    enum class FileStatus { Read, Missing, Unreadable };
    // Reads the whole file at path into *content. Unreadable, with the reason
    // in *error: it cannot be opened or read, is no regular file (a directory;
    // a FIFO or device, which could block a reader or never end), or is
    // larger than MAX_FILE_BYTES.
    static FileStatus readFile(const QString &path, QByteArray *content, QString *error);

    // Reads the element tree from a stream; stops quietly at the first XML
    // error, keeping what was read before it. logsDir stays as the file gives it.
    // With diagnostics, also records where values came from and warns about
    // what is not read as written.
    static Settings parse(QIODevice &device, SettingsDiagnostics *diagnostics = nullptr);

private:
    static PobSettings parsePobDevice(QXmlStreamReader &xml, SettingsDiagnostics *diagnostics);
    static SarnSettings parseSarnDevice(QXmlStreamReader &xml, SettingsDiagnostics *diagnostics);
    struct PortSettings
    {
        QString name;
        int32_t baudRate = 115200;
        qint64 nameLine = 0;      // where each was read; 0: not in the file
        qint64 baudRateLine = 0;
    };
    static PortSettings parsePort(QXmlStreamReader &xml, const QString &endTag, SettingsDiagnostics *diagnostics);
    static QString parseLog(QXmlStreamReader &xml, SettingsDiagnostics *diagnostics);
    static QString parseMetrics(QXmlStreamReader &xml, SettingsDiagnostics *diagnostics);
    static ProxySettings parseProxy(QXmlStreamReader &xml, SettingsDiagnostics *diagnostics);
};

// Where the settings and log searches look: the executable's directory, the
// user's home, and the root under which the system directories lie ("/"; the
// Windows build's common application data folder). Tests point them into a
// directory of their own.
struct SearchRoots
{
    QString appDir;
    QString homeDir;
    QString systemRoot;
};
// The real roots. POBRID_SYSTEM_ROOT, when set, stands in for "/" (test copies of the service).
SearchRoots searchRoots();

// Full path of the settings file, computed on the first call and fixed afterwards.
QString settingsFile();
// The settings file under the given roots: beside the executable when a
// local-config marker is there, else in the first existing directory of the
// home's ".korvel/Pob" and "/etc/KORVEL/Pob"; "/settings.xml" when none qualifies.
QString settingsFileFor(const SearchRoots &roots);

// The default log directory; creates it when needed.
QString defaultLogPath();
// Under the given roots: the first of "/var/log/Pob" and the home's
// ".korvel/Pob/logs" that exists (or can be created) and is writable, else
// the executable's directory + "/logs", unchecked.
QString defaultLogPathFor(const SearchRoots &roots);
