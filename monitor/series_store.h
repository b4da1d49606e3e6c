#pragma once

#include "poll_row.h"

#include <QList>
#include <QPointF>
#include <deque>

// The readings of continuous reading, per series, for the chart and its
// statistics. A missed reading is kept as a gap. Each series holds at most
// kMaxPoints readings (24 h at 1 s); older ones leave it (the record keeps them).
// Readings are summed up in blocks as they come, so that the statistics and
// the line of a long span cost about as much after a day as after a minute.
class SeriesStore
{
public:
    enum Series { Ch1, Ch2, Module, SeriesCount };

    static constexpr int kMaxPoints = 86400;
    static constexpr int kBlockSize = 64;

    struct Stats {
        int count = 0;   // readings with a value
        double last = 0;
        double min = 0;
        double max = 0;
        double mean = 0;
    };

    // ch1 and ch2 always; the module temperature when the row asked for it.
    void add(const PollRow &row);
    // Polling stopped at t: the line must not bridge the time until it starts again.
    void addBreak(qint64 t);
    void clear();

    int size(Series s) const { return int(m_tracks[s].points.size()); }
    bool isEmpty() const;
    // Times in ms since the epoch (UTC).
    qint64 firstTime() const;
    qint64 lastTime() const;

    // Value statistics of the readings at or after `from`.
    Stats stats(Series s, qint64 from) const;

    // The line of series s between from and to (ms since the epoch, x) as
    // runs without gaps. Beyond 2 × buckets readings, each of `buckets`
    // slices of time gives its lowest and highest value, in their order; a
    // slice with readings but no value is a gap.
    QList<QList<QPointF>> runs(Series s, qint64 from, qint64 to, int buckets) const;

private:
    struct Point {
        qint64 t;
        float v;  // NaN: missed
    };
    // kBlockSize readings in a row, counted from the first ever held.
    struct Block {
        Point low {0, 0};
        Point high {0, 0};
        qint64 lastT = 0;
        double sum = 0;
        float lastValue = 0;
        int values = 0;
    };
    struct Track {
        std::deque<Point> points;
        std::deque<Block> blocks;  // the first one may have lost readings at its front
        quint64 dropped = 0;       // readings that left the front
    };

    static void push(Track &track, qint64 t, std::optional<double> value);
    static size_t lowerBound(const Track &track, qint64 t);

    Track m_tracks[SeriesCount];
};
