// Runs the test process unable to make a thread: its address space limited to about what it uses.
#include "threadshortage.h"

#include <QFile>
#include <QRegularExpression>

namespace {

// Room for small allocations; a thread's stack takes several times this.
constexpr rlim_t HEADROOM = 1024 * 1024;
// More than the C library keeps of ended threads' stacks (40 MiB of 8 MiB ones).
constexpr int HOLDERS = 16;

// The process's address space in bytes, 0 when it cannot be read.
rlim_t addressSpace()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("VmSize:\\s+(\\d+) kB"))
                                              .match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? rlim_t(match.captured(1).toULongLong()) * 1024 : 0;
}

}

ThreadShortage::ThreadShortage()
{
    for (int i = 0; i < HOLDERS; ++i) {
        m_holders.emplace_back([this] {
            std::unique_lock<std::mutex> locker(m_lock);
            m_release.wait(locker, [this] { return m_released; });
        });
    }
    const rlim_t used = addressSpace();
    if (used == 0 || ::getrlimit(RLIMIT_AS, &m_saved) != 0)
        return;
    rlimit lowered = m_saved;
    lowered.rlim_cur = used + HEADROOM;
    m_valid = ::setrlimit(RLIMIT_AS, &lowered) == 0;
}

ThreadShortage::~ThreadShortage()
{
    end();
}

void ThreadShortage::end()
{
    if (m_ended)
        return;
    m_ended = true;
    if (m_valid)
        ::setrlimit(RLIMIT_AS, &m_saved);
    {
        std::lock_guard<std::mutex> locker(m_lock);
        m_released = true;
    }
    m_release.notify_all();
    for (std::thread &holder : m_holders)
        holder.join();
}
