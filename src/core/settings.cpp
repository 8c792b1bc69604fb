// settings.xml: where it is looked for, how it is read, and the records it yields.
#include "settings.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>
#include <limits>

#ifdef Q_OS_WIN
#include <shlobj.h>
#endif

namespace {

// Locates the settings file, reads it under size and file-type checks, and turns its XML into
// Settings records with one streaming reader. parse() walks every start element and hands the
// known ones to the parse* helpers; each helper consumes tokens through readElement up to its own
// end tag, so the outer loop resumes after the element it handed off. Notes wraps the optional
// diagnostics so helpers can warn and record origins without testing for null. SETTINGS_FILE
// caches the path settingsFile() computes on its first call.
QString SETTINGS_FILE;

const QString SETTINGS_NAME = QStringLiteral("settings.xml");

// Reads the one token after a text element's start tag; an empty element gives "".
QString readText(QXmlStreamReader &xml)
{
    // For <id>abc</id> the next token is the text abc; for <id/> or <id></id> it is the end tag,
    // giving an empty string. The child's end tag is then passed over by the enclosing readElement
    // loop, since its name differs from that loop's end tag.
    xml.readNext();
    return xml.isCharacters() ? xml.text().toString() : QString();
}

// Reads the tokens of one element up to its end tag (or the end of the
// document, or an error), handing every child start element to onChild.
template <typename OnChild>
void readElement(QXmlStreamReader &xml, const QString &endTag, OnChild onChild)
{
    // Only start elements reach onChild. A child that onChild does not consume leaves its own
    // children to this loop, so they arrive as children too: in <device><x><id>7</id></x></device>
    // the <id> is still read.
    while (!xml.atEnd() && !xml.hasError()) {
        xml.readNext();
        if (xml.isEndElement() && xml.name() == endTag)
            return;
        if (xml.isStartElement())
            onChild(xml.name().toString());
    }
}

// Every number of the file: an unsigned decimal that fits a signed 32-bit
// field. A larger one is as unreadable as a word (a baud rate of 2^31 would
// otherwise reach the serial port as a negative number).
bool readNumber(const QString &text, int32_t &value)
{
    bool ok = false;
    // On failure value is left untouched, so the caller's earlier value or default survives.
    // Example: 2147483648 parses as unsigned but exceeds the int32 maximum and is refused.
    const uint v = text.toUInt(&ok, 10);
    if (!ok || v > uint(std::numeric_limits<int32_t>::max()))
        return false;
    value = int32_t(v);
    return true;
}

// The diagnostics of one reading, when the caller asked for them; every call
// does nothing otherwise.
class Notes
{
public:
    Notes(QXmlStreamReader &xml, SettingsDiagnostics *diagnostics)
        : m_xml(xml)
        , m_diagnostics(diagnostics)
    {
    }

    // Line of the token the reader stands on (a start tag, or the text just read).
    qint64 line() const { return m_xml.lineNumber(); }

    void warn(qint64 line, const QString &text) const
    {
        if (m_diagnostics)
            m_diagnostics->warn(line, text);
    }

    // A value read at line; a second one for the same key replaces the first.
    void took(SettingsDiagnostics::Origins &origins, const QString &key, const QString &element, qint64 line) const
    {
        if (!m_diagnostics)
            return;
        if (origins.contains(key))
            warn(line, QStringLiteral("<%1> given again; this one replaces line %2").arg(element).arg(origins.value(key)));
        origins.insert(key, line);
    }

    void ignored(qint64 line, const QString &element, const QString &where) const
    {
        warn(line, QStringLiteral("<%1> is not read %2").arg(element, where));
    }

private:
    QXmlStreamReader &m_xml;
    SettingsDiagnostics *m_diagnostics;
};

#ifdef Q_OS_WIN
QString commonAppData()
{
    wchar_t path[MAX_PATH];
    if (SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path) != S_OK)
        return QString();
    return QString::fromWCharArray(path);
}
#endif

} // namespace

// Example: with 1005 warnings the first 1000 are kept in order and moreWarnings ends at 5.
void SettingsDiagnostics::warn(qint64 line, const QString &text)
{
    if (warnings.size() < MAX_WARNINGS)
        warnings.append({line, text});
    else
        ++moreWarnings;
}

Settings Settings::loadSettings(QString *error)
{
    Settings settings;
    QByteArray content;
    QString reason;
    // No diagnostics are passed, so parsing reports nothing; only an unreadable file surfaces,
    // through *error.
    switch (readFile(settingsFile(), &content, &reason)) {
    case FileStatus::Read: {
        QBuffer buffer(&content);
        buffer.open(QIODevice::ReadOnly);
        settings = parse(buffer);
        break;
    }
    // Unreadable and missing files both leave the defaults; only the unreadable one gives a
    // reason, and only when the caller asked for it.
    case FileStatus::Unreadable:
        if (error)
            *error = reason;
        break;
    case FileStatus::Missing:
        break;
    }
    // Filled after parsing, so an absent or empty <logs><dir> also ends with the default
    // directory.
    if (settings.logsDir.isEmpty())
        settings.logsDir = defaultLogPath();
    return settings;
}

Settings::FileStatus Settings::readFile(const QString &path, QByteArray *content, QString *error)
{
    const QFileInfo info(path);
    // exists() follows symbolic links, so a link whose target is gone reports false; isSymLink
    // still sees the link itself, which tells a dangling link from a missing file.
    if (!info.exists()) {
        if (!info.isSymLink())
            return FileStatus::Missing;
        *error = QStringLiteral("it is a symbolic link to nothing");
        return FileStatus::Unreadable;
    }
    // Checked before opening: opening a FIFO waits for a writer.
    if (info.isDir()) {
        *error = QStringLiteral("it is a directory");
        return FileStatus::Unreadable;
    }
    if (!info.isFile()) {
        *error = QStringLiteral("it is not a regular file");
        return FileStatus::Unreadable;
    }
    const QString tooLarge = QStringLiteral("it is larger than %1 bytes").arg(MAX_FILE_BYTES);
    if (info.size() > MAX_FILE_BYTES) {
        *error = tooLarge;
        return FileStatus::Unreadable;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return FileStatus::Unreadable;
    }
    // One byte more than allowed tells a file that grew since it was looked at.
    *content = file.read(MAX_FILE_BYTES + 1);
    if (file.error() != QFileDevice::NoError) {
        *error = file.errorString();
        return FileStatus::Unreadable;
    }
    // Example: a file of exactly MAX_FILE_BYTES at the size check that grows before the read
    // yields MAX_FILE_BYTES + 1 bytes and is refused; the partial content is cleared so no caller
    // parses it.
    if (content->size() > MAX_FILE_BYTES) {
        content->clear();
        *error = tooLarge;
        return FileStatus::Unreadable;
    }
    return FileStatus::Read;
}

Settings Settings::parse(QIODevice &device, SettingsDiagnostics *diagnostics)
{
    Settings settings;
    QXmlStreamReader xml(&device);
    const Notes notes(xml, diagnostics);
    // The first start element is the root, accepted whatever its name (with a warning unless it is
    // settings); later unknown elements are ignored while their contents are still scanned, so
    // known elements are recognized at any depth.
    bool root = true;
    while (!xml.atEnd() && !xml.hasError()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        // A copy: the reader's own view of the name ends with the next token.
        const QString name = xml.name().toString();
        const qint64 line = notes.line();
        if (name == QLatin1String("hotplug")) {
            const QString text = readText(xml);
            // Only the exact text auto turns hotplug on; with diagnostics, near misses such as "
            // Auto " are caught by the trimmed, case-insensitive comparison and warned about.
            settings.hotplug = text == QLatin1String("auto");
            if (diagnostics) {
                notes.took(diagnostics->global, QStringLiteral("hotplug"), name, line);
                if (!settings.hotplug && text.trimmed().compare(QLatin1String("auto"), Qt::CaseInsensitive) == 0)
                    notes.warn(line, QStringLiteral("<hotplug> \"%1\" is not \"auto\" exactly: hotplug mode stays off").arg(text));
            }
        } else if (name == QLatin1String("device")) {
            const QXmlStreamAttributes attributes = xml.attributes();
            const QString type = attributes.value(QLatin1String("type")).toString();
            // Only type="sarn" makes a serial device; any other value, or no type at all, makes a
            // USB device, with a warning only when a type was written.
            if (type == QLatin1String("sarn")) {
                settings.sarnDevices.append(parseSarnDevice(xml, diagnostics));
            } else {
                if (attributes.hasAttribute(QLatin1String("type")))
                    notes.warn(line, QStringLiteral("device type \"%1\" is not \"sarn\": read as a USB device").arg(type));
                settings.pobDevices.append(parsePobDevice(xml, diagnostics));
            }
        } else if (name == QLatin1String("logs")) {
            settings.logsDir = parseLog(xml, diagnostics);
            if (diagnostics) {
                notes.took(diagnostics->global, QStringLiteral("logs"), name, line);
                if (settings.logsDir.isEmpty())
                    notes.warn(line, QStringLiteral("<logs> without a <dir> text: the default log directory is used"));
            }
        } else if (name == QLatin1String("metrics")) {
            // The element's presence alone turns metrics on; <metrics/> enables it with an empty
            // listen text.
            settings.metrics = true;
            settings.metricsListen = parseMetrics(xml, diagnostics);
            if (diagnostics)
                notes.took(diagnostics->global, QStringLiteral("metrics"), name, line);
        } else if (name == QLatin1String("proxy")) {
            settings.proxy = parseProxy(xml, diagnostics);
            if (diagnostics)
                notes.took(diagnostics->global, QStringLiteral("proxy"), name, line);
        } else if (!root) {
            notes.ignored(line, name, QStringLiteral("here (what it holds is still read)"));
        } else if (name != QLatin1String("settings")) {
            notes.warn(line, QStringLiteral("root element <%1> is read as <settings>").arg(name));
        }
        root = false;
    }
    // The reader stops at its first error; the settings gathered before it are returned, and only
    // diagnostics learn of the error.
    if (diagnostics && xml.hasError()) {
        diagnostics->xmlError = true;
        notes.warn(xml.lineNumber(), QStringLiteral("XML error (%1): only what came before it is used").arg(xml.errorString()));
    }
    return settings;
}

PobSettings Settings::parsePobDevice(QXmlStreamReader &xml, SettingsDiagnostics *diagnostics)
{
    const Notes notes(xml, diagnostics);
    SettingsDiagnostics::Origins origins {{QStringLiteral("device"), notes.line()}};
    PobSettings device;
    readElement(xml, QStringLiteral("device"), [&](const QString &child) {
        const qint64 line = notes.line();
        if (child == QLatin1String("id")) {
            device.id = readText(xml);
            notes.took(origins, child, child, line);
        } else if (child == QLatin1String("port")) {
            device.port = readText(xml);
            notes.took(origins, child, child, line);
        } else if (child == QLatin1String("proxy")) {
            device.proxy = parseProxy(xml, diagnostics);
            notes.took(origins, child, child, line);
        } else if (child == QLatin1String("protocol") || child == QLatin1String("app") || child == QLatin1String("dev")) {
            // These elements belong to serial devices; the hint points to the type attribute,
            // which decides the kind in parse().
            notes.ignored(line, child, QStringLiteral("in a USB device (a serial one needs type=\"sarn\")"));
        } else {
            notes.ignored(line, child, QStringLiteral("in a device"));
        }
    });
    // Appended in the same order as parse() appends the device itself, so
    // diagnostics->pobDevices[i] describes settings.pobDevices[i].
    if (diagnostics)
        diagnostics->pobDevices.append(origins);
    return device;
}

SarnSettings Settings::parseSarnDevice(QXmlStreamReader &xml, SettingsDiagnostics *diagnostics)
{
    const Notes notes(xml, diagnostics);
    SettingsDiagnostics::Origins origins {{QStringLiteral("device"), notes.line()}};
    SarnSettings device;
    readElement(xml, QStringLiteral("device"), [&](const QString &child) {
        const qint64 line = notes.line();
        if (child == QLatin1String("id")) {
            device.id = readText(xml);
            notes.took(origins, child, child, line);
        } else if (child == QLatin1String("protocol")) {
            int32_t protocol = 0;
            const QString text = readText(xml);
            // A refused value keeps whatever protocol was already set. Example:
            // <protocol>2</protocol> then <protocol>5</protocol> leaves 2, and the warning says
            // protocol 2 is used.
            if (readNumber(text, protocol) && (protocol == 2 || protocol == 3)) {
                device.protocol = uint8_t(protocol);
                notes.took(origins, child, child, line);
            } else {
                notes.warn(line, QStringLiteral("<protocol> \"%1\" is neither 2 nor 3: protocol %2 is used")
                                     .arg(text).arg(device.protocol));
            }
        } else if (child == QLatin1String("app") || child == QLatin1String("dev")) {
            const PortSettings port = parsePort(xml, child, diagnostics);
            // child is passed as parsePort's end tag, so it reads up to </app> or </dev>; the
            // conditional below picks which field is assigned.
            const bool app = child == QLatin1String("app");
            (app ? device.appPortName : device.devPortName) = port.name;
            (app ? device.appBaudRate : device.devBaudRate) = port.baudRate;
            // Origins are recorded only for values the element gave, under keys such as devPort
            // and devBaudRate; took() wraps the label into <dev><port>.
            if (port.nameLine)
                notes.took(origins, child + QStringLiteral("Port"), child + QStringLiteral("><port"), port.nameLine);
            if (port.baudRateLine)
                notes.took(origins, child + QStringLiteral("BaudRate"), child + QStringLiteral("><baudrate"), port.baudRateLine);
        } else if (child == QLatin1String("proxy")) {
            device.proxy = parseProxy(xml, diagnostics);
            notes.took(origins, child, child, line);
        } else {
            notes.ignored(line, child, QStringLiteral("in a serial device"));
        }
    });
    if (diagnostics)
        diagnostics->sarnDevices.append(origins);
    return device;
}

Settings::PortSettings Settings::parsePort(QXmlStreamReader &xml, const QString &endTag, SettingsDiagnostics *diagnostics)
{
    const Notes notes(xml, diagnostics);
    PortSettings port;
    readElement(xml, endTag, [&](const QString &child) {
        const qint64 line = notes.line();
        if (child == QLatin1String("port")) {
            port.name = readText(xml);
            port.nameLine = line;
        } else if (child == QLatin1String("baudrate")) {
            int32_t rate = 0;
            const QString text = readText(xml);
            // An unreadable rate keeps the previous one: the default 115200, or an earlier valid
            // <baudrate> of the same element.
            if (readNumber(text, rate)) {
                port.baudRate = rate;
                port.baudRateLine = line;
            } else {
                notes.warn(line, QStringLiteral("<baudrate> \"%1\" is not read as a number: %2 is used").arg(text).arg(port.baudRate));
            }
        } else {
            notes.ignored(line, child, QStringLiteral("in <%1>").arg(endTag));
        }
    });
    return port;
}

QString Settings::parseLog(QXmlStreamReader &xml, SettingsDiagnostics *diagnostics)
{
    const Notes notes(xml, diagnostics);
    QString dir;
    // The last <dir> wins; no origin is recorded for it, parse() recording the <logs> line
    // instead.
    readElement(xml, QStringLiteral("logs"), [&](const QString &child) {
        if (child == QLatin1String("dir"))
            dir = readText(xml);
        else
            notes.ignored(notes.line(), child, QStringLiteral("in <logs>"));
    });
    return dir;
}

QString Settings::parseMetrics(QXmlStreamReader &xml, SettingsDiagnostics *diagnostics)
{
    const Notes notes(xml, diagnostics);
    QString listen;
    readElement(xml, QStringLiteral("metrics"), [&](const QString &child) {
        const qint64 line = notes.line();
        if (child == QLatin1String("listen")) {
            listen = readText(xml);
            if (diagnostics)
                notes.took(diagnostics->global, QStringLiteral("metricsListen"), child, line);
        } else {
            notes.ignored(line, child, QStringLiteral("in <metrics>"));
        }
    });
    return listen;
}

ProxySettings Settings::parseProxy(QXmlStreamReader &xml, SettingsDiagnostics *diagnostics)
{
    const Notes notes(xml, diagnostics);
    ProxySettings proxy;
    // direct marks an explicit <type>none</type>, which asks for direct connections and so
    // silences the incomplete-proxy warning below.
    bool direct = false;
    readElement(xml, QStringLiteral("proxy"), [&](const QString &child) {
        const qint64 line = notes.line();
        if (child == QLatin1String("type")) {
            const QString type = readText(xml);
            direct = type == QLatin1String("none");
            if (type == QLatin1String("http"))
                proxy.type = ProxySettings::Type::Http;
            else if (type == QLatin1String("socks5"))
                proxy.type = ProxySettings::Type::Socks5;
            else if (direct)
                proxy.type = ProxySettings::Type::None;
            else
                notes.warn(line, QStringLiteral("<type> \"%1\" is none of http, socks5, none: not read").arg(type));
        } else if (child == QLatin1String("host")) {
            proxy.host = readText(xml);
        } else if (child == QLatin1String("port")) {
            int32_t port = 0;
            const QString text = readText(xml);
            // Only 1 to 65535: 0 would read as no port to isComplete(), and larger values would
            // not fit uint16_t.
            if (readNumber(text, port) && port >= 1 && port <= 65535)
                proxy.port = uint16_t(port);
            else
                notes.warn(line, QStringLiteral("<port> \"%1\" is not a port from 1 to 65535: not read").arg(text));
        } else if (child == QLatin1String("user")) {
            proxy.user = readText(xml);
        } else if (child == QLatin1String("password")) {
            proxy.password = readText(xml);
        } else {
            notes.ignored(line, child, QStringLiteral("in <proxy>"));
        }
    });
    // Example: type http with a host but no port is incomplete, so it is warned about and
    // describe() shows direct. The line is where reading stopped, normally at </proxy>.
    if (!direct && !proxy.isComplete())
        notes.warn(notes.line(), QStringLiteral("<proxy> without a type, host and port: connections go direct"));
    return proxy;
}

QString ProxySettings::describe() const
{
    if (!isComplete())
        return QStringLiteral("direct");
    const QString kind = type == Type::Http ? QStringLiteral("http") : QStringLiteral("socks5");
    // An IPv6 address in brackets, so that its port stays apart.
    const QString shownHost = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return QStringLiteral("%1 proxy %2:%3").arg(kind, shownHost).arg(port);
}

namespace {

QString settingsDirFor(const QString &appDir, const QStringList &searchDirs)
{
    const QDir app(appDir);
    // Either marker file beside the executable makes that directory the settings directory, ahead
    // of every search directory; only its existence counts.
    if (app.exists(QStringLiteral("USE_LOCAL_CONFIGS")) || app.exists(QStringLiteral("USE_LOCAL_CONFIGS.txt")))
        return appDir;
    // Empty entries are skipped, so an unknown system root adds nothing; the first entry that is
    // an existing directory wins.
    for (const QString &dir : searchDirs) {
        if (!dir.isEmpty() && QFileInfo(dir).isDir())
            return dir;
    }
    return QString();
}

} // namespace

SearchRoots searchRoots()
{
    SearchRoots roots;
    roots.appDir = QCoreApplication::applicationDirPath();
#ifdef Q_OS_WIN
    roots.systemRoot = commonAppData();
#else
    roots.homeDir = QDir::homePath();
    const QByteArray root = qgetenv("POBRID_SYSTEM_ROOT");
    roots.systemRoot = root.isEmpty() ? QStringLiteral("/") : QString::fromLocal8Bit(root);
#endif
    return roots;
}

QString settingsFile()
{
    // settingsFileFor always returns a non-empty path, so the search runs only once and
    // directories created later are not seen by later calls.
    if (SETTINGS_FILE.isEmpty())
        SETTINGS_FILE = settingsFileFor(searchRoots());
    return SETTINGS_FILE;
}

QString settingsFileFor(const SearchRoots &roots)
{
#ifdef Q_OS_WIN
    QStringList searchDirs;
    if (!roots.systemRoot.isEmpty())
        searchDirs << roots.systemRoot + QDir::separator() + QStringLiteral("KORVEL") + QDir::separator() + QStringLiteral("Pob");
    // With no directory found, dir is empty and the result is just the separator followed by the
    // file name.
    const QString dir = settingsDirFor(roots.appDir, searchDirs);
    return QDir::toNativeSeparators(dir) + QDir::separator() + SETTINGS_NAME;
#else
    // The home candidate comes first; the other lies under etc of the system root, so with root
    // "/" it starts with /etc.
    const QString dir = settingsDirFor(roots.appDir, {roots.homeDir + QStringLiteral("/.korvel/Pob"),
                                                      QDir(roots.systemRoot).filePath(QStringLiteral("etc/KORVEL/Pob"))});
    // With no directory found, the file in the root directory.
    return dir.isEmpty() ? QDir(roots.systemRoot).filePath(SETTINGS_NAME) : dir + QLatin1Char('/') + SETTINGS_NAME;
#endif
}

QString defaultLogPathFor(const SearchRoots &roots)
{
    const QString fallback = roots.appDir + QDir::separator() + QStringLiteral("logs");
#ifdef Q_OS_WIN
    if (roots.systemRoot.isEmpty())
        return fallback;
    const QString dir = roots.systemRoot + QDir::separator() + QStringLiteral("KORVEL") + QDir::separator() + QStringLiteral("Pob")
                        + QDir::separator() + QStringLiteral("logs");
    // The path is returned even if creating it fails.
    QDir().mkpath(dir);
    return dir;
#else
    const QStringList candidates {QDir(roots.systemRoot).filePath(QStringLiteral("var/log/Pob")),
                                  roots.homeDir + QStringLiteral("/.korvel/Pob/logs")};
    for (const QString &dir : candidates) {
        // A candidate that neither exists nor can be created is skipped; one that exists or was
        // just created must also be writable.
        if (!QFileInfo(dir).isDir() && !QDir().mkpath(dir))
            continue;
        const QFileInfo info(dir);
        if (info.isDir() && info.isWritable())
            return dir;
    }
    return fallback;
#endif
}

QString defaultLogPath()
{
    // Searched again on each call, unlike settingsFile().
    return defaultLogPathFor(searchRoots());
}
