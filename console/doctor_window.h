#pragma once

#include "line_doctor.h"
#include "worker_line.h"

#include <QDialog>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QThread;

// Runs the doctor and the rescue on its own thread and reports through signals.
class DoctorWorker : public QObject
{
    Q_OBJECT

public:
    DoctorWorker(WorkerLine line, int port, LineSettings current);
    ~DoctorWorker() override;

    // Asked between the steps of a run.
    std::atomic_bool stop{false};

public slots:
    void examine();
    void rescue();

signals:
    void progressed(const DoctorProgress &progress);
    void examined(const DoctorReport &report);
    void rescueProgressed(qint64 elapsedMs, qint64 totalMs, int attempts);
    void rescued(const RescueReport &report);

private:
    LineDoctor makeDoctor();

    WorkerLine m_line;
    int m_port;
    LineSettings m_current;
};

// The window of "通讯诊断": runs the doctor on one port as soon as it is
// shown, shows each step as it runs and the finding with its evidence, and
// offers to open the port with the settings found or to run the rescue. The
// main window closes the port before and reopens it after.
class frmDoctor : public QDialog
{
    Q_OBJECT

public:
    frmDoctor(int port, const LineSettings &current, WorkerLineFactory factory, QWidget *parent = nullptr);
    ~frmDoctor() override;

    DoctorWorker &worker() { return *m_worker; }
    // The last finding, once the doctor has ended.
    const std::optional<DoctorReport> &report() const { return m_report; }
    const std::optional<RescueReport> &rescueReport() const { return m_rescue; }
    bool running() const { return m_run != Run::Idle; }

signals:
    // "按此设置打开": the main window opens the port so.
    void settingsTaken(const LineSettings &settings);

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void reject() override;

private:
    void buildControls();
    void start();
    void startRescue();
    void stopRun();
    void onProgress(const DoctorProgress &progress);
    void onExamined(const DoctorReport &report);
    void onRescueProgress(qint64 elapsedMs, qint64 totalMs, int attempts);
    void onRescued(const RescueReport &report);
    void takeSettings();
    void updateButtons();
    void finishThread();

    int m_port;
    LineSettings m_current;
    QThread *m_thread = nullptr;
    std::unique_ptr<DoctorWorker> m_worker;
    bool m_started = false;
    enum class Run { Idle, Examining, Rescuing };
    Run m_run = Run::Idle;
    std::optional<DoctorReport> m_report;
    std::optional<RescueReport> m_rescue;
    std::optional<LineSettings> m_offer;  // what "按此设置打开" opens with

    QLabel *m_settingsLabel = nullptr;
    QProgressBar *m_progress = nullptr;
    QPlainTextEdit *m_steps = nullptr;
    QLabel *m_finding = nullptr;
    QPlainTextEdit *m_evidence = nullptr;
    QPushButton *m_stop = nullptr;
    QPushButton *m_open = nullptr;
    QPushButton *m_rescueButton = nullptr;
    QLabel *m_rescueHint = nullptr;
    QProgressBar *m_rescueProgress = nullptr;
    QPushButton *m_cancelRescue = nullptr;
    QPushButton *m_close = nullptr;
};

Q_DECLARE_METATYPE(DoctorProgress)
Q_DECLARE_METATYPE(DoctorReport)
Q_DECLARE_METATYPE(RescueReport)
Q_DECLARE_METATYPE(LineSettings)
