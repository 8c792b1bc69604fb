// A loopback server that takes connections and never reads from them, so what a client sends piles up on the client's side.
#include "stalledserver.h"

#include <QDir>
#include <QList>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// This process's sockets connected to the loopback port.
QList<int> clientEnds(quint16 port)
{
    QList<int> ends;
    // Each entry of /proc/self/fd is named by one of this process's descriptor numbers;
    // QDir::System is what lists the entries that point at sockets rather than at files.
    const QStringList entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files);
    for (const QString &entry : entries) {
        const int fd = entry.toInt();
        sockaddr_in peer {};
        socklen_t length = sizeof peer;
        // getpeername fails on anything that is not a connected socket, this server's own
        // listening socket included, so only client ends whose peer is the loopback port are kept.
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 && peer.sin_family == AF_INET
            && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(peer.sin_port) == port)
            ends.append(fd);
    }
    return ends;
}

} // namespace

StalledServer::StalledServer()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // Both options go on the listening socket before listen, so connections the kernel completes
    // later start with them.
    const int window = 4096;
    const int segment = 536;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window) != 0
        || ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment) != 0
        || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(fd, 8) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(fd);
        return;
    }
    m_fd = fd;
    // Port 0 in the bound address let the kernel pick the port; getsockname has just read it back
    // into address.
    m_port = ntohs(address.sin_port);
}

StalledServer::~StalledServer()
{
    resetConnections();
}

int StalledServer::pinClientSendBuffers() const
{
    const int size = 4096;
    int pinned = 0;
    // Counts only successful setsockopt calls; a client that connects after this call keeps the
    // kernel's own buffer size.
    for (int fd : clientEnds(m_port))
        pinned += ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
    return pinned;
}

bool StalledServer::clientsBacklogged() const
{
    const QList<int> ends = clientEnds(m_port);
    for (int fd : ends) {
        pollfd poller {fd, POLLOUT, 0};
        // A zero timeout makes poll answer at once; any nonzero result (writable, error or hangup)
        // means this end is not stuck, so the whole answer is false.
        if (::poll(&poller, 1, 0) != 0)
            return false;
    }
    // With no client end at all the answer is false, not vacuously true.
    return !ends.isEmpty();
}

QList<int> StalledServer::clientDescriptors() const
{
    return clientEnds(m_port);
}

void StalledServer::resetConnections()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}
