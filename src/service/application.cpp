// The service's application object.
#include "application.h"

// Both constructors call setOrganisation(), so either way the organization name and domain that
// Qt's QSettings and QStandardPaths use to place their files are set once the application object
// exists.
Application::Application(int &argc, char **argv)
    : QCoreApplication(argc, argv)
{
    setOrganisation();
}

Application::Application(int &argc, char **argv, const QLatin1String &name)
    : QCoreApplication(argc, argv)
{
    Q_UNUSED(name);
    setOrganisation();
}

Application *Application::instance()
{
    return dynamic_cast<Application *>(QCoreApplication::instance());
}

void Application::setOrganisation()
{
    setOrganizationDomain(QStringLiteral("pobrid.local"));
    setOrganizationName(tr("pobrid"));
}
