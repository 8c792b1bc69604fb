// The service object: reads the settings, sets up logging and creates one worker pair per register.
#pragma once

#include "hotpluglistener.h"
#include "instancelock.h"
#include "processlimits.h"
#include "servicebase.h"
#include "settings.h"
#include "workerlinks.h"

#include <QObject>
#include <memory>

class Application;
class HotplugAgent;
class IPortWorker;
class MetricsServer;

class Service : public QObject, public ServiceBase, public HotplugListener
{
    Q_OBJECT
public:
    Service(int argc, char **argv);
    ~Service() override;

    void onDeviceConnected(const QMap<QString, QString> &properties) override;
    void onDeviceDisconnected(const QMap<QString, QString> &properties) override;

protected:
    bool claimInstance() override;
    void start() override;
    void stop() override;
    void createApplication(int &argc, char **argv) override;
    int executeApplication() override;
    QByteArray statusReport() override;

private:
    void initLogger();
    void runWorker(const PobSettings &settings);
    void runWorker(const SarnSettings &settings);
    void initLink(IPortWorker *portWorker, const QString &name, const ProxySettings &proxy);
    // The endpoint's URL, or empty when it could not start (said in the log).
    QString startMetrics();

    Application *m_app = nullptr;
    WorkerLinks m_links;
    std::unique_ptr<HotplugAgent> m_hotplugAgent;
    std::unique_ptr<MetricsServer> m_metrics;
    bool m_consoleMode = false;
    bool m_stopped = false;
    ProcessLimits::OpenFiles m_openFiles;
    Settings m_settings;
    QString m_settingsError;
    InstanceLock m_instance;
};
