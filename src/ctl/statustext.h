// The status document as a person reads it: one block per link.
#pragma once

#include <QJsonObject>
#include <QString>

// status: the document the service answers a "status" request with. Times
// are shown in the local zone; ages ("3 s ago") are counted from its "now".
// Every text that came from outside is shown with control characters escaped.
QString statusText(const QJsonObject &status);

// "3 s", "2 min", "1 h 5 min", "2 d 3 h".
QString durationText(qint64 seconds);
