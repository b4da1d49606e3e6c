/*
 * Keeps a bounded history of readings for three series, and answers with statistics since a time
 * or with the line for a span. push() appends to a track's points and to its newest block, and
 * lets the oldest point go past kMaxPoints. A point's number since the track began is `dropped`
 * plus its index; blocks start at multiples of kBlockSize in that count, which is how stats() and
 * runs() find the block for a point. Both seek their start by binary search, so rows must be added
 * in time order.
 */
#include "series_store.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr float kGap = std::numeric_limits<float>::quiet_NaN();
constexpr quint64 kBlock = SeriesStore::kBlockSize;

// The lowest and highest reading of a slice of time, as it is walked.
struct Slice {
    qint64 end = 0;
    bool readings = false;
    bool values = false;
    QPointF low;
    QPointF high;

    // A missed reading marks the slice as read without giving it a value; runs() makes a gap of a
    // slice with no value at all. Of equal values the earliest stays.
    void take(qint64 t, float v)
    {
        readings = true;
        if (std::isnan(v))
            return;
        if (!values || v < low.y())
            low = QPointF(double(t), v);
        if (!values || v > high.y())
            high = QPointF(double(t), v);
        values = true;
    }
};

} // namespace

void SeriesStore::push(Track &track, qint64 t, std::optional<double> value)
{
    const Point p {t, value ? float(*value) : kGap};
    const quint64 index = track.dropped + track.points.size();
    track.points.push_back(p);
    if (index % kBlock == 0)
        track.blocks.emplace_back();
    Block &b = track.blocks.back();
    b.lastT = t;
    if (!std::isnan(p.v)) {
        if (b.values == 0 || p.v < b.low.v)
            b.low = p;
        if (b.values == 0 || p.v > b.high.v)
            b.high = p;
        b.sum += p.v;
        b.lastValue = p.v;
        ++b.values;
    }
    if (track.points.size() > size_t(kMaxPoints)) {
        track.points.pop_front();
        ++track.dropped;
        // The front block goes when the last of its 64 readings has left. Until then its sums
        // still cover readings that are gone, so stats() and runs() use a block only from its
        // first reading on.
        if (track.dropped % kBlock == 0)
            track.blocks.pop_front();
    }
}

void SeriesStore::add(const PollRow &row)
{
    const qint64 t = row.time.toMSecsSinceEpoch();
    push(m_tracks[Ch1], t, row.ch1);
    push(m_tracks[Ch2], t, row.ch2);
    // A row that did not ask for the module temperature adds nothing, so it makes no gap in that
    // line.
    if (row.modulePolled)
        push(m_tracks[Module], t, row.module);
}

void SeriesStore::addBreak(qint64 t)
{
    for (Track &track : m_tracks) {
        // One gap is enough: a track that is empty or ends in one gets no second.
        if (!track.points.empty() && !std::isnan(track.points.back().v))
            push(track, t, std::nullopt);
    }
}

void SeriesStore::clear()
{
    for (Track &track : m_tracks)
        track = Track();
}

bool SeriesStore::isEmpty() const
{
    // add() fills Ch2 together with Ch1, so Ch2 needs no look.
    return m_tracks[Ch1].points.empty() && m_tracks[Module].points.empty();
}

qint64 SeriesStore::firstTime() const
{
    qint64 t = std::numeric_limits<qint64>::max();
    for (const Track &track : m_tracks) {
        if (!track.points.empty())
            t = std::min(t, track.points.front().t);
    }
    return isEmpty() ? 0 : t;
}

qint64 SeriesStore::lastTime() const
{
    qint64 t = std::numeric_limits<qint64>::min();
    for (const Track &track : m_tracks) {
        if (!track.points.empty())
            t = std::max(t, track.points.back().t);
    }
    return isEmpty() ? 0 : t;
}

size_t SeriesStore::lowerBound(const Track &track, qint64 t)
{
    const auto it = std::lower_bound(track.points.begin(), track.points.end(), t,
                                     [](const Point &p, qint64 at) { return p.t < at; });
    return size_t(it - track.points.begin());
}

SeriesStore::Stats SeriesStore::stats(Series s, qint64 from) const
{
    const Track &track = m_tracks[s];
    Stats stats;
    double sum = 0;
    auto takeValue = [&](float v) {
        if (stats.count == 0)
            stats.min = stats.max = v;
        stats.min = std::min(stats.min, double(v));
        stats.max = std::max(stats.max, double(v));
        stats.last = v;
        sum += v;
        ++stats.count;
    };

    const size_t end = track.points.size();
    size_t i = lowerBound(track, from);
    // One by one up to a block's start, then whole blocks.
    for (; i < end && (track.dropped + i) % kBlock != 0; ++i) {
        if (!std::isnan(track.points[i].v))
            takeValue(track.points[i].v);
    }
    if (i < end) {
        // Place of the block among those still held. With 100 readings dropped and i starting at
        // 0, numbers 100 to 127 are taken singly; number 128 is in block 2, the front block is 1,
        // so `first` is 1.
        const size_t first = size_t((track.dropped + i) / kBlock - track.dropped / kBlock);
        for (size_t b = first; b < track.blocks.size(); ++b) {
            const Block &block = track.blocks[b];
            if (block.values == 0)
                continue;
            if (stats.count == 0)
                stats.min = block.low.v, stats.max = block.high.v;
            stats.min = std::min(stats.min, double(block.low.v));
            stats.max = std::max(stats.max, double(block.high.v));
            stats.last = block.lastValue;
            sum += block.sum;
            stats.count += block.values;
        }
    }
    if (stats.count > 0)
        stats.mean = sum / stats.count;
    return stats;
}

QList<QList<QPointF>> SeriesStore::runs(Series s, qint64 from, qint64 to, int buckets) const
{
    QList<QList<QPointF>> out;
    QList<QPointF> run;
    auto endRun = [&] {
        if (!run.isEmpty())
            out << run;
        run.clear();
    };

    const Track &track = m_tracks[s];
    const size_t first = lowerBound(track, from);
    const size_t last = lowerBound(track, to + 1);
    if (first >= last)
        return out;

    if (buckets <= 0 || last - first <= 2 * size_t(buckets)) {
        for (size_t i = first; i < last; ++i) {
            const Point &p = track.points[i];
            if (std::isnan(p.v))
                endRun();
            else
                run << QPointF(double(p.t), p.v);
        }
        endRun();
        return out;
    }

    // Lowest and highest of each slice keep the peaks a plain stride would miss.
    const double width = double(to - from + 1) / buckets;
    int bucket = 0;
    Slice slice;
    // Rounded up to whole milliseconds: of 1000 ms in 3 slices, the first two end at 334 and 667
    // after `from`.
    slice.end = from + qint64(std::ceil(width));
    auto closeSlice = [&] {
        // A slice with no readings at all adds nothing and ends nothing, so the line runs on
        // across it.
        if (slice.values) {
            const bool lowFirst = slice.low.x() <= slice.high.x();
            run << (lowFirst ? slice.low : slice.high);
            // A slice with one value gives one point, not the same one twice.
            if (slice.low != slice.high)
                run << (lowFirst ? slice.high : slice.low);
        } else if (slice.readings) {
            endRun();
        }
        slice = Slice();
        ++bucket;
        slice.end = from + qint64(std::ceil((bucket + 1) * width));
    };

    size_t i = first;
    while (i < last) {
        const quint64 index = track.dropped + i;
        const Point &p = track.points[i];
        // The last slice stays open here, so that rounding of the widths leaves no reading
        // outside.
        while (p.t >= slice.end && bucket < buckets - 1)
            closeSlice();
        // A whole block inside the slice counts at once.
        if (index % kBlock == 0 && i + kBlock <= last) {
            const Block &block = track.blocks[size_t(index / kBlock - track.dropped / kBlock)];
            // The block's first reading is in the slice already; if its last one is too, its low
            // and high stand for all 64.
            if (block.lastT < slice.end || bucket == buckets - 1) {
                slice.readings = true;
                if (block.values > 0) {
                    slice.take(block.low.t, block.low.v);
                    slice.take(block.high.t, block.high.v);
                }
                i += kBlock;
                continue;
            }
        }
        slice.take(p.t, p.v);
        ++i;
    }
    closeSlice();
    endRun();
    return out;
}
