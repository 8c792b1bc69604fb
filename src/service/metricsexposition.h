// The status document in the Prometheus text exposition format.
#pragma once

#include "processstats.h"

#include <QByteArray>
#include <QJsonObject>

// status: StatusBoard::toJson()'s document; process: the process_* metrics
// (those not known are left out). Pure: the same input gives the same text.
QByteArray metricsExposition(const QJsonObject &status, const ProcessStats &process = {});
