/*
 * Checks SeriesStore, which keeps the readings of each channel over time and gives them back as
 * lines to draw and as statistics. The tests add PollRows one second or more apart, then ask for
 * runs(), unbroken stretches of points, or stats() from a start time on. The small tests compare
 * with values worked out by hand; the last one compares the store's summaries with its own
 * unthinned readings. Rows have to be added in time order, and the times asked for are
 * milliseconds since the epoch.
 */
#include "reading_status.h"
#include "series_store.h"

#include <QRandomGenerator>
#include <QtTest>
#include <cmath>

namespace {

// Seconds in row() and at() both count from here, so row(3, ...) and at(3) mean the same moment.
const QDateTime kStart(QDate(2026, 12, 13), QTime(8, 0));

// Status follows ch1 alone, and ch2 has a value unless told otherwise, so a missed ch1 leaves the
// other channel whole.
PollRow row(int second, std::optional<double> ch1, std::optional<double> ch2 = 30.0)
{
    PollRow r;
    r.time = kStart.addSecs(second);
    r.ch1 = ch1;
    r.ch2 = ch2;
    r.status = ch1 ? ReadingStatus::ok() : QStringLiteral("no reply");
    return r;
}

qint64 at(int second)
{
    return kStart.addSecs(second).toMSecsSinceEpoch();
}

// The y values of each run.
QList<QList<double>> values(const QList<QList<QPointF>> &runs)
{
    QList<QList<double>> out;
    for (const auto &run : runs) {
        QList<double> ys;
        // Rounding to one decimal lets the results be compared with literals such as 25.1,
        // whatever small error the stored number carries.
        for (const QPointF &p : run)
            ys << std::round(p.y() * 10) / 10;
        out << ys;
    }
    return out;
}

} // namespace

class TestSeriesStore : public QObject
{
    Q_OBJECT

private slots:
    void missedReadingIsAGap();
    void stopIsAGap();
    void statisticsOverTheSpan();
    void manyReadingsKeepTheirPeaks();
    void holdsAtMostADayAtOneSecond();
    void moduleOnlyWhenPolled();
    void summariesAgreeWithTheReadings();
};

void TestSeriesStore::missedReadingIsAGap()
{
    SeriesStore store;
    store.add(row(0, 25.0));
    store.add(row(1, 25.1));
    store.add(row(2, std::nullopt));
    store.add(row(3, 25.3));
    store.add(row(4, 25.4));
    // Not a zero, and not a line across: two runs.
    QCOMPARE(values(store.runs(SeriesStore::Ch1, at(0), at(4), 300)),
             (QList<QList<double>>{{25.0, 25.1}, {25.3, 25.4}}));
    // The row at second 2 still held a ch2 value, so a gap in one channel must not cut the other.
    QCOMPARE(values(store.runs(SeriesStore::Ch2, at(0), at(4), 300)).size(), 1);
}

void TestSeriesStore::stopIsAGap()
{
    SeriesStore store;
    store.add(row(0, 25.0));
    store.add(row(1, 25.1));
    // Readings on both sides are good, so no missing value marks the gap; the break has to be
    // recorded by itself.
    store.addBreak(at(2));
    store.add(row(3600, 26.0));
    store.add(row(3601, 26.1));
    QCOMPARE(store.runs(SeriesStore::Ch1, at(0), at(3601), 300).size(), 2);
}

void TestSeriesStore::statisticsOverTheSpan()
{
    SeriesStore store;
    store.add(row(0, 10.0));
    store.add(row(100, std::nullopt));
    store.add(row(200, 20.0));
    store.add(row(300, 30.0));
    const SeriesStore::Stats all = store.stats(SeriesStore::Ch1, at(0));
    QCOMPARE(all.count, 3);
    QCOMPARE(all.min, 10.0);
    QCOMPARE(all.max, 30.0);
    // The missed reading is left out of the mean and not taken as zero: 60 / 3 is 20, where 60 / 4
    // would give 15.
    QCOMPARE(all.mean, 20.0);
    QCOMPARE(all.last, 30.0);
    // The start lies between two readings, so those at 200 and 300 count: (20 + 30) / 2 is 25.
    const SeriesStore::Stats recent = store.stats(SeriesStore::Ch1, at(150));
    QCOMPARE(recent.count, 2);
    QCOMPARE(recent.mean, 25.0);
    // One second after the last reading nothing is left, and count 0 is how that shows.
    QCOMPARE(store.stats(SeriesStore::Ch1, at(301)).count, 0);
}

void TestSeriesStore::manyReadingsKeepTheirPeaks()
{
    SeriesStore store;
    // A flat line with one spike and one dip, each a single reading wide, which averaging or
    // taking every n-th reading would lose.
    for (int s = 0; s < 3600; ++s)
        store.add(row(s, s == 1234 ? 99.0 : (s == 2345 ? -5.0 : 25.0)));
    const auto runs = store.runs(SeriesStore::Ch1, at(0), at(3599), 100);
    QCOMPARE(runs.size(), 1);
    // 3600 readings in 100 buckets are about 36 each. A bucket may give two points, its lowest and
    // its highest, hence the limit of 200.
    QVERIFY(runs.first().size() <= 200);
    double low = 1e9, high = -1e9, lastX = -1;
    for (const QPointF &p : runs.first()) {
        low = qMin(low, p.y());
        high = qMax(high, p.y());
        // Strictly rising: the two points of a bucket come in the order they were read, whichever
        // is the higher.
        QVERIFY(p.x() > lastX);  // in time order
        lastX = p.x();
    }
    QCOMPARE(high, 99.0);
    QCOMPARE(low, -5.0);
}

void TestSeriesStore::holdsAtMostADayAtOneSecond()
{
    SeriesStore store;
    const int total = SeriesStore::kMaxPoints + 100;
    for (int s = 0; s < total; ++s)
        store.add(row(s, s));
    QCOMPARE(store.size(SeriesStore::Ch1), SeriesStore::kMaxPoints);
    // The oldest readings left; the newest are all there.
    QCOMPARE(store.firstTime(), at(100));
    QCOMPARE(store.lastTime(), at(total - 1));
    // Also catches a minimum that was kept from a reading no longer held.
    QCOMPARE(store.stats(SeriesStore::Ch1, 0).min, 100.0);
}

void TestSeriesStore::moduleOnlyWhenPolled()
{
    SeriesStore store;
    store.add(row(0, 25.0));
    PollRow withModule = row(1, 25.1);
    withModule.modulePolled = true;
    withModule.module = 24.8;
    store.add(withModule);
    // The plain first row adds nothing to the module series, while both rows count for the
    // channel.
    QCOMPARE(store.size(SeriesStore::Module), 1);
    QCOMPARE(store.size(SeriesStore::Ch1), 2);
}

void TestSeriesStore::summariesAgreeWithTheReadings()
{
    // A day and more of readings with missed ones, so that the oldest leave:
    // statistics and long lines from the summed-up blocks must agree with the
    // readings themselves at every start.
    QRandomGenerator random(37);
    SeriesStore store;
    const int total = SeriesStore::kMaxPoints + 1000;
    for (int s = 0; s < total; ++s) {
        const bool missed = random.bounded(10) == 0;
        // About one reading in ten is missed; the others lie between -50.0 and 149.9 in steps of
        // 0.1.
        store.add(row(s, missed ? std::nullopt : std::optional<double>(random.bounded(2000) / 10.0 - 50)));
    }
    const qint64 end = at(total - 1);
    for (int trial = 0; trial < 40; ++trial) {
        // Runs from 100 s before the first reading to 100 s past the last, so starts among dropped
        // readings and starts with nothing after them can both come up.
        const qint64 from = at(random.bounded(total + 200) - 100);
        // Every reading from `from` on, one by one.
        QList<double> readings;
        // With 0 buckets runs() does not thin, which gives the plain readings to compare with.
        for (const auto &run : store.runs(SeriesStore::Ch1, from, end, 0)) {
            for (const QPointF &p : run)
                readings << p.y();
        }
        const SeriesStore::Stats st = store.stats(SeriesStore::Ch1, from);
        QCOMPARE(st.count, int(readings.size()));
        // Past the end there is no smallest element to read and no size to divide by.
        if (readings.isEmpty())
            continue;
        double sum = 0;
        for (double v : readings)
            sum += v;
        QCOMPARE(st.min, *std::min_element(readings.begin(), readings.end()));
        QCOMPARE(st.max, *std::max_element(readings.begin(), readings.end()));
        QCOMPARE(st.last, readings.last());
        // The store may add up in another order than this loop, so the means agree only up to
        // rounding; the extremes and the last value are copies and must match exactly.
        QVERIFY(qAbs(st.mean - sum / readings.size()) < 1e-6);

        // The long line: only real readings, in time order, within its budget, and the extremes kept.
        const int buckets = 50 + trial;
        // Kept outside the loop over runs, so the order is checked from one run to the next as
        // well.
        double low = 1e9, high = -1e9, lastX = -1;
        int points = 0;
        for (const auto &run : store.runs(SeriesStore::Ch1, from, end, buckets)) {
            for (const QPointF &p : run) {
                QVERIFY(p.x() > lastX);
                lastX = p.x();
                QVERIFY(p.x() >= double(from) && p.x() <= double(end));
                low = qMin(low, p.y());
                high = qMax(high, p.y());
                ++points;
            }
        }
        // The budget is for the whole span and not for each run, however many gaps cut it up.
        QVERIFY(points <= 2 * buckets);
        // Beyond this size points had to be dropped, for example with 101 readings in 50 buckets;
        // that is when keeping the extremes is put to the test.
        if (readings.size() > 2 * buckets) {
            QCOMPARE(low, st.min);
            QCOMPARE(high, st.max);
        }
    }
}

QTEST_APPLESS_MAIN(TestSeriesStore)
#include "tst_series_store.moc"
