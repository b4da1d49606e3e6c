#pragma once

#include "csv_record.h"
#include "dialogs.h"
#include "poll_scheduler.h"
#include "series_store.h"

#include <QWidget>
#include <functional>

class QCheckBox;
class QChart;
class QChartView;
class QComboBox;
class QDateTimeAxis;
class QLabel;
class QLineSeries;
class QPushButton;
class QScatterSeries;
class QValueAxis;

// The monitoring window ("连续监测"): starts and stops continuous reading,
// draws the readings, keeps their statistics and a CSV record. The work is
// done by the scheduler, the series store and the record; this only shows them.
class frmMonitor : public QWidget
{
    Q_OBJECT

public:
    // Slices of the time axis; beyond twice as many readings the chart shows each slice's extremes.
    static constexpr int kChartBuckets = 150;

    frmMonitor(PollTarget &target, PollScheduler::TickSource tick, Dialogs dialogs,
               PollScheduler::WallClock wallClock = &QDateTime::currentDateTime, QWidget *parent = nullptr);
    ~frmMonitor() override;

    PollScheduler &scheduler() { return m_scheduler; }
    const SeriesStore &store() const { return m_store; }
    const CsvRecord &record() const { return m_record; }
    QChartView *chartView() const { return m_chartView; }

    // Polls at the interval, recording to path (a record of ours is continued) if one is given.
    // Returns false, with the reason in words, if polling or recording could not start.
    bool startUnattended(int intervalSeconds, const QString &recordPath, QString *why);
    // Redraws the chart and the statistics from the store.
    void refresh();

signals:
    void logPolledChanged(bool on);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    struct Line {
        QLineSeries *first = nullptr;  // the one in the legend
        QList<QLineSeries *> runs;     // one per stretch without a gap
        QScatterSeries *dots = nullptr; // readings with a gap on both sides
        QColor color;
    };

    void buildControls();
    void buildChart();
    void addLine(SeriesStore::Series s);
    // Starts the scheduler; false, with the reason shown and in *why, if it cannot.
    bool startPolling(QString *why);
    void start();
    void stop();
    void toggleRecord();
    void savePicture();
    void onRow(const PollRow &row);
    void onStopped(const QString &reason);
    bool openRecord(const QString &path, CsvRecord::Mode mode, QString *why);
    void showStatus(const QString &text);
    void updateButtons();
    void updateCounters();
    void updateRecordLabel();
    QLineSeries *newRunSeries(Line &line);
    void drawLine(SeriesStore::Series s, qint64 from, qint64 to, double &low, double &high);

    PollScheduler m_scheduler;
    SeriesStore m_store;
    CsvRecord m_record;
    Dialogs m_dialogs;
    PollScheduler::WallClock m_wallClock;

    QPushButton *m_start = nullptr;
    QPushButton *m_stop = nullptr;
    QComboBox *m_interval = nullptr;
    QCheckBox *m_module = nullptr;
    QCheckBox *m_logPolled = nullptr;
    QComboBox *m_span = nullptr;
    QChartView *m_chartView = nullptr;
    QChart *m_chart = nullptr;
    QDateTimeAxis *m_axisX = nullptr;
    QValueAxis *m_axisY = nullptr;
    Line m_lines[SeriesStore::SeriesCount];
    QLabel *m_stats[SeriesStore::SeriesCount][4] = {};
    QLabel *m_counters = nullptr;
    QLabel *m_problem = nullptr;
    QPushButton *m_recordButton = nullptr;
    QLabel *m_recordLabel = nullptr;
    QLabel *m_status = nullptr;
};
