// A loopback server that takes connections and never reads from them, so what a client sends piles up on the client's side.
#pragma once

#include <QtGlobal>

// The listening socket gets a small receive window and segment size, which
// its connections inherit: a few tens of kilobytes then fill the client's
// socket buffers. Connections are never accepted; the kernel completes them
// anyway.
class StalledServer
{
public:
    StalledServer();
    ~StalledServer();
    StalledServer(const StalledServer &) = delete;
    StalledServer &operator=(const StalledServer &) = delete;

    bool isValid() const { return m_fd >= 0; }
    quint16 port() const { return m_port; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};
