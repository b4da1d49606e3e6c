/*
 * Runs the line doctor on a worker thread and shows its steps, finding and evidence in a dialog
 * that stays responsive. The window posts examine() or rescue() to the worker, and progress and
 * reports come back as signals queued to the window's thread, where the widgets live. The stop
 * flag is set directly instead, since a busy worker could not take a queued call. m_run says which
 * run is active and m_offer holds the settings that may be taken; updateButtons() follows a change
 * of either. finishThread() must run before the worker is destroyed.
 */
#include "doctor_window.h"

#include "doctor_texts.h"
#include "resources.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

DoctorWorker::DoctorWorker(WorkerLine line, int port, LineSettings current)
    : m_line(std::move(line))
    , m_port(port)
    , m_current(current)
{
}

DoctorWorker::~DoctorWorker() = default;

// A new doctor is made for each run, on the worker's thread. It dereferences m_line.sio, so no run
// may be posted without one; the window keeps to that by not starting the thread. The stop check
// reads the flag afresh at each call, and an empty address list leaves the doctor's own choice in
// place.
LineDoctor DoctorWorker::makeDoctor()
{
    LineDoctor doctor(*m_line.sio, m_line.tick);
    doctor.setStop([this] { return stop.load(); });
    doctor.setTurnaroundMs(m_line.turnaroundMs);
    if (!m_line.scanAddresses.isEmpty())
        doctor.setScanAddresses(m_line.scanAddresses);
    return doctor;
}

void DoctorWorker::examine()
{
    LineDoctor doctor = makeDoctor();
    doctor.setProgress([this](const DoctorProgress &progress) { emit progressed(progress); });
    const DoctorReport report = doctor.examine(m_port, m_current);
    emit examined(report);
}

void DoctorWorker::rescue()
{
    LineDoctor doctor = makeDoctor();
    doctor.setRescueProgress(
        [this](qint64 elapsed, qint64 total, int attempts) { emit rescueProgressed(elapsed, total, attempts); });
    const RescueReport report = doctor.rescue(m_port);
    emit rescued(report);
}

frmDoctor::frmDoctor(int port, const LineSettings &current, WorkerLineFactory factory, QWidget *parent)
    : QDialog(parent)
    , m_port(port)
    , m_current(current)
{
    setObjectName(QStringLiteral("frmDoctor"));
    setWindowTitle(tr("通讯诊断 - COM%1").arg(port));
    setFont(simSunFont(10.5));
    buildControls();

    // Without a factory the line is empty and the window still opens, but says that it cannot
    // diagnose.
    WorkerLine line = factory ? factory() : WorkerLine{};
    // The backend's serial ports must be made on the worker's thread.
    QObject *backend = dynamic_cast<QObject *>(line.sio.get());
    // Tested before the move below, which hands the contents of line to the worker.
    const bool usable = line.sio && line.tick;
    m_thread = new QThread(this);
    m_worker = std::make_unique<DoctorWorker>(std::move(line), port, current);
    m_worker->moveToThread(m_thread);
    if (backend)
        backend->moveToThread(m_thread);
    connect(m_worker.get(), &DoctorWorker::progressed, this, &frmDoctor::onProgress);
    connect(m_worker.get(), &DoctorWorker::examined, this, &frmDoctor::onExamined);
    connect(m_worker.get(), &DoctorWorker::rescueProgressed, this, &frmDoctor::onRescueProgress);
    connect(m_worker.get(), &DoctorWorker::rescued, this, &frmDoctor::onRescued);
    if (usable)
        m_thread->start();
    else
        m_finding->setText(tr("无法诊断: 没有可用的串口。"));
    // Marking an unusable line as already started keeps showEvent() from posting a run to a thread
    // that is not running.
    m_started = !usable;
    updateButtons();
}

frmDoctor::~frmDoctor()
{
    finishThread();
}

void frmDoctor::buildControls()
{
    auto *layout = new QVBoxLayout(this);
    m_settingsLabel = new QLabel(tr("串口 COM%1，当前设置: %2，站地址 %3")
                                     .arg(m_port)
                                     .arg(framingText(m_current.framing))
                                     .arg(m_current.address),
                                 this);
    layout->addWidget(m_settingsLabel);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("barDoctor"));
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    layout->addWidget(m_progress);

    m_steps = new QPlainTextEdit(this);
    m_steps->setObjectName(QStringLiteral("txtSteps"));
    m_steps->setReadOnly(true);
    m_steps->setMinimumHeight(120);
    layout->addWidget(m_steps, 2);

    m_finding = new QLabel(tr("正在诊断…"), this);
    m_finding->setObjectName(QStringLiteral("lblFinding"));
    m_finding->setWordWrap(true);
    m_finding->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont bold = m_finding->font();
    bold.setBold(true);
    m_finding->setFont(bold);
    layout->addWidget(m_finding);

    m_evidence = new QPlainTextEdit(this);
    m_evidence->setObjectName(QStringLiteral("txtEvidence"));
    m_evidence->setReadOnly(true);
    m_evidence->setMinimumHeight(90);
    layout->addWidget(m_evidence, 1);

    auto *buttons = new QHBoxLayout;
    const auto button = [this, buttons](const char *name, const QString &text) {
        auto *b = new QPushButton(text, this);
        b->setObjectName(QString::fromLatin1(name));
        // Push buttons in a QDialog are auto-default otherwise, and Enter could set one off
        // unasked.
        b->setAutoDefault(false);
        buttons->addWidget(b);
        return b;
    };
    m_open = button("cmdTakeSettings", tr("按此设置打开"));
    m_rescueButton = button("cmdRescue", tr("恢复通讯参数"));
    m_stop = button("cmdStopDoctor", tr("停止"));
    buttons->addStretch();
    m_close = button("cmdCloseDoctor", tr("关闭"));
    layout->addLayout(buttons);

    auto *rescue = new QGroupBox(tr("恢复通讯参数"), this);
    auto *rescueLayout = new QVBoxLayout(rescue);
    m_rescueHint = new QLabel(tr("模块的波特率、校验、停止位或站地址不明时: 点击\"恢复通讯参数\"后，请在 %1 秒内给模块"
                                 "断电并重新上电。本软件每 %2 毫秒以 9600, NONE, 1.0 向站地址 0 发送进入调试模式"
                                 "指令，模块上电 2 秒内收到即恢复为 9600，8 N 1，站地址 1。")
                                  .arg(LineDoctor::kRescueMs / 1000)
                                  .arg(LineDoctor::kRescuePeriodMs),
                              rescue);
    m_rescueHint->setWordWrap(true);
    rescueLayout->addWidget(m_rescueHint);
    auto *rescueRow = new QHBoxLayout;
    m_rescueProgress = new QProgressBar(rescue);
    m_rescueProgress->setObjectName(QStringLiteral("barRescue"));
    m_rescueProgress->setRange(0, LineDoctor::kRescueMs);
    m_rescueProgress->setValue(0);
    m_rescueProgress->setFormat(tr("%v / %m 毫秒"));
    rescueRow->addWidget(m_rescueProgress, 1);
    m_cancelRescue = new QPushButton(tr("取消"), rescue);
    m_cancelRescue->setObjectName(QStringLiteral("cmdCancelRescue"));
    m_cancelRescue->setAutoDefault(false);
    rescueRow->addWidget(m_cancelRescue);
    rescueLayout->addLayout(rescueRow);
    layout->addWidget(rescue);

    connect(m_open, &QPushButton::clicked, this, &frmDoctor::takeSettings);
    connect(m_rescueButton, &QPushButton::clicked, this, &frmDoctor::startRescue);
    connect(m_stop, &QPushButton::clicked, this, &frmDoctor::stopRun);
    connect(m_cancelRescue, &QPushButton::clicked, this, &frmDoctor::stopRun);
    connect(m_close, &QPushButton::clicked, this, &frmDoctor::reject);
    resize(560, 560);
}

void frmDoctor::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // A window can be shown more than once, for instance after being hidden; only the first time
    // starts the examination.
    if (!m_started) {
        m_started = true;
        start();
    }
}

void frmDoctor::start()
{
    m_run = Run::Examining;
    // Cleared before the call is queued, so a stop pressed while the call still waits is kept.
    m_worker->stop = false;
    m_steps->clear();
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    QMetaObject::invokeMethod(m_worker.get(), &DoctorWorker::examine, Qt::QueuedConnection);
    updateButtons();
}

void frmDoctor::startRescue()
{
    if (running())
        return;
    m_run = Run::Rescuing;
    m_worker->stop = false;
    // Settings found earlier may no longer hold once the module is reset, so the offer is dropped
    // until a rescue succeeds.
    m_offer.reset();
    m_rescueProgress->setValue(0);
    m_finding->setText(tr("请现在给模块断电，然后重新上电…"));
    m_steps->appendPlainText(tr("恢复通讯参数: 以 9600, NONE, 1.0 向站地址 0 发送进入调试模式指令…"));
    QMetaObject::invokeMethod(m_worker.get(), &DoctorWorker::rescue, Qt::QueuedConnection);
    updateButtons();
}

void frmDoctor::stopRun()
{
    // Only asks: the run ends once the doctor has checked the flag, and the buttons change when
    // its report arrives.
    m_worker->stop = true;
}

void frmDoctor::onProgress(const DoctorProgress &progress)
{
    // A range of 0 to 0 would turn the bar into a busy indicator, hence at least 1. QProgressBar
    // ignores a value above its maximum, so done is capped at total: 12 of 10 shows as full.
    m_progress->setRange(0, qMax(progress.total, 1));
    m_progress->setValue(qMin(progress.done, progress.total));
    const QString text = doctorStepText(progress);
    if (!text.isEmpty())
        m_steps->appendPlainText(text);
}

void frmDoctor::onExamined(const DoctorReport &report)
{
    m_run = Run::Idle;
    m_report = report;
    m_progress->setValue(m_progress->maximum());
    m_finding->setText(doctorFinding(report));
    m_evidence->setPlainText(doctorEvidence(report).join(QLatin1Char('\n')));
    if (report.found)
        m_offer = report.foundSettings();
    updateButtons();
}

void frmDoctor::onRescueProgress(qint64 elapsedMs, qint64 totalMs, int attempts)
{
    Q_UNUSED(attempts);
    m_rescueProgress->setRange(0, int(totalMs));
    m_rescueProgress->setValue(int(qMin(elapsedMs, totalMs)));
}

void frmDoctor::onRescued(const RescueReport &report)
{
    m_run = Run::Idle;
    m_rescue = report;
    m_finding->setText(rescueFinding(report));
    m_steps->appendPlainText(rescueFinding(report));
    if (report.outcome == RescueReport::Outcome::Reset) {
        m_rescueProgress->setValue(int(qMin<qint64>(report.answeredAfterMs, m_rescueProgress->maximum())));
        // Starts from the current settings and takes the default framing. Address 0 is kept if it
        // was in use, otherwise the address read back replaces it: with 17 set and 1 read back the
        // offer is 1.
        LineSettings settings = m_current;
        settings.framing = LineFraming{};
        if (settings.address != 0)
            settings.address = report.settings.address;
        m_offer = settings;
    }
    updateButtons();
}

void frmDoctor::takeSettings()
{
    if (!m_offer || running())
        return;
    const LineSettings settings = *m_offer;
    // The worker's thread has ended before settingsTaken is emitted, so no run can begin while the
    // receiver acts on the settings.
    finishThread();
    emit settingsTaken(settings);
    accept();
}

void frmDoctor::updateButtons()
{
    m_stop->setEnabled(m_run == Run::Examining);
    m_open->setEnabled(m_run == Run::Idle && m_offer.has_value());
    // A finished or never started thread would leave a queued rescue waiting for ever, so it must
    // be running.
    m_rescueButton->setEnabled(m_run == Run::Idle && m_thread->isRunning());
    m_cancelRescue->setEnabled(m_run == Run::Rescuing);
}

void frmDoctor::finishThread()
{
    if (!m_thread || !m_thread->isRunning())
        return;
    // The flag comes first: quit() takes effect only when the running slot returns to the event
    // loop, and wait() blocks the window until then. Repeated calls return early, so each way of
    // closing can make one.
    m_worker->stop = true;
    m_thread->quit();
    m_thread->wait();
}

void frmDoctor::closeEvent(QCloseEvent *event)
{
    finishThread();
    QDialog::closeEvent(event);
}

void frmDoctor::reject()
{
    // Ends a run before the dialog is hidden; the Close button comes here too, without a close
    // event first.
    finishThread();
    QDialog::reject();
}
