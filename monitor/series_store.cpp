#include "series_store.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
constexpr float kGap = std::numeric_limits<float>::quiet_NaN();
}

void SeriesStore::push(Points &points, qint64 t, std::optional<double> value)
{
    points.push_back({t, value ? float(*value) : kGap});
    if (points.size() > size_t(kMaxPoints))
        points.pop_front();
}

void SeriesStore::add(const PollRow &row)
{
    const qint64 t = row.time.toMSecsSinceEpoch();
    push(m_points[Ch1], t, row.ch1);
    push(m_points[Ch2], t, row.ch2);
    if (row.modulePolled)
        push(m_points[Module], t, row.module);
}

void SeriesStore::addBreak(qint64 t)
{
    for (Points &points : m_points) {
        if (!points.empty() && !std::isnan(points.back().v))
            push(points, t, std::nullopt);
    }
}

void SeriesStore::clear()
{
    for (Points &points : m_points)
        points.clear();
}

bool SeriesStore::isEmpty() const
{
    return m_points[Ch1].empty() && m_points[Module].empty();
}

qint64 SeriesStore::firstTime() const
{
    qint64 t = std::numeric_limits<qint64>::max();
    for (const Points &points : m_points) {
        if (!points.empty())
            t = std::min(t, points.front().t);
    }
    return isEmpty() ? 0 : t;
}

qint64 SeriesStore::lastTime() const
{
    qint64 t = std::numeric_limits<qint64>::min();
    for (const Points &points : m_points) {
        if (!points.empty())
            t = std::max(t, points.back().t);
    }
    return isEmpty() ? 0 : t;
}

SeriesStore::Points::const_iterator SeriesStore::lowerBound(const Points &points, qint64 t)
{
    return std::lower_bound(points.begin(), points.end(), t, [](const Point &p, qint64 at) { return p.t < at; });
}

SeriesStore::Stats SeriesStore::stats(Series s, qint64 from) const
{
    Stats stats;
    double sum = 0;
    const Points &points = m_points[s];
    for (auto it = lowerBound(points, from); it != points.end(); ++it) {
        if (std::isnan(it->v))
            continue;
        const double v = it->v;
        if (stats.count == 0)
            stats.min = stats.max = v;
        stats.min = std::min(stats.min, v);
        stats.max = std::max(stats.max, v);
        stats.last = v;
        sum += v;
        ++stats.count;
    }
    if (stats.count > 0)
        stats.mean = sum / stats.count;
    return stats;
}

QList<QList<QPointF>> SeriesStore::runs(Series s, qint64 from, qint64 to, int buckets) const
{
    QList<QList<QPointF>> out;
    const Points &points = m_points[s];
    const auto first = lowerBound(points, from);
    const auto last = lowerBound(points, to + 1);
    const qint64 count = qint64(std::distance(first, last));
    if (count == 0)
        return out;

    QList<QPointF> run;
    auto endRun = [&] {
        if (!run.isEmpty())
            out << run;
        run.clear();
    };

    if (buckets <= 0 || count <= 2 * qint64(buckets)) {
        for (auto it = first; it != last; ++it) {
            if (std::isnan(it->v))
                endRun();
            else
                run << QPointF(double(it->t), it->v);
        }
        endRun();
        return out;
    }

    // Lowest and highest of each slice keep the peaks a plain stride would miss.
    const double width = double(to - from + 1) / buckets;
    auto it = first;
    for (int b = 0; b < buckets && it != last; ++b) {
        const qint64 sliceEnd = from + qint64(std::ceil((b + 1) * width));
        const Point *low = nullptr;
        const Point *high = nullptr;
        bool any = false;
        for (; it != last && it->t < sliceEnd; ++it) {
            any = true;
            if (std::isnan(it->v))
                continue;
            if (!low || it->v < low->v)
                low = &*it;
            if (!high || it->v > high->v)
                high = &*it;
        }
        if (!any)
            continue;
        if (!low) {
            endRun();
            continue;
        }
        const Point *a = low->t <= high->t ? low : high;
        const Point *b2 = a == low ? high : low;
        run << QPointF(double(a->t), a->v);
        if (b2 != a)
            run << QPointF(double(b2->t), b2->v);
    }
    endRun();
    return out;
}
