#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

// One tick of continuous reading: what came back, or why nothing did.
struct PollRow
{
    QDateTime time;                 // when the tick began, local time
    std::optional<double> ch1;      // °C; empty when missed
    std::optional<double> ch2;
    std::optional<double> module;
    bool modulePolled = false;      // the module temperature was asked for
    QString status;                 // a word of ReadingStatus: the first trouble of the tick, or ok
};
