// The status document as a person reads it: one block per link.
#pragma once

#include <QJsonObject>
#include <QString>

// status: the document the service answers a "status" request with. Ages
// ("for 3 s", "2 min ago") are counted from its "now".
QString statusText(const QJsonObject &status);

// "3 s", "2 min", "1 h 5 min", "2 d 3 h".
QString durationText(qint64 seconds);
