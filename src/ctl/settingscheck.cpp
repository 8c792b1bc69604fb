// What the service will make of a settings file, and what in it is not read as written.
#include "settingscheck.h"

#include "metricsserver.h"
#include "utils.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QStringList>
#include <algorithm>

#ifdef Q_OS_WIN
#include <QSerialPortInfo>
#endif

namespace {

// Whether a configured serial port can be found now: on Windows by name or system location,
// compared without case; elsewhere by the path existing, such as /dev/ttyS0.
bool serialPortExists(const QString &port)
{
#ifdef Q_OS_WIN
    // COM ports are no files: the system's list of ports knows them.
    const auto ports = QSerialPortInfo::availablePorts();
    return std::any_of(ports.begin(), ports.end(), [&port](const QSerialPortInfo &info) {
        return info.portName().compare(port, Qt::CaseInsensitive) == 0 || info.systemLocation().compare(port, Qt::CaseInsensitive) == 0;
    });
#else
    return QFileInfo::exists(port);
#endif
}

QString origin(const SettingsDiagnostics::Origins &origins, const QString &key)
{
    return origins.contains(key) ? QStringLiteral("line %1").arg(origins.value(key)) : QStringLiteral("default");
}

// Makes a blank value visible in the report instead of leaving nothing after the colon.
QString shown(const QString &value)
{
    return value.isEmpty() ? QStringLiteral("(empty)") : value;
}

// A proxy as the check shows it: its kind and address and the user, never the password.
QString shownProxy(const ProxySettings &proxy)
{
    // The user is shown only for a complete proxy that has one.
    return proxy.describe() + (proxy.isComplete() && !proxy.user.isEmpty() ? QStringLiteral(", user %1").arg(proxy.user) : QString());
}

} // namespace

// A missing file gets its own message; an unreadable one keeps readFile's. Either way nothing is
// parsed and result() reports Unreadable through m_openError.
SettingsCheck::SettingsCheck(const QString &path)
    : m_path(path)
{
    QByteArray content;
    switch (Settings::readFile(path, &content, &m_openError)) {
    case Settings::FileStatus::Missing:
        m_openError = QStringLiteral("it does not exist");
        return;
    case Settings::FileStatus::Unreadable:
        return;
    case Settings::FileStatus::Read:
        break;
    }
    // Parses the bytes already read, so the file is opened only once.
    QBuffer buffer(&content);
    buffer.open(QIODevice::ReadOnly);
    m_settings = Settings::parse(buffer, &m_diagnostics);
    checkDevices();
    checkPasswordAccess(path);
    std::stable_sort(m_diagnostics.warnings.begin(), m_diagnostics.warnings.end(),
                     [](const SettingsDiagnostics::Warning &a, const SettingsDiagnostics::Warning &b) { return a.line < b.line; });
}

void SettingsCheck::warn(qint64 line, const QString &text)
{
    m_diagnostics.warn(line, text);
}

void SettingsCheck::checkDevices()
{
    const Settings &s = m_settings;
    const SettingsDiagnostics &d = m_diagnostics;
    if (!s.hotplug && s.pobDevices.isEmpty() && s.sarnDevices.isEmpty())
        warn(0, QStringLiteral("no devices and hotplug mode off: pobrid logs \"No devices in config\" and ends"));

    // Link names and ports of the devices the service will start, first use first.
    QMap<QString, qint64> names;
    QMap<QString, qint64> ports;
    auto useName = [&](const QString &id, const SettingsDiagnostics::Origins &o) {
        // The id's own line, else the device element's line; a key that was not recorded reads as
        // 0.
        const qint64 line = o.value(QStringLiteral("id"), o.value(QStringLiteral("device")));
        if (id.isEmpty())
            warn(line, QStringLiteral("device without <id>: its link has no name in the logs"));
        else if (names.contains(id))
            warn(line, QStringLiteral("link name \"%1\" is already used at line %2").arg(id).arg(names.value(id)));
        else
            names.insert(id, line);
    };
    // An empty port is warned about and not recorded; a duplicate is warned about but still
    // checked; only serial ports are looked for on the system.
    auto usePort = [&](const QString &port, qint64 line, const QString &what, bool serial) {
        if (port.isEmpty()) {
            warn(line, QStringLiteral("no %1 port").arg(what));
            return;
        }
        if (ports.contains(port))
            warn(line, QStringLiteral("port %1 is already used at line %2").arg(port).arg(ports.value(port)));
        else
            ports.insert(port, line);
        if (serial && !serialPortExists(port))
            warn(line, QStringLiteral("serial port %1 does not exist").arg(port));
    };

    // Devices come in file order, so "already used at line N" always names the earlier one.
    for (const Device &device : devices()) {
        const SettingsDiagnostics::Origins &o = *device.origins;
        const qint64 deviceLine = o.value(QStringLiteral("device"));
        if (device.pob) {
            // In hotplug mode USB devices are skipped entirely, so their names and ports are not
            // reserved against the serial devices.
            if (s.hotplug) {
                warn(deviceLine, QStringLiteral("hotplug mode is on: this USB device is not started from the file"));
                continue;
            }
            useName(device.pob->id, o);
            usePort(device.pob->port, o.value(QStringLiteral("port"), deviceLine), QStringLiteral("USB"), false);
        } else {
            useName(device.sarn->id, o);
            // Both ports of a serial device share one map, so an appPort equal to its own devPort
            // is reported as a duplicate.
            usePort(device.sarn->appPortName, o.value(QStringLiteral("appPort"), deviceLine), QStringLiteral("software's serial"), true);
            usePort(device.sarn->devPortName, o.value(QStringLiteral("devPort"), deviceLine), QStringLiteral("register's serial"), true);
        }
    }

    // The warning points at <listen> when it was given, else at <metrics>.
    if (s.metrics) {
        QHostAddress address;
        quint16 port = 0;
        QString error;
        if (!MetricsServer::parseListen(s.metricsListen, &address, &port, &error))
            warn(d.global.value(QStringLiteral("metricsListen"), d.global.value(QStringLiteral("metrics"))),
                 QStringLiteral("<metrics><listen> %1: pobrid starts without metrics").arg(error));
    }
}

void SettingsCheck::checkPasswordAccess(const QString &path)
{
#ifndef Q_OS_WIN
    // A password on the file's proxy or on any device's own proxy counts.
    bool password = !m_settings.proxy.password.isEmpty();
    for (const PobSettings &device : std::as_const(m_settings.pobDevices))
        password = password || (device.proxy && !device.proxy->password.isEmpty());
    for (const SarnSettings &device : std::as_const(m_settings.sarnDevices))
        password = password || (device.proxy && !device.proxy->password.isEmpty());
    // Only on systems with POSIX permissions: any password in an other-readable file raises the
    // warning.
    if (password && (QFileInfo(path).permissions() & QFile::ReadOther))
        warn(0, QStringLiteral("the file holds a proxy password and every user can read it: chmod o-r it "
                               "(the package installs it 0640 root:pobrid)"));
#else
    Q_UNUSED(path);
#endif
}

// USB and serial devices merged into one list of pointers into m_settings and m_diagnostics, which
// must hold one origins entry per device at the same index; the pointers stay valid while those
// lists are not changed. Sorting by the device element's line restores the file's interleaved
// order.
QList<SettingsCheck::Device> SettingsCheck::devices() const
{
    QList<Device> all;
    for (int i = 0; i < m_settings.pobDevices.size(); ++i)
        all.append({&m_diagnostics.pobDevices.at(i), &m_settings.pobDevices.at(i), nullptr});
    for (int i = 0; i < m_settings.sarnDevices.size(); ++i)
        all.append({&m_diagnostics.sarnDevices.at(i), nullptr, &m_settings.sarnDevices.at(i)});
    std::sort(all.begin(), all.end(), [](const Device &a, const Device &b) {
        return a.origins->value(QStringLiteral("device")) < b.origins->value(QStringLiteral("device"));
    });
    return all;
}

// An unreadable file outranks any warnings.
SettingsCheck::Result SettingsCheck::result() const
{
    if (!m_openError.isEmpty())
        return Unreadable;
    return m_diagnostics.warnings.isEmpty() ? Clean : Warnings;
}

QString SettingsCheck::report() const
{
    // The path and the error may hold any characters, so this line is escaped as well.
    if (!m_openError.isEmpty())
        return printable(QStringLiteral("%1: cannot be read: %2").arg(m_path, m_openError)) + QLatin1Char('\n');

    const Settings &s = m_settings;
    const SettingsDiagnostics &d = m_diagnostics;
    QStringList out;
    out << QStringLiteral("hotplug mode:  %1 (%2)").arg(s.hotplug ? QStringLiteral("on") : QStringLiteral("off"), origin(d.global, QStringLiteral("hotplug")));
    // An empty log directory means the service chooses one itself, described here in full.
    out << QStringLiteral("log directory: %1").arg(s.logsDir.isEmpty()
        ? QStringLiteral("default (/var/log/Pob if writable, else ~/.korvel/Pob/logs, else logs beside the executable)")
        : QStringLiteral("%1 (%2)").arg(s.logsDir, origin(d.global, QStringLiteral("logs"))));
    if (!s.metrics) {
        out << QStringLiteral("metrics:       off (default)");
    } else {
        QHostAddress address;
        quint16 port = 0;
        QString error;
        // The listen value is parsed again so the report shows the URL pobrid would serve, or that
        // metrics stay off.
        const bool ok = MetricsServer::parseListen(s.metricsListen, &address, &port, &error);
        out << QStringLiteral("metrics:       %1 (%2)")
                   .arg(ok ? MetricsServer::url(address, port) : QStringLiteral("off, <listen> unreadable"),
                        origin(d.global, d.global.contains(QStringLiteral("metricsListen")) ? QStringLiteral("metricsListen") : QStringLiteral("metrics")));
    }

    // An incomplete file-wide proxy is shown as the default, whatever lines mention it.
    const QString globalProxyOrigin = s.proxy.isComplete() ? origin(d.global, QStringLiteral("proxy")) : QStringLiteral("default");
    out << QStringLiteral("OFD proxy:     %1 (%2)").arg(shownProxy(s.proxy), globalProxyOrigin);
    // A device's own <proxy> replaces the file's.
    auto proxyLine = [&](const std::optional<ProxySettings> &own, const SettingsDiagnostics::Origins &o, const QString &label) {
        return label.arg(shownProxy(s.proxyFor(own)), own ? origin(o, QStringLiteral("proxy")) : QStringLiteral("as the file's: ") + globalProxyOrigin);
    };

    for (const Device &device : devices()) {
        const SettingsDiagnostics::Origins &o = *device.origins;
        if (const PobSettings *dev = device.pob) {
            out << QString() << QStringLiteral("USB device at line %1%2").arg(o.value(QStringLiteral("device")))
                                     .arg(s.hotplug ? QStringLiteral(" (not started: hotplug mode)") : QString());
            out << QStringLiteral("  id:   %1 (%2)").arg(shown(dev->id), origin(o, QStringLiteral("id")));
            out << QStringLiteral("  port: %1 (%2)").arg(shown(dev->port), origin(o, QStringLiteral("port")));
            out << proxyLine(dev->proxy, o, QStringLiteral("  OFD:  %1 (%2)"));
            continue;
        }
        const SarnSettings *dev = device.sarn;
        out << QString() << QStringLiteral("serial device at line %1").arg(o.value(QStringLiteral("device")));
        out << QStringLiteral("  id:              %1 (%2)").arg(shown(dev->id), origin(o, QStringLiteral("id")));
        // Any protocol value other than 2 is shown as 3.
        out << QStringLiteral("  protocol:        %1 (%2)").arg(dev->protocol == 2 ? 2 : 3).arg(origin(o, QStringLiteral("protocol")));
        out << QStringLiteral("  software's port: %1 (%2)").arg(shown(dev->appPortName), origin(o, QStringLiteral("appPort")));
        out << QStringLiteral("  software's baud: %1 (%2; that side always runs at 115200)")
                   .arg(dev->appBaudRate).arg(origin(o, QStringLiteral("appBaudRate")));
        out << QStringLiteral("  register's port: %1 (%2)").arg(shown(dev->devPortName), origin(o, QStringLiteral("devPort")));
        out << QStringLiteral("  register's baud: %1 (%2)").arg(dev->devBaudRate).arg(origin(o, QStringLiteral("devBaudRate")));
        out << proxyLine(dev->proxy, o, QStringLiteral("  OFD:             %1 (%2)"));
    }

    out << QString();
    if (d.warnings.isEmpty())
        out << QStringLiteral("no warnings");
    for (const SettingsDiagnostics::Warning &w : d.warnings)
        out << (w.line > 0 ? QStringLiteral("warning: line %1: %2").arg(w.line).arg(w.text) : QStringLiteral("warning: %1").arg(w.text));
    // Warnings past those the diagnostics kept are only counted.
    if (d.moreWarnings > 0)
        out << QStringLiteral("warning: %1 more warnings not shown").arg(d.moreWarnings);
    // Values and warnings quote the file: each line is escaped, so that
    // nothing in the file can add a line or reach the terminal as a control.
    QString text;
    // The newline is added after escaping, so only these separators start a new line.
    for (const QString &line : std::as_const(out))
        text += printable(line) + QLatin1Char('\n');
    return text;
}
