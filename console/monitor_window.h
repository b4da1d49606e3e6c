#pragma once

#include "csv_record.h"
#include "dialogs.h"
#include "poll_scheduler.h"
#include "record_panel.h"
#include "series_store.h"

#include <QWidget>
#include <functional>
#include <memory>

class QCheckBox;
class QChartView;
class QComboBox;
class QLabel;
class QPushButton;
class TrendChart;

// The monitoring window ("连续监测"): starts and stops continuous reading,
// draws the readings, keeps their statistics and a CSV record. The work is
// done by the scheduler, the series store and the record; this only shows them.
class frmMonitor : public QWidget
{
    Q_OBJECT

public:
    frmMonitor(PollTarget &target, PollScheduler::TickSource tick, Dialogs dialogs,
               PollScheduler::WallClock wallClock = &QDateTime::currentDateTime, QWidget *parent = nullptr);
    ~frmMonitor() override;

    PollScheduler &scheduler() { return m_scheduler; }
    const SeriesStore &store() const { return m_store; }
    const CsvRecord &record() const { return m_record; }
    QChartView *chartView() const;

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
    void buildControls();
    // Starts the scheduler; false, with the reason shown and in *why, if it cannot.
    bool startPolling(QString *why);
    void start();
    void stop();
    void savePicture();
    void onRow(const PollRow &row);
    void onStopped(const QString &reason);
    void showStatus(const QString &text);
    void updateButtons();
    void updateCounters();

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
    TrendChart *m_chartView = nullptr;
    QLabel *m_stats[SeriesStore::SeriesCount][4] = {};
    QLabel *m_counters = nullptr;
    QLabel *m_problem = nullptr;
    std::unique_ptr<RecordPanel> m_recordPanel;
    QLabel *m_status = nullptr;
};
