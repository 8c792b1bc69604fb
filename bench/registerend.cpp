// The register's end of one link as the bench sees it: bytes out, and an inbox of what came back with arrival times.
#include "registerend.h"

#include "benchclock.h"

void RegisterEnd::deliver(const QByteArray &bytes)
{
    deliverAt(bytes, BenchClock::nowNs());
}

void RegisterEnd::deliverAt(const QByteArray &bytes, qint64 arrivalNs)
{
    if (bytes.isEmpty())
        return;
    m_lastArrivalNs = arrivalNs;
    m_inbox += bytes;
    emit arrived();
}
