// The register's end of one link as the bench sees it: bytes out, and an inbox of what came back with arrival times.
#pragma once

#include <QByteArray>
#include <QObject>

class RegisterEnd : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Bytes the register puts on its link.
    virtual void send(const QByteArray &bytes) = 0;

    // Bytes that arrived and were not yet consumed by the caller.
    QByteArray &inbox() { return m_inbox; }
    qint64 lastArrivalNs() const { return m_lastArrivalNs; }
    // When the first sign of pobrid's next transmission at or after sinceNs was
    // seen on the line, where the link announces one before its bytes (0: not known).
    virtual qint64 lineActivityNs(qint64 sinceNs) const
    {
        Q_UNUSED(sinceNs);
        return 0;
    }

signals:
    void arrived();

protected:
    void deliver(const QByteArray &bytes);
    // The same for bytes that were read off the line earlier, at arrivalNs.
    void deliverAt(const QByteArray &bytes, qint64 arrivalNs);

private:
    QByteArray m_inbox;
    qint64 m_lastArrivalNs = 0;
};
