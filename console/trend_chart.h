#pragma once

#include "series_store.h"

#include <QChartView>
#include <QColor>
#include <QList>

class QChart;
class QDateTimeAxis;
class QLineSeries;
class QScatterSeries;
class QValueAxis;

// The chart of a series store: CH1, CH2 and the module temperature against
// local time over a span; a missed reading is a gap, not a zero and not a
// line across. The monitoring window and the bus view's trend draw with it.
class TrendChart : public QChartView
{
    Q_OBJECT

public:
    // Slices of the time axis; beyond twice as many readings the chart shows each slice's extremes.
    static constexpr int kBuckets = 150;

    struct Span {
        int seconds;  // 0: everything held
        const char *name;
    };
    // Names as written in the source: show them through TrendChart::tr().
    static const QList<Span> &spans();
    static const char *seriesName(SeriesStore::Series s);

    explicit TrendChart(QWidget *parent = nullptr);

    // Draws the store over the span that ends with its last reading (or at
    // nowMs while it is empty); returns where the span begins.
    qint64 draw(const SeriesStore &store, int spanSeconds, qint64 nowMs);

private:
    struct Line {
        QLineSeries *first = nullptr;  // the one in the legend
        QList<QLineSeries *> runs;     // one per stretch without a gap
        QScatterSeries *dots = nullptr; // readings with a gap on both sides
        QColor color;
    };

    void addLine(SeriesStore::Series s);
    QLineSeries *newRunSeries(Line &line);
    void drawLine(const SeriesStore &store, SeriesStore::Series s, qint64 from, qint64 to, double &low, double &high);

    QChart *m_chart = nullptr;
    QDateTimeAxis *m_axisX = nullptr;
    QValueAxis *m_axisY = nullptr;
    Line m_lines[SeriesStore::SeriesCount];
};
