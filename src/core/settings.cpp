// settings.xml: where it is looked for, how it is read, and the records it yields.
#include "settings.h"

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

QString SETTINGS_FILE;

const QString SETTINGS_NAME = QStringLiteral("settings.xml");

// Reads the one token after a text element's start tag; an empty element gives "".
QString readText(QXmlStreamReader &xml)
{
    xml.readNext();
    return xml.isCharacters() ? xml.text().toString() : QString();
}

// Reads the tokens of one element up to its end tag (or the end of the
// document, or an error), handing every child start element to onChild.
template <typename OnChild>
void readElement(QXmlStreamReader &xml, const QString &endTag, OnChild onChild)
{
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
    const uint v = text.toUInt(&ok, 10);
    if (!ok || v > uint(std::numeric_limits<int32_t>::max()))
        return false;
    value = int32_t(v);
    return true;
}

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

Settings Settings::loadSettings()
{
    Settings settings;
    QFile file(settingsFile());
    if (file.open(QIODevice::ReadOnly)) {
        settings = parse(file);
        file.close();
    }
    if (settings.logsDir.isEmpty())
        settings.logsDir = defaultLogPath();
    return settings;
}

Settings Settings::parse(QIODevice &device)
{
    Settings settings;
    QXmlStreamReader xml(&device);
    while (!xml.atEnd() && !xml.hasError()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        const auto name = xml.name();
        if (name == QLatin1String("hotplug")) {
            settings.hotplug = readText(xml) == QLatin1String("auto");
        } else if (name == QLatin1String("device")) {
            if (xml.attributes().value(QLatin1String("type")) == QLatin1String("sarn"))
                settings.sarnDevices.append(parseSarnDevice(xml));
            else
                settings.pobDevices.append(parsePobDevice(xml));
        } else if (name == QLatin1String("logs")) {
            settings.logsDir = parseLog(xml);
        }
    }
    return settings;
}

PobSettings Settings::parsePobDevice(QXmlStreamReader &xml)
{
    PobSettings device;
    readElement(xml, QStringLiteral("device"), [&](const QString &child) {
        if (child == QLatin1String("id"))
            device.id = readText(xml);
        else if (child == QLatin1String("port"))
            device.port = readText(xml);
    });
    return device;
}

SarnSettings Settings::parseSarnDevice(QXmlStreamReader &xml)
{
    SarnSettings device;
    readElement(xml, QStringLiteral("device"), [&](const QString &child) {
        if (child == QLatin1String("id")) {
            device.id = readText(xml);
        } else if (child == QLatin1String("protocol")) {
            int32_t protocol = 0;
            if (readNumber(readText(xml), protocol) && (protocol == 2 || protocol == 3))
                device.protocol = uint8_t(protocol);
        } else if (child == QLatin1String("app")) {
            const PortSettings port = parsePort(xml, child);
            device.appPortName = port.name;
            device.appBaudRate = port.baudRate;
        } else if (child == QLatin1String("dev")) {
            const PortSettings port = parsePort(xml, child);
            device.devPortName = port.name;
            device.devBaudRate = port.baudRate;
        }
    });
    return device;
}

Settings::PortSettings Settings::parsePort(QXmlStreamReader &xml, const QString &endTag)
{
    PortSettings port;
    readElement(xml, endTag, [&](const QString &child) {
        if (child == QLatin1String("port")) {
            port.name = readText(xml);
        } else if (child == QLatin1String("baudrate")) {
            readNumber(readText(xml), port.baudRate);
        }
    });
    return port;
}

QString Settings::parseLog(QXmlStreamReader &xml)
{
    QString dir;
    readElement(xml, QStringLiteral("logs"), [&](const QString &child) {
        if (child == QLatin1String("dir"))
            dir = readText(xml);
    });
    return dir;
}

namespace {

QString settingsDirFor(const QString &appDir, const QStringList &searchDirs)
{
    const QDir app(appDir);
    if (app.exists(QStringLiteral("USE_LOCAL_CONFIGS")) || app.exists(QStringLiteral("USE_LOCAL_CONFIGS.txt")))
        return appDir;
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
    const QString dir = settingsDirFor(roots.appDir, searchDirs);
    return QDir::toNativeSeparators(dir) + QDir::separator() + SETTINGS_NAME;
#else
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
    QDir().mkpath(dir);
    return dir;
#else
    const QStringList candidates {QDir(roots.systemRoot).filePath(QStringLiteral("var/log/Pob")),
                                  roots.homeDir + QStringLiteral("/.korvel/Pob/logs")};
    for (const QString &dir : candidates) {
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
    return defaultLogPathFor(searchRoots());
}
