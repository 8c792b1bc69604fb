// pobridctl status --check: the status document as the one line and exit code of a monitoring plugin.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// The verdict of Nagios, Icinga or Zabbix plugins: OK when every link's line
// is open and no channel's last connection attempt failed; WARNING for such a
// failed attempt or a link retrying its line for less than
// RETRYING_CRITICAL_SECONDS; CRITICAL for a link lost, given up, stopped or
// retrying longer; UNKNOWN when there is no answer to judge.
class StatusCheck
{
public:
    enum Code { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

    // A line that has never opened is a start-up matter for this long.
    static constexpr qint64 RETRYING_CRITICAL_SECONDS = 300;

    // status: the service's answer; ages are counted from its "now".
    explicit StatusCheck(const QJsonObject &status);
    // No answer: why (e.g. "pobrid is not running").
    static StatusCheck unknown(const QString &reason);

    Code code() const { return m_code; }
    // "POBRID WARNING: link x retrying for 30 s (open ...) | links=1 ...", with a line feed.
    QString text() const;

private:
    StatusCheck() = default;
    void problem(Code code, const QString &text);

    Code m_code = Ok;
    QString m_summary;
    QStringList m_problems;
    QString m_performance;
};
