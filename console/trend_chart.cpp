/*
 * Draws a SeriesStore as lines with gaps, on a time axis and a temperature axis that it fits to
 * what is shown. The constructor builds the chart, the axes and the two channel lines; draw then
 * picks the time range, lets drawLine fill one series after another, and sets the axes from the
 * lowest and highest value met on the way. Each line keeps a pool of QLineSeries, one per unbroken
 * run, which grows when needed and is emptied but not deleted when fewer runs are left.
 */
#include "trend_chart.h"

#include <QChart>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QLegendMarker>
#include <QLineSeries>
#include <QScatterSeries>
#include <QValueAxis>
#include <cmath>
#include <memory>

namespace {

// Names and colours are indexed by SeriesStore::Series and must stay in its order. The names are
// only marked for translation here; addLine passes them through tr().
const char *const kSeriesNames[SeriesStore::SeriesCount] = {"CH1", "CH2", QT_TRANSLATE_NOOP("TrendChart", "模块温度")};
const QColor kSeriesColors[SeriesStore::SeriesCount] = {QColor(0x1f, 0x77, 0xb4), QColor(0xd6, 0x27, 0x28),
                                                        QColor(0x2c, 0xa0, 0x2c)};

} // namespace

const QList<TrendChart::Span> &TrendChart::spans()
{
    static const QList<Span> list = {{5 * 60, QT_TRANSLATE_NOOP("TrendChart", "5 分钟")},
                                      {60 * 60, QT_TRANSLATE_NOOP("TrendChart", "1 小时")},
                                      {24 * 60 * 60, QT_TRANSLATE_NOOP("TrendChart", "24 小时")},
                                      {0, QT_TRANSLATE_NOOP("TrendChart", "全部")}};
    return list;
}

const char *TrendChart::seriesName(SeriesStore::Series s)
{
    return kSeriesNames[s];
}

TrendChart::TrendChart(QWidget *parent)
    : QChartView(parent)
{
    setRenderHint(QPainter::Antialiasing);
    m_chart = new QChart;
    m_chart->legend()->setAlignment(Qt::AlignTop);
    m_chart->setMargins(QMargins(4, 4, 4, 4));
    m_axisX = new QDateTimeAxis;
    m_axisX->setTitleText(tr("时间"));
    m_axisX->setTickCount(7);
    m_axisY = new QValueAxis;
    m_axisY->setTitleText(tr("温度 (℃)"));
    m_axisY->setLabelFormat(QStringLiteral("%.1f"));
    // Qt Charts elides a label it finds short of room, the lowest one first ("-2…"): a cut number is a wrong one.
    m_axisX->setTruncateLabels(false);
    m_axisY->setTruncateLabels(false);
    // The axes join the chart before any line does: attachAxis works only with an axis the chart
    // already has.
    m_chart->addAxis(m_axisX, Qt::AlignBottom);
    m_chart->addAxis(m_axisY, Qt::AlignLeft);
    addLine(SeriesStore::Ch1);
    addLine(SeriesStore::Ch2);
    // The view made a chart of its own, which it gives up here without deleting.
    std::unique_ptr<QChart> unused(chart());
    // The old chart is deleted when the constructor returns, after the view has let go of it.
    setChart(m_chart);
}

// The module temperature joins the chart when it is first read: a legend
// marker shown after being hidden loses its label in Qt Charts.
void TrendChart::addLine(SeriesStore::Series s)
{
    Line &line = m_lines[s];
    line.color = kSeriesColors[s];
    // The line has no runs yet, so newRunSeries leaves this one's legend marker visible: it stands
    // for the whole line.
    line.first = newRunSeries(line);
    line.first->setName(tr(kSeriesNames[s]));
    line.dots = new QScatterSeries;
    line.dots->setColor(line.color);
    line.dots->setBorderColor(line.color);
    line.dots->setMarkerSize(5);
    m_chart->addSeries(line.dots);
    line.dots->attachAxis(m_axisX);
    line.dots->attachAxis(m_axisY);
    for (QLegendMarker *marker : m_chart->legend()->markers(line.dots))
        marker->setVisible(false);
}

QLineSeries *TrendChart::newRunSeries(Line &line)
{
    auto *series = new QLineSeries;
    QPen pen(line.color);
    pen.setWidthF(1.5);
    series->setPen(pen);
    m_chart->addSeries(series);
    series->attachAxis(m_axisX);
    series->attachAxis(m_axisY);
    // The new series is not in runs yet, so the list is empty just for the first one. Later runs
    // hide their markers, or the legend would name the line once per gap.
    if (!line.runs.isEmpty()) {
        for (QLegendMarker *marker : m_chart->legend()->markers(series))
            marker->setVisible(false);
    }
    line.runs << series;
    return series;
}

void TrendChart::drawLine(const SeriesStore &store, SeriesStore::Series s, qint64 from, qint64 to, double &low,
                          double &high)
{
    Line &line = m_lines[s];
    if (!line.first) {
        if (store.size(s) == 0)
            return;
        addLine(s);
    }
    const QList<QList<QPointF>> runs = store.runs(s, from, to, kBuckets);
    QList<QPointF> dots;
    // Counts the pooled series filled so far. Runs of 5, 1 and 4 points fill series 0 and 1, and
    // the single point becomes a dot.
    int used = 0;
    for (const QList<QPointF> &run : runs) {
        for (const QPointF &p : run) {
            low = std::min(low, p.y());
            high = std::max(high, p.y());
        }
        // A line needs two readings; a lone one between gaps is a dot.
        if (run.size() == 1) {
            dots << run.first();
            continue;
        }
        if (used == line.runs.size())
            newRunSeries(line);
        line.runs.at(used++)->replace(run);
    }
    // Series left over from a draw with more runs are emptied, or their old stretches would stay
    // on the chart.
    for (int i = used; i < line.runs.size(); ++i) {
        if (line.runs.at(i)->count() > 0)
            line.runs.at(i)->clear();
    }
    line.dots->replace(dots);
}

qint64 TrendChart::draw(const SeriesStore &store, int spanSeconds, qint64 nowMs)
{
    // With a last reading at 1,000,000 ms, a span of 300 s begins at 700,000 ms. A span of 0
    // begins at the first reading, or a minute back while the store is empty.
    const qint64 last = store.isEmpty() ? nowMs : store.lastTime();
    const qint64 from = spanSeconds > 0 ? last - qint64(spanSeconds) * 1000
                                        : (store.isEmpty() ? last - 60000 : store.firstTime());
    // A single reading shown over everything held gives from equal to last; the axis still gets a
    // second of width.
    const qint64 to = qMax(last, from + 1000);

    // The limits start the wrong way round, so the first point sets both. If they are still so
    // after the loop, nothing was drawn and 0 to 50 is used.
    double low = HUGE_VAL;
    double high = -HUGE_VAL;
    for (int s = 0; s < SeriesStore::SeriesCount; ++s)
        drawLine(store, SeriesStore::Series(s), from, to, low, high);

    m_axisX->setFormat(spanSeconds > 0 && spanSeconds <= 3600 ? QStringLiteral("HH:mm:ss") : QStringLiteral("MM-dd HH:mm"));
    m_axisX->setRange(QDateTime::fromMSecsSinceEpoch(from), QDateTime::fromMSecsSinceEpoch(to));
    if (low > high) {
        low = 0;
        high = 50;
    }
    // Room above and below, and never a flat line squeezed into nothing.
    const double pad = qMax((high - low) * 0.1, 0.5);
    // Readings from 20 to 30 get a pad of 1 and the range 19 to 31; a flat 25 gets 24.5 to 25.5.
    // applyNiceNumbers then moves the ends to round figures.
    m_axisY->setRange(low - pad, high + pad);
    m_axisY->applyNiceNumbers();
    return from;
}
