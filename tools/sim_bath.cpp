/*
 * Models the true temperature of two channels, which moves to a new target at once or in a
 * straight line. Nothing runs in the background: each query works out the value from the clock and
 * the last step. A clock passed in replaces the built-in timer.
 */
#include "kv37sim.h"

#include <QStringList>

SimBath::SimBath(double ch1, double ch2, Clock clock)
    : m_clock(std::move(clock))
    , m_from{ch1, ch2}
    , m_to{ch1, ch2}
{
    m_started.start();
    m_stepAt = nowMs();
}

qint64 SimBath::nowMs() const
{
    return m_clock ? m_clock() : m_started.elapsed();
}

void SimBath::step(double ch1, double ch2)
{
    // Taken before the new values: a step in the middle of settling sets out from there.
    const double from[2] = {trueCelsius(1), trueCelsius(2)};
    m_from[0] = from[0];
    m_from[1] = from[1];
    m_to[0] = ch1;
    m_to[1] = ch2;
    m_stepAt = nowMs();
    m_rampMs = m_settleMs;
}

double SimBath::trueCelsius(int channel) const
{
    const int i = channel == 2 ? 1 : 0;
    // With 20 to 30 °C over 1000 ms, 250 ms after the step gives share 0.25 and 22.5 °C. A ramp of
    // 0 returns early, before the division.
    const qint64 since = nowMs() - m_stepAt;
    if (m_rampMs <= 0 || since >= m_rampMs)
        return m_to[i];
    const double share = double(qMax<qint64>(0, since)) / m_rampMs;
    return m_from[i] + (m_to[i] - m_from[i]) * share;
}

double SimBath::targetCelsius(int channel) const
{
    return m_to[channel == 2 ? 1 : 0];
}

bool SimBath::parseTemperatures(const QString &text, double *ch1, double *ch2)
{
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() > 2)
        return false;
    double values[2] = {0.0, 0.0};
    // One value serves both channels; the outputs stay untouched on failure.
    for (int i = 0; i < parts.size(); ++i) {
        bool ok = false;
        values[i] = parts.at(i).trimmed().toDouble(&ok);
        // Written so that NaN fails too.
        if (!ok || !(values[i] >= kMinCelsius && values[i] <= kMaxCelsius))
            return false;
    }
    *ch1 = values[0];
    *ch2 = parts.size() == 2 ? values[1] : values[0];
    return true;
}
