// What every link is doing right now: updated by the workers, read by the status request and the metrics endpoint.
#include "statusboard.h"

#include <QDateTime>
#include <QJsonArray>

namespace {

// Keeps a status record per link that workers update from their own threads and readers turn into
// JSON. StatusBoard is one process-wide instance mapping link names to shared LinkStatus records,
// created on the first lookup of a name. Each LinkStatus guards its fields with its own mutex:
// every public updater and toJson lock it, while setLine, setLink and channel expect it already
// held. Times are milliseconds since the epoch from a clock that callers can replace; zero or less
// means never and becomes null in JSON.
qint64 systemClock()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

LinkStatus::LinkStatus(const QString &name, Clock clock)
    : m_name(name)
    , m_clock(clock ? std::move(clock) : Clock(systemClock))
{
    // An empty clock falls back to the system clock. Both since times start at construction, so a
    // record that never changed state still shows when it appeared.
    m_lineSince = m_linkSince = m_clock();
}

void LinkStatus::setUsbAttachment(const QString &port)
{
    QMutexLocker locker(&m_lock);
    // Each setter replaces the whole attachment, so the latest call decides whether it reads as
    // USB or serial.
    m_attachment = QJsonObject {{QStringLiteral("kind"), QStringLiteral("usb")}, {QStringLiteral("port"), port}};
}

void LinkStatus::setSerialAttachment(const QString &appPort, const QString &devPort, int protocol)
{
    QMutexLocker locker(&m_lock);
    m_attachment = QJsonObject {{QStringLiteral("kind"), QStringLiteral("serial")},
                                {QStringLiteral("appPort"), appPort},
                                {QStringLiteral("devPort"), devPort},
                                {QStringLiteral("protocol"), protocol}};
}

void LinkStatus::setLine(const QString &state)
{
    // Caller holds m_lock. since moves only on a real change: reporting retrying twice keeps the
    // time of the first report, so since shows how long the line has been in its state.
    if (m_lineState != state) {
        m_lineState = state;
        m_lineSince = m_clock();
    }
}

void LinkStatus::setLink(const QString &state)
{
    // Same rule as setLine, for the link state.
    if (m_linkState != state) {
        m_linkState = state;
        m_linkSince = m_clock();
    }
}

void LinkStatus::lineStarted()
{
    QMutexLocker locker(&m_lock);
    setLine(QStringLiteral("retrying"));
}

void LinkStatus::lineUp()
{
    QMutexLocker locker(&m_lock);
    setLine(QStringLiteral("open"));
}

void LinkStatus::lineDown()
{
    QMutexLocker locker(&m_lock);
    setLine(QStringLiteral("lost"));
}

void LinkStatus::lineEnded(bool stopRequested)
{
    QMutexLocker locker(&m_lock);
    setLine(stopRequested ? QStringLiteral("stopped") : QStringLiteral("given up"));
}

void LinkStatus::lineError(const QString &error)
{
    QMutexLocker locker(&m_lock);
    // The error is kept apart from the state and survives later state changes; only a newer error
    // replaces it.
    m_lineError = error;
    m_lineErrorAt = m_clock();
}

void LinkStatus::bytesFromRegister(qint64 count)
{
    QMutexLocker locker(&m_lock);
    m_lineBytesIn += count;
}

void LinkStatus::bytesToRegister(qint64 count)
{
    QMutexLocker locker(&m_lock);
    m_lineBytesOut += count;
}

void LinkStatus::linkPaused()
{
    QMutexLocker locker(&m_lock);
    setLink(QStringLiteral("paused"));
    // Pausing closes both connections; their late reports are no losses.
    for (Channel &c : m_channels) {
        // since is reset only for channels that were not already idle.
        if (c.state != QLatin1String("idle")) {
            c.state = QStringLiteral("idle");
            c.since = m_clock();
        }
    }
}

void LinkStatus::linkWaiting()
{
    QMutexLocker locker(&m_lock);
    setLink(QStringLiteral("waiting for the version"));
}

void LinkStatus::linkRunning(int version)
{
    QMutexLocker locker(&m_lock);
    setLink(QStringLiteral("running"));
    // toJson shows the version as null while it is negative.
    m_version = version;
}

void LinkStatus::traceRecord()
{
    QMutexLocker locker(&m_lock);
    ++m_traceRecords;
}

LinkStatus::Channel *LinkStatus::channel(int number)
{
    // Out-of-range numbers give null, so every caller ignores reports for channels that do not
    // exist; the caller holds m_lock.
    return number >= 0 && number < CHANNELS ? &m_channels[number] : nullptr;
}

void LinkStatus::setRoute(const QString &via)
{
    QMutexLocker locker(&m_lock);
    m_via = via;
}

void LinkStatus::channelConnecting(int number, const QString &host, quint16 port)
{
    QMutexLocker locker(&m_lock);
    // Records the target and the time; counters change only on the outcome.
    if (Channel *c = channel(number)) {
        c->state = QStringLiteral("connecting");
        c->host = host;
        c->port = port;
        c->since = m_clock();
    }
}

void LinkStatus::channelConnected(int number)
{
    QMutexLocker locker(&m_lock);
    Channel *c = channel(number);
    // A repeated connected report is ignored so that connections counts each connection once;
    // success clears lastAttemptFailed.
    if (!c || c->state == QLatin1String("connected"))
        return;
    c->state = QStringLiteral("connected");
    c->since = m_clock();
    ++c->connections;
    c->lastAttemptFailed = false;
}

void LinkStatus::channelDisconnected(int number)
{
    QMutexLocker locker(&m_lock);
    Channel *c = channel(number);
    // Reports for a channel already idle or lost are ignored, so a disconnect after a close, or a
    // second disconnect, counts nothing.
    if (!c || c->state == QLatin1String("idle") || c->state == QLatin1String("lost"))
        return;
    // A channel lost while connecting counts as a failed attempt, any other as a lost connection.
    // Example: connecting then disconnected gives failures 1 and lastAttemptFailed true; a later
    // connecting and connected gives connections 1 and clears the flag.
    if (c->state == QLatin1String("connecting")) {
        ++c->failures;
        c->lastAttemptFailed = true;
    } else {
        ++c->losses;
    }
    c->state = QStringLiteral("lost");
    c->since = m_clock();
}

void LinkStatus::channelClosed(int number)
{
    QMutexLocker locker(&m_lock);
    if (Channel *c = channel(number)) {
        // A deliberate close goes to idle without counting a loss and turns later disconnect
        // reports for the channel into no-ops.
        c->state = QStringLiteral("idle");
        c->since = m_clock();
    }
}

void LinkStatus::channelError(int number, const QString &error)
{
    QMutexLocker locker(&m_lock);
    if (Channel *c = channel(number)) {
        c->lastError = error;
        c->lastErrorAt = m_clock();
    }
}

void LinkStatus::bytesDropped(int number, qint64 count)
{
    QMutexLocker locker(&m_lock);
    if (Channel *c = channel(number))
        c->droppedBytes += count;
}

void LinkStatus::dataToServer(int number, qint64 count)
{
    QMutexLocker locker(&m_lock);
    if (Channel *c = channel(number)) {
        // Each call counts as one record plus its bytes.
        c->sentBytes += count;
        ++c->sentRecords;
        c->lastSentAt = m_clock();
    }
}

void LinkStatus::dataFromServer(int number, qint64 count)
{
    QMutexLocker locker(&m_lock);
    if (Channel *c = channel(number)) {
        c->receivedBytes += count;
        ++c->receivedRecords;
        c->lastReceivedAt = m_clock();
    }
}

QJsonObject LinkStatus::toJson() const
{
    // One lock for the whole snapshot, so all fields come from the same moment.
    QMutexLocker locker(&m_lock);
    QJsonArray channels;
    for (int i = 0; i < CHANNELS; ++i) {
        const Channel &c = m_channels[i];
        // via is link-wide and repeated in every channel's object.
        channels.append(QJsonObject {
            {QStringLiteral("channel"), i},
            {QStringLiteral("state"), c.state},
            {QStringLiteral("host"), c.host},
            {QStringLiteral("port"), c.port},
            {QStringLiteral("since"), StatusBoard::timeValue(c.since)},
            {QStringLiteral("bytesToServer"), c.sentBytes},
            {QStringLiteral("bytesFromServer"), c.receivedBytes},
            {QStringLiteral("dataRecordsToServer"), c.sentRecords},
            {QStringLiteral("dataRecordsFromServer"), c.receivedRecords},
            {QStringLiteral("connections"), c.connections},
            {QStringLiteral("via"), m_via},
            {QStringLiteral("connectionsLost"), c.losses},
            {QStringLiteral("connectionFailures"), c.failures},
            {QStringLiteral("lastAttemptFailed"), c.lastAttemptFailed},
            {QStringLiteral("bytesDropped"), c.droppedBytes},
            {QStringLiteral("lastError"), c.lastError.isEmpty() ? QJsonValue() : QJsonValue(c.lastError)},
            {QStringLiteral("lastErrorAt"), StatusBoard::timeValue(c.lastErrorAt)},
            {QStringLiteral("lastDataToServerAt"), StatusBoard::timeValue(c.lastSentAt)},
            {QStringLiteral("lastDataFromServerAt"), StatusBoard::timeValue(c.lastReceivedAt)},
        });
    }
    // Errors never recorded appear as null rather than as empty strings.
    return QJsonObject {
        {QStringLiteral("name"), m_name},
        {QStringLiteral("attachment"), m_attachment},
        {QStringLiteral("line"), QJsonObject {{QStringLiteral("state"), m_lineState},
                                              {QStringLiteral("since"), StatusBoard::timeValue(m_lineSince)},
                                              {QStringLiteral("bytesFromRegister"), m_lineBytesIn},
                                              {QStringLiteral("bytesToRegister"), m_lineBytesOut},
                                              {QStringLiteral("lastError"), m_lineError.isEmpty() ? QJsonValue() : QJsonValue(m_lineError)},
                                              {QStringLiteral("lastErrorAt"), StatusBoard::timeValue(m_lineErrorAt)}}},
        {QStringLiteral("link"), QJsonObject {{QStringLiteral("state"), m_linkState},
                                              {QStringLiteral("since"), StatusBoard::timeValue(m_linkSince)},
                                              {QStringLiteral("version"), m_version < 0 ? QJsonValue() : QJsonValue(m_version)}}},
        {QStringLiteral("channels"), channels},
        {QStringLiteral("traceRecords"), m_traceRecords},
    };
}

StatusBoard &StatusBoard::instance()
{
    // A function-local static: created on first use, with an initialization that C++ makes
    // thread-safe.
    static StatusBoard board;
    return board;
}

std::shared_ptr<LinkStatus> StatusBoard::link(const QString &name)
{
    QMutexLocker locker(&m_lock);
    // operator[] inserts an empty pointer for a new name, which is then filled, so every lookup of
    // a name returns the same record; nothing here removes one.
    std::shared_ptr<LinkStatus> &status = m_links[name];
    if (!status)
        status = std::make_shared<LinkStatus>(name);
    return status;
}

void StatusBoard::setService(const QJsonObject &service, qint64 startedAtMs)
{
    QMutexLocker locker(&m_lock);
    m_service = service;
    // A startedAtMs of 0 reads as not started: toJson then shows null and an uptime of 0.
    m_startedAt = startedAtMs;
}

void StatusBoard::setStopping(bool stopping)
{
    m_stopping = stopping;
}

bool StatusBoard::stopping() const
{
    return m_stopping;
}

QJsonObject StatusBoard::toJson() const
{
    QMutexLocker locker(&m_lock);
    const qint64 now = systemClock();
    QJsonObject service = m_service;
    service.insert(QStringLiteral("startedAt"), timeValue(m_startedAt));
    // Example: started 10 500 ms before now gives 10, the division truncating.
    service.insert(QStringLiteral("uptimeSeconds"), m_startedAt ? (now - m_startedAt) / 1000 : 0);
    QJsonArray links;
    // Each link's toJson takes that link's lock while the board's lock is held, so locks are
    // always taken board first, then link.
    for (const auto &status : m_links)
        links.append(status->toJson());
    return QJsonObject {{QStringLiteral("service"), service},
                        {QStringLiteral("now"), timeValue(now)},
                        {QStringLiteral("links"), links}};
}

QJsonValue StatusBoard::timeValue(qint64 ms)
{
    // Zero or negative means never, serialized as null; otherwise an ISO 8601 UTC time with
    // milliseconds.
    if (ms <= 0)
        return QJsonValue();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}
