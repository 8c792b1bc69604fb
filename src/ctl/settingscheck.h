// What the service will make of a settings file, and what in it is not read as written.
#pragma once

#include "settings.h"

#include <QString>

class SettingsCheck
{
public:
    enum Result { Clean = 0, Warnings = 1, Unreadable = 2 };

    // Reads the file with the service's own reader.
    explicit SettingsCheck(const QString &path);

    Result result() const;
    // Every value the service will use, with the line it came from or
    // "default", then the warnings in line order.
    QString report() const;

private:
    // One device of either kind, in file order.
    struct Device
    {
        const SettingsDiagnostics::Origins *origins;
        const PobSettings *pob;
        const SarnSettings *sarn;
    };
    QList<Device> devices() const;
    void checkDevices();
    // A proxy password in a file that every user may read.
    void checkPasswordAccess(const QString &path);
    void warn(qint64 line, const QString &text);

    QString m_path;
    QString m_openError;
    Settings m_settings;
    SettingsDiagnostics m_diagnostics;
};
