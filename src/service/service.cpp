// The service object: reads the settings, sets up logging and creates one worker pair per register.
#include "service.h"

#include "application.h"
#include "comproxykorvel2.h"
#include "comproxykorvel3.h"
#include "hotplugagent.h"
#include "logger.h"
#include "metricsexposition.h"
#include "metricsserver.h"
#include "ofdworker.h"
#include "statusboard.h"
#include "tcpworker.h"
#include "utils.h"

#ifdef Q_OS_WIN
#include "serialworker.h"
#else
#include "usbworker.h"
#endif

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QThread>
#include <QThreadPool>
#include <cstdio>
#include <unistd.h>

namespace {

const QString SERVICE_NAME = QStringLiteral("Pob");
const QString SERVICE_VERSION = QStringLiteral("4782");

// Stopping a pair can take as long as its slowest step: a USB link in its
// 10 s pause after a lost link, a TCP connection draining its write queue.
const int WORKER_END_TIMEOUT_MS = 60000;

} // namespace

Service::Service(int argc, char **argv)
    : ServiceBase(argc, argv, SERVICE_NAME)
{
    // Before anything is created: a log directory, a log file, a thread.
    ProcessLimits::restrictNewFileModes();
    m_openFiles = ProcessLimits::raiseOpenFileLimit();
    setStartupType(AutoStartup);
    setObjectName(SERVICE_NAME);
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    m_consoleMode = consoleModeRequested(arguments);
}

Service::~Service()
{
    stop();
}

void Service::createApplication(int &argc, char **argv)
{
    m_app = new Application(argc, argv, QLatin1String("Pob"));
}

int Service::executeApplication()
{
    const int result = m_app->exec();
    // Worker threads must have ended before the application object goes away.
    stop();
    if (!m_links.waitForAll(WORKER_END_TIMEOUT_MS)) {
        Logger(objectName()).error(QStringLiteral("Workers did not end in time"));
        ::_exit(result);
    }
    Logger(objectName()).info(QStringLiteral("Stop service %1").arg(SERVICE_NAME));
    // Qt waits for its host lookups when the application object goes, and a
    // resolver that does not answer holds one for minutes. Nothing is left to
    // do once the log archives are written: the process ends here.
    if (TcpWorker::lookupsUnanswered() > 0) {
        QThreadPool::globalInstance()->waitForDone();
        ::_exit(result);
    }
    return result;
}

void Service::initLogger()
{
    Logger::initRoot(m_consoleMode, m_settings.logsDir);
}

bool Service::claimInstance()
{
    // Read once for the run: the log directory locked here is the one start() logs to.
    m_settings = Settings::loadSettings(&m_settingsError);
    QDir().mkpath(m_settings.logsDir);
    const QString path = InstanceLock::pathFor(m_settings.logsDir);
    const QString owner = QStringLiteral("pid %1, settings file %2\n").arg(QCoreApplication::applicationPid()).arg(settingsFile());
    QString holder;
    switch (m_instance.acquire(path, owner.toUtf8(), &holder)) {
    case InstanceLock::Taken:
        break;
    case InstanceLock::HeldElsewhere:
        std::fprintf(stderr, "pobrid already runs with the log directory %s: %s\n",
                     printable(m_settings.logsDir).toLocal8Bit().constData(),
                     holder.isEmpty() ? "its pid is not known yet" : printable(holder).toLocal8Bit().constData());
        return false;
    case InstanceLock::Unavailable:
        // Without a usable log directory there is no log to share: run all the same.
        break;
    }
    if (!holder.isEmpty())
        std::fprintf(stderr, "%s\n", printable(holder).toLocal8Bit().constData());
    return true;
}

void Service::start()
{
    // The settings were read by claimInstance(), which every run calls first.
    initLogger();
    const Logger log(objectName());
    log.info(QStringLiteral("Start service %1 (v%2)").arg(SERVICE_NAME, SERVICE_VERSION));
    const QString openFiles = QStringLiteral("Open files: ") + ProcessLimits::describe(m_openFiles);
    if (m_openFiles.error.isEmpty())
        log.info(openFiles);
    else
        log.error(openFiles);
    if (!m_settingsError.isEmpty()) {
        // Said on stderr as well: that is what the journal shows of a unit that will not start.
        const QString text = QStringLiteral("Settings file %1 cannot be read: %2").arg(printable(settingsFile()), printable(m_settingsError));
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        std::fflush(stderr);
        log.error(text);
        QCoreApplication::exit(1);
        return;
    }
    const QString metricsUrl = m_settings.metrics ? startMetrics() : QString();
    StatusBoard::instance().setService({{QStringLiteral("name"), SERVICE_NAME},
                                        {QStringLiteral("version"), SERVICE_VERSION},
                                        {QStringLiteral("pid"), qint64(QCoreApplication::applicationPid())},
                                        {QStringLiteral("settingsFile"), settingsFile()},
                                        {QStringLiteral("logsDir"), m_settings.logsDir},
                                        {QStringLiteral("hotplug"), m_settings.hotplug},
                                        {QStringLiteral("metrics"), metricsUrl.isEmpty() ? QJsonValue() : QJsonValue(metricsUrl)}},
                                       QDateTime::currentMSecsSinceEpoch());

    if (m_settings.hotplug) {
        log.info(QStringLiteral("Hotplug mode"));
        m_hotplugAgent.reset();
        m_hotplugAgent = std::make_unique<HotplugAgent>(this);
    } else {
        if (m_settings.pobDevices.isEmpty() && m_settings.sarnDevices.isEmpty()) {
            log.info(QStringLiteral("No devices in config"));
            QCoreApplication::quit();
        }
        for (const PobSettings &device : std::as_const(m_settings.pobDevices))
            runWorker(device);
    }
    for (const SarnSettings &device : std::as_const(m_settings.sarnDevices))
        runWorker(device);
}

QString Service::startMetrics()
{
    const Logger log(objectName());
    QHostAddress address;
    quint16 port = 0;
    QString error;
    if (!MetricsServer::parseListen(m_settings.metricsListen, &address, &port, &error)) {
        log.error(QStringLiteral("Metrics off: <metrics><listen> %1").arg(printable(error)));
        return QString();
    }
    auto server = std::make_unique<MetricsServer>([] { return metricsExposition(StatusBoard::instance().toJson(), ProcessStats::current()); });
    if (!server->listen(address, port, &error)) {
        log.error(QStringLiteral("Metrics off: cannot listen on %1:%2: %3").arg(address.toString()).arg(port).arg(error));
        return QString();
    }
    const QString url = MetricsServer::url(address, server->serverPort());
    log.info(QStringLiteral("Metrics on %1").arg(url));
    m_metrics = std::move(server);
    return url;
}

QByteArray Service::statusReport()
{
    return QJsonDocument(StatusBoard::instance().toJson()).toJson(QJsonDocument::Compact);
}

void Service::stop()
{
    m_stopped = true;
    StatusBoard::instance().setStopping(true);
    m_metrics.reset();
    m_hotplugAgent.reset();
    m_links.stopAll();
}

void Service::runWorker(const PobSettings &settings)
{
    Logger(objectName()).info(QStringLiteral("Register Pob worker [%1]").arg(printable(settings.id)));
    StatusBoard::instance().link(settings.id)->setUsbAttachment(settings.port);
#ifdef Q_OS_WIN
    initLink(new SerialWorker(settings), settings.id, m_settings.proxyFor(settings.proxy));
#else
    initLink(new UsbWorker(settings), settings.id, m_settings.proxyFor(settings.proxy));
#endif
}

void Service::runWorker(const SarnSettings &settings)
{
    Logger(objectName()).info(QStringLiteral("Register Sarn worker [%1]").arg(printable(settings.id)));
    StatusBoard::instance().link(settings.id)->setSerialAttachment(settings.appPortName, settings.devPortName,
                                                                   settings.protocol == 2 ? 2 : 3);
    if (settings.protocol == 2)
        initLink(new ComProxyKorvel2(settings), settings.id, m_settings.proxyFor(settings.proxy));
    else
        initLink(new ComProxyKorvel3(settings), settings.id, m_settings.proxyFor(settings.proxy));
}

void Service::initLink(IPortWorker *portWorker, const QString &name, const ProxySettings &proxy)
{
    OfdWorker::Timing timing;
    timing.tcp.proxy = proxy;
    StatusBoard::instance().link(name)->setRoute(proxy.describe());
    // The trace of every link goes to the log directory read at start, not to
    // whatever the file says by the time a register arrives.
    m_links.link(portWorker, new OfdWorker(name, m_settings.logsDir, timing),
                 StatusBoard::instance().link(name));
}

void Service::onDeviceConnected(const QMap<QString, QString> &properties)
{
    // Later arrivals are reported on the hotplug poller's thread: pairs are
    // made on the main thread only, where their threads' deletion is handled.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this, properties] { onDeviceConnected(properties); }, Qt::QueuedConnection);
        return;
    }
    if (m_stopped)
        return;
    PobSettings settings;
    settings.id = properties.value(QStringLiteral("Dev"));
    settings.port = settings.id;
    settings.hotplugged = true;
#ifndef Q_OS_WIN
    // A register plugged back in while its old link still runs is reopened by
    // that link at once, its pause cut short and its failed opens counted
    // afresh; a second link would fight it for the same interface. A link that
    // has given up meanwhile refuses, and a new one takes its place.
    const bool reopened = m_links.withLivePortWorker(QStringLiteral("USB-") + settings.id, [](IPortWorker *worker) {
        auto *usbWorker = qobject_cast<UsbWorker *>(worker);
        return usbWorker && usbWorker->registerArrived();
    });
    if (reopened) {
        Logger(objectName()).info(QStringLiteral("Link [%1] is still running: reopening it").arg(printable(settings.id)));
        return;
    }
#endif
    runWorker(settings);
}

void Service::onDeviceDisconnected(const QMap<QString, QString> &)
{
}
