// The status document in the Prometheus text exposition format.
#pragma once

#include <QByteArray>
#include <QJsonObject>

// status: StatusBoard::toJson()'s document. Pure: the same document gives the same text.
QByteArray metricsExposition(const QJsonObject &status);
