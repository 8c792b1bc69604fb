// Turns the bench's measurements into bench/results: a JSON file and a Markdown table with the targets marked.
#pragma once

#include "procsampler.h"

#include <QJsonObject>
#include <QList>
#include <QString>

class Report
{
public:
    // before: the results of another run (an earlier build), shown beside this
    // run's figure for every target; empty for none.
    explicit Report(const QJsonObject &root, const QJsonObject &before = {}) : m_root(root), m_before(before) {}

    // Writes latest.json and latest.md to dir; findings (Markdown, may be
    // empty) is appended to latest.md as it stands.
    bool write(const QString &dir, const QString &findings = QString()) const;
    QString markdown() const;

    static bool writeSoak(const QString &file, int registers, int durationS, int intervalS, double ranS,
                          const QList<ProcSampler::Snapshot> &snapshots, const QList<qint64> &cycles,
                          const QList<int> &stalls, int mismatches, qint64 echoed, int exitCode);

private:
    static double number(const QJsonObject &root, const QString &path);
    double number(const QString &path) const;
    // pobrid's stream as a percentage of the ceiling measured beside it.
    static double ceilingShare(const QJsonObject &root, const QString &link);
    QString targets() const;

    QJsonObject m_root;
    QJsonObject m_before;
};
