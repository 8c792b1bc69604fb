// Runs the test process short of file descriptors: a lowered limit, filled up to a chosen few free ones.
#include "descriptorshortage.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Well above what a test process holds, low enough to fill quickly.
constexpr rlim_t LOWERED_LIMIT = 512;

}

DescriptorShortage::DescriptorShortage(int free)
{
    if (::getrlimit(RLIMIT_NOFILE, &m_saved) != 0)
        return;
    rlimit lowered = m_saved;
    lowered.rlim_cur = qMin(m_saved.rlim_cur, LOWERED_LIMIT);
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
        return;
    const int source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (source < 0)
        return;
    m_held.append(source);
    for (;;) {
        const int fd = ::fcntl(source, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            m_valid = errno == EMFILE;
            break;
        }
        m_held.append(fd);
    }
    for (int i = 0; i < free && !m_held.isEmpty(); ++i)
        ::close(m_held.takeLast());
    m_valid = m_valid && m_held.size() > 0;
}

DescriptorShortage::~DescriptorShortage()
{
    end();
}

void DescriptorShortage::end()
{
    if (m_ended)
        return;
    m_ended = true;
    for (const int fd : std::as_const(m_held))
        ::close(fd);
    m_held.clear();
    ::setrlimit(RLIMIT_NOFILE, &m_saved);
}
