// A loopback server that takes connections and never reads from them, so what a client sends piles up on the client's side.
#pragma once

#include <QList>
#include <QtGlobal>

// The listening socket gets a small receive window and segment size, which
// its connections inherit. Connections are never accepted; the kernel
// completes them anyway.
class StalledServer
{
public:
    StalledServer();
    ~StalledServer();
    StalledServer(const StalledServer &) = delete;
    StalledServer &operator=(const StalledServer &) = delete;

    bool isValid() const { return m_fd >= 0; }
    quint16 port() const { return m_port; }

    // The kernel grows a client's send buffer as it sees fit (to well over
    // 100 kB on some hosts). This gives every client end in this process of a
    // connection to this server a small fixed one instead, so a few kilobytes
    // fill it whatever the host's settings. Returns how many ends it found.
    int pinClientSendBuffers() const;
    // Whether this process has a client end here and none of them takes another byte.
    bool clientsBacklogged() const;
    // The descriptors of this process's client ends, for their socket options.
    QList<int> clientDescriptors() const;
    // Closes the listening socket: the kernel resets every connection made to it.
    void resetConnections();

private:
    int m_fd = -1;
    quint16 m_port = 0;
};
