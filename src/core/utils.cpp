// The hex dump of traffic lines, outside text made safe to log, the serial error numbers, the descriptor check.
#include "utils.h"

#ifdef Q_OS_LINUX
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The size of the process's descriptor table, which holds every open one;
// 0 when it cannot be read.
rlim_t descriptorTableSize()
{
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buffer[4096];
    const ssize_t size = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (size <= 0)
        return 0;
    buffer[size] = '\0';
    const char *line = std::strstr(buffer, "\nFDSize:");
    return line ? rlim_t(std::strtoull(line + std::strlen("\nFDSize:"), nullptr, 10)) : 0;
}

}
#endif

QString baToString(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper())
           + QStringLiteral(" (%1 bytes)").arg(bytes.size());
}

QString printable(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == '\\') {
            out += QLatin1String("\\\\");
        } else if (u == '\n') {
            out += QLatin1String("\\n");
        } else if (u == '\r') {
            out += QLatin1String("\\r");
        } else if (u == '\t') {
            out += QLatin1String("\\t");
        } else if (u == 0x1b) {
            out += QLatin1String("\\e");
        } else if (u < 0x20 || (u >= 0x7f && u < 0xa0)) {
            out += QStringLiteral("\\x%1").arg(uint(u), 2, 16, QLatin1Char('0'));
        } else if (u == 0x2028 || u == 0x2029) {
            out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out;
}

QString printable(const QByteArray &utf8)
{
    return printable(QString::fromUtf8(utf8));
}

int serialErrorNumber(QSerialPort::SerialPortError error)
{
    switch (error) {
    case QSerialPort::NoError: return 0;
    case QSerialPort::DeviceNotFoundError: return 1;
    case QSerialPort::PermissionError: return 2;
    case QSerialPort::OpenError: return 3;
    case QSerialPort::WriteError: return 7;
    case QSerialPort::ReadError: return 8;
    case QSerialPort::ResourceError: return 9;
    case QSerialPort::UnsupportedOperationError: return 10;
    case QSerialPort::UnknownError: return 11;
    case QSerialPort::TimeoutError: return 12;
    case QSerialPort::NotOpenError: return 13;
    }
    return 11;
}

bool descriptorsAvailable(int count)
{
#ifdef Q_OS_LINUX
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    const rlim_t wanted = rlim_t(qMax(count, 0));
    if (limit.rlim_cur == RLIM_INFINITY)
        return true;
    // Far from the limit the table's size answers at once; counting the open
    // ones costs about a microsecond each.
    const rlim_t tableSize = descriptorTableSize();
    if (tableSize > 0 && tableSize <= limit.rlim_cur && wanted <= limit.rlim_cur - tableSize)
        return true;
    // Counting leaves the descriptors alone: probing by opening them would
    // take them from another thread that checked a moment earlier.
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return errno == EMFILE && count <= 0;
    const int listing = ::dirfd(dir);
    rlim_t open = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const rlim_t fd = rlim_t(std::strtoull(entry->d_name, nullptr, 10));
        // Descriptors at or above the limit (left from a higher one) take no room below it.
        if (fd != rlim_t(listing) && fd < limit.rlim_cur)
            ++open;
    }
    ::closedir(dir);
    return open + wanted <= limit.rlim_cur;
#else
    Q_UNUSED(count);
    return true;
#endif
}

bool startThread(QThread *thread)
{
    thread->start();
    // A thread that could not be made is neither running nor finished.
    if (!thread->isRunning() && !thread->isFinished())
        return false;
    // The new thread makes its event dispatcher before anything else it does.
    while (thread->isRunning() && !thread->eventDispatcher())
        QThread::yieldCurrentThread();
    return true;
}
