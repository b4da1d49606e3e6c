#pragma once

#include "calib_worker.h"
#include "dialogs.h"
#include "engine.h"

#include <QDateTime>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QChartView;
class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QLineSeries;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QThread;
class QValueAxis;

// "校准与检验": borrows the console's line (the main window closes its port
// before and opens it again after) and checks a rack of modules against a
// reference, at one or more points, and for a calibration trims their
// offsets; a row per module, the reference's trend, and a report folder
// with the run, its summary and a certificate per module. A stopped run is
// kept in that folder and goes on from where it stood.
class frmCalib : public QWidget
{
    Q_OBJECT

public:
    using WallClock = std::function<QDateTime()>;

    // addresses: the modules to offer ("1-32"), empty for none.
    frmCalib(int port, const LineFraming &framing, WorkerLineFactory factory, Dialogs dialogs, MessageFn message,
             const QString &addresses, WallClock wallClock = &QDateTime::currentDateTime, QWidget *parent = nullptr);
    ~frmCalib() override;

    bool running() const { return m_running; }
    // The run shown: as it last stood, or as opened; none before the first.
    const std::optional<CalibRun> &run() const { return m_run; }
    QString statusText() const;
    QString folder() const;
    // The texts of a module's row, column by column; empty when it has none.
    QStringList rowTexts(int address) const;
    // Readings of the reference drawn so far.
    int trendPoints() const;

public slots:
    // "检验": measures only, never writes.
    void check();
    // "调整": as found, the offsets corrected, as left.
    void adjust();
    void stop();
    // "打开记录…": a run saved before, to go on with or to report again.
    void openRun();
    // "保存报告": the run, its summary and the certificates into the report folder.
    bool saveReport();
    void chooseFolder();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void buildControls();
    void start(bool adjust);
    // The plan as typed; nullopt, with the reason said, when it cannot run.
    std::optional<CalibPlan> typedPlan(bool adjust);
    QString problemText(const CalibPlan &plan) const;
    void showPlan(const CalibPlan &plan);
    void buildTable();
    void showRows();
    void onProgress(const CalibRun &run, const CalibProgress &progress, double seconds);
    void onMoveAsked(int point, bool left);
    void onFinished(const CalibRun &run, Calibrator::Outcome outcome, const QString &reason);
    void onSaveFailed(const QString &path, const QString &why);
    QString referenceText(int point, std::optional<double> reading) const;
    QString progressText(const CalibProgress &progress) const;
    QString summaryText() const;
    void addTrendPoint(double seconds, double celsius);
    void clearTrend();
    void showStatus(const QString &text);
    void updateButtons();
    void finishThread();

    int m_port;
    LineFraming m_framing;
    Dialogs m_dialogs;
    MessageFn m_message;
    WallClock m_wallClock;
    QThread *m_thread = nullptr;
    std::unique_ptr<CalibWorker> m_worker;
    bool m_usable = false;
    bool m_running = false;
    bool m_stopAsked = false;
    bool m_saveFailureSaid = false;
    std::optional<CalibRun> m_run;
    QString m_runPath;
    // The trend's time goes on across the calls of a run that is stopped and resumed.
    double m_trendBase = 0;
    double m_trendLast = 0;
    double m_trendLow = 0;
    double m_trendHigh = 0;

    QLineEdit *m_addresses = nullptr;
    QCheckBox *m_ch1 = nullptr;
    QCheckBox *m_ch2 = nullptr;
    QLineEdit *m_points = nullptr;
    QDoubleSpinBox *m_tolerance = nullptr;
    QSpinBox *m_stableFor = nullptr;
    QDoubleSpinBox *m_stableWithin = nullptr;
    QSpinBox *m_samples = nullptr;
    QSpinBox *m_settleLimit = nullptr;
    QSpinBox *m_adjustPoint = nullptr;
    QLineEdit *m_operator = nullptr;
    QLineEdit *m_instrument = nullptr;
    QLineEdit *m_folder = nullptr;
    QPushButton *m_chooseFolder = nullptr;
    QPushButton *m_check = nullptr;
    QPushButton *m_adjust = nullptr;
    QPushButton *m_stop = nullptr;
    QPushButton *m_open = nullptr;
    QPushButton *m_save = nullptr;
    QTableWidget *m_table = nullptr;
    QChartView *m_chartView = nullptr;
    QLineSeries *m_trend = nullptr;
    QValueAxis *m_axisX = nullptr;
    QValueAxis *m_axisY = nullptr;
    QLabel *m_status = nullptr;
};
