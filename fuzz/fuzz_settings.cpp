// Fuzz target: reading settings.xml from arbitrary bytes.
#include "fuzzcheck.h"
#include "settings.h"

#include <QBuffer>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray bytes = fuzzBytes(data, size);
    QBuffer file(&bytes);
    file.open(QIODevice::ReadOnly);
    // The same bytes are parsed twice: once plainly, here, and once more below with a diagnostics
    // record. The second parse must read the same settings.
    const Settings settings = Settings::parse(file);

    for (const SarnSettings &device : settings.sarnDevices)
        fuzzCheck(device.protocol == 2 || device.protocol == 3, "a Sarn device's protocol is 2 or 3");
    for (const PobSettings &device : settings.pobDevices)
        fuzzCheck(!device.hotplugged, "devices read from the file are never hotplugged");

    // A check of the file reads what the service reads, and knows every device's lines.
    QBuffer again(&bytes);
    again.open(QIODevice::ReadOnly);
    SettingsDiagnostics diagnostics;
    const Settings checked = Settings::parse(again, &diagnostics);
    // Only the device counts and the top-level fields are compared between the two parses, not
    // each device's own fields.
    fuzzCheck(checked.pobDevices.size() == settings.pobDevices.size() && checked.sarnDevices.size() == settings.sarnDevices.size()
                  && checked.hotplug == settings.hotplug && checked.logsDir == settings.logsDir
                  && checked.metricsListen == settings.metricsListen,
              "diagnostics change nothing that is read");
    // The diagnostics must hold exactly one entry for each device that was read, in both the Pob
    // and Sarn lists.
    fuzzCheck(diagnostics.pobDevices.size() == settings.pobDevices.size() && diagnostics.sarnDevices.size() == settings.sarnDevices.size(),
              "one origin record per device");
    for (const SettingsDiagnostics::Warning &warning : diagnostics.warnings)
        fuzzCheck(warning.line >= 0 && !warning.text.isEmpty(), "a warning has a line and a text");
    return 0;
}
