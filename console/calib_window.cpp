/*
 * Turns a typed plan into a calibration run, hands it to a worker on a thread of its own and shows
 * its course as a table of modules and a curve of the reference. start() queues a copy of the run
 * to the worker; each progress signal brings a newer copy, which replaces m_run and is painted by
 * showRows(). The worker and the window therefore do not share a run, only requests to stop and
 * answers to its questions. The table's shape comes from the plan, so buildTable() has to run
 * whenever m_run gets another plan. Closing or destroying the window ends the thread through
 * finishThread().
 */
#include "calib_window.h"

#include "bus_window.h"
#include "certificate.h"
#include "codec.h"
#include "language.h"
#include "resources.h"

#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTableWidget>
#include <QThread>
#include <QValueAxis>
#include <QVBoxLayout>
#include <cmath>

namespace {

// Backgrounds of cells with a verdict; a cell without one keeps the table's own background.
const QColor kPassColour(0xc8, 0xf0, 0xc8);
const QColor kFailColour(0xf8, 0xc8, 0xc8);

// What a column of the rows shows: the module, or one of its channels.
struct Column {
    // buildTable() uses these values as indexes into its list of sample texts, so a new kind needs
    // an entry there at the same position.
    enum Kind { Address, Id, Stage, Found, FoundResult, Offset, Left, LeftResult };
    Kind kind;
    int channel = 0;  // index into the module's channels
};

// The one source of the column order, used both to build the table and to fill it. Two channels
// give 3 + 2 * 5 = 13 columns when adjusting and 3 + 2 * 3 = 9 when only checking.
QList<Column> columnsOf(const CalibPlan &plan)
{
    QList<Column> columns = {{Column::Address}, {Column::Id}, {Column::Stage}};
    for (int i = 0; i < plan.channels.size(); ++i) {
        columns << Column{Column::Found, i} << Column{Column::FoundResult, i} << Column{Column::Offset, i};
        if (plan.adjust)
            columns << Column{Column::Left, i} << Column{Column::LeftResult, i};
    }
    return columns;
}

// Whether two plans check the same: who does it and with what does not matter.
bool samePlan(CalibPlan a, CalibPlan b)
{
    // Both plans are copies, so making these two fields equal leaves the caller's plans as they
    // were.
    a.operatorName = b.operatorName;
    a.instrument = b.instrument;
    const QString key = QStringLiteral("plan");
    // The plans are compared in the form a record stores them in, so a plan read from a file and
    // one just typed are measured by the same yardstick.
    return CalibRun::start(a, {}).toJson().value(key) == CalibRun::start(b, {}).toJson().value(key);
}

// true: every point measured and within the tolerance; false: one measured out of it.
std::optional<bool> passOf(const QVector<CalibMeasure> &measures, double tolerance)
{
    // An empty list has no verdict. One taken measure out of tolerance decides at once, even while
    // other points are missing; with two points, one good and one not taken, the answer stays
    // open.
    bool all = !measures.isEmpty();
    for (const CalibMeasure &m : measures) {
        if (m.taken && !m.passes(tolerance))
            return false;
        all = all && m.taken;
    }
    return all ? std::optional<bool>(true) : std::nullopt;
}

QString reportFolderName(const QDateTime &now)
{
    // The name is exact to the minute, so two windows opened within one minute propose the same
    // folder. The question about an existing record in start() covers that case.
    return QStringLiteral("kv37-calibration-%1").arg(now.toString(QStringLiteral("yyyyMMdd-HHmm")));
}

} // namespace

frmCalib::frmCalib(int port, const LineFraming &framing, WorkerLineFactory factory, Dialogs dialogs,
                   MessageFn message, const QString &addresses, WallClock wallClock, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_port(port)
    , m_framing(framing)
    , m_dialogs(std::move(dialogs))
    , m_message(std::move(message))
    , m_wallClock(std::move(wallClock))
{
    setObjectName(QStringLiteral("frmCalib"));
    setWindowTitle(tr("校准与检验 - COM%1 - %2").arg(port).arg(appTitle()));
    setWindowIcon(QIcon(QStringLiteral(":/kv37.png")));
    setFont(simSunFont(9));
    // The controls come first, because the lines below fill them and showStatus() and
    // updateButtons() write to them.
    buildControls();
    m_addresses->setText(addresses);
    m_folder->setText(QDir::toNativeSeparators(
        QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)).filePath(reportFolderName(m_wallClock()))));
    resize(1100, 820);

    WorkerLine line = factory ? factory() : WorkerLine{};
    // Taken before the line is moved into the worker, which leaves line.sio empty here. It is null
    // when the backend is not a QObject, and then there is nothing to move to the thread.
    QObject *backend = dynamic_cast<QObject *>(line.sio.get());
    // Also read before the move, for the same reason.
    m_usable = line.sio && line.tick;
    m_thread = new QThread(this);
    m_worker = std::make_unique<CalibWorker>(std::move(line), port, framing);
    // An object with a parent cannot change threads, so the worker has none and is owned by the
    // unique_ptr.
    m_worker->moveToThread(m_thread);
    // The backend's serial ports must be made on the worker's thread.
    if (backend)
        backend->moveToThread(m_thread);
    // The worker lives on the other thread, so what it emits there is queued and these slots run
    // on the window's thread, where widgets may be touched.
    connect(m_worker.get(), &CalibWorker::progressed, this, &frmCalib::onProgress);
    connect(m_worker.get(), &CalibWorker::moveAsked, this, &frmCalib::onMoveAsked);
    connect(m_worker.get(), &CalibWorker::finished, this, &frmCalib::onFinished);
    connect(m_worker.get(), &CalibWorker::saveFailed, this, &frmCalib::onSaveFailed);
    // Without a line the thread is not started. Records can still be opened and reports saved, but
    // start() returns at once.
    if (m_usable)
        m_thread->start();
    else
        showStatus(tr("无法校准: 没有可用的串口。"));
    updateButtons();
}

frmCalib::~frmCalib()
{
    // The thread has to end before the members go: the worker would be destroyed under a running
    // call, and destroying a running QThread aborts the program.
    finishThread();
}

void frmCalib::buildControls()
{
    auto *plan = new QGroupBox(tr("检验计划"), this);
    auto *grid = new QGridLayout(plan);
    const auto label = [plan](const QString &text) { return new QLabel(text, plan); };
    const auto named = [](QWidget *w, const char *name, const QString &tip = QString()) {
        w->setObjectName(QString::fromLatin1(name));
        if (!tip.isEmpty())
            w->setToolTip(tip);
        return w;
    };
    const auto spin = [plan, &named](const char *name, int low, int high, int value) {
        auto *box = new QSpinBox(plan);
        // The range goes before the value, because a spin box begins with 0 to 99 and would cut an
        // initial 600 down to 99.
        box->setRange(low, high);
        box->setValue(value);
        named(box, name);
        return box;
    };
    const auto decimal = [plan, &named](const char *name, double low, double high, double value) {
        auto *box = new QDoubleSpinBox(plan);
        // Decimals go first, since the box rounds its range and value to them.
        box->setDecimals(2);
        box->setRange(low, high);
        box->setSingleStep(0.1);
        box->setValue(value);
        named(box, name);
        return box;
    };
    // A field and the unit after it, in one cell of the grid.
    const auto withUnit = [plan](QWidget *field, const QString &unit) {
        auto *row = new QHBoxLayout;
        row->addWidget(field);
        row->addWidget(new QLabel(unit, plan));
        row->addStretch();
        return row;
    };

    m_addresses = new QLineEdit(plan);
    named(m_addresses, "txtModules", tr("要检验的模块站地址，例如 1-32 或 1,2,5-7"));
    m_ch1 = new QCheckBox(QStringLiteral("CH1"), plan);
    m_ch2 = new QCheckBox(QStringLiteral("CH2"), plan);
    named(m_ch1, "chkCh1");
    named(m_ch2, "chkCh2");
    m_ch1->setChecked(true);
    m_ch2->setChecked(true);
    m_points = new QLineEdit(plan);
    named(m_points, "txtPoints",
          tr("每个测试点的参考: 参考温度 (℃)，或作为参考的模块通道 站地址:通道；多个测试点以分号分隔"));
    m_points->setPlaceholderText(tr("例如 25.0; 60 或 32:1"));
    m_tolerance = decimal("spnTolerance", 0.01, 100, 0.5);
    m_stableFor = spin("spnStableFor", 0, 86400, 30);
    m_stableWithin = decimal("spnStableWithin", 0.01, 100, 0.1);
    m_samples = spin("spnSamples", 1, 1000, 10);
    // The upper limit is seven days, 604800 seconds.
    m_settleLimit = spin("spnSettleLimit", 1, 7 * 86400, 600);
    // Counted from 1 for the reader, while the plan counts from 0. The limit of 99 does not follow
    // the number of points typed; problemText() checks that.
    m_adjustPoint = spin("spnAdjustPoint", 1, 99, 1);
    m_adjustPoint->setToolTip(tr("按此测试点的调整前误差修正偏移"));
    m_operator = new QLineEdit(plan);
    named(m_operator, "txtOperator");
    m_instrument = new QLineEdit(plan);
    named(m_instrument, "txtInstrument", tr("参考温度计的型号和编号，写入证书"));
    m_folder = new QLineEdit(plan);
    named(m_folder, "txtFolder", tr("记录 (run.json)、汇总 (summary.csv) 和证书 (PDF) 保存在此文件夹"));
    m_chooseFolder = new QPushButton(tr("选择…"), plan);
    named(m_chooseFolder, "cmdFolder");
    // Keeps the Enter key in a field from pressing this button.
    m_chooseFolder->setAutoDefault(false);

    auto *channels = new QHBoxLayout;
    channels->addWidget(m_ch1);
    channels->addWidget(m_ch2);
    channels->addStretch();
    auto *rule = new QHBoxLayout;
    rule->addWidget(m_stableFor);
    rule->addWidget(label(tr("秒内波动不超过 ±")));
    rule->addWidget(m_stableWithin);
    rule->addWidget(label(tr("℃，取")));
    rule->addWidget(m_samples);
    rule->addWidget(label(tr("个读数的平均值")));
    rule->addStretch();
    auto *folder = new QHBoxLayout;
    folder->addWidget(m_folder, 1);
    folder->addWidget(m_chooseFolder);

    grid->addWidget(label(tr("模块")), 0, 0);
    grid->addWidget(m_addresses, 0, 1);
    grid->addWidget(label(tr("通道")), 0, 2);
    grid->addLayout(channels, 0, 3);
    grid->addWidget(label(tr("测试点")), 1, 0);
    grid->addWidget(m_points, 1, 1);
    grid->addWidget(label(tr("允差 ±")), 1, 2);
    grid->addLayout(withUnit(m_tolerance, QStringLiteral("℃")), 1, 3);
    grid->addWidget(label(tr("稳定判据")), 2, 0);
    grid->addLayout(rule, 2, 1, 1, 3);
    grid->addWidget(label(tr("最长等待")), 3, 0);
    grid->addLayout(withUnit(m_settleLimit, tr("秒，仍不稳定的通道记为不稳定")), 3, 1);
    grid->addWidget(label(tr("调整点")), 3, 2);
    grid->addLayout(withUnit(m_adjustPoint, QString()), 3, 3);
    grid->addWidget(label(tr("操作人员")), 4, 0);
    grid->addWidget(m_operator, 4, 1);
    grid->addWidget(label(tr("参考仪器")), 4, 2);
    grid->addWidget(m_instrument, 4, 3);
    grid->addWidget(label(tr("报告文件夹")), 5, 0);
    grid->addLayout(folder, 5, 1, 1, 3);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);

    auto *buttons = new QHBoxLayout;
    const auto button = [this, buttons](const char *name, const QString &text, const QString &tip) {
        auto *b = new QPushButton(text, this);
        b->setObjectName(QString::fromLatin1(name));
        b->setAutoDefault(false);
        b->setToolTip(tip);
        buttons->addWidget(b);
        return b;
    };
    m_check = button("cmdCheck", tr("检验"), tr("只测量，不写入模块"));
    m_adjust = button("cmdAdjust", tr("调整"), tr("调整前测量，修正偏移，再测量调整后的误差"));
    m_stop = button("cmdStop", tr("停止"), tr("立即停止；记录保留，可以继续"));
    m_open = button("cmdOpenRun", tr("打开记录…"), tr("打开以前保存的记录 (run.json)，继续未完成的运行或重新生成报告"));
    m_save = button("cmdSaveReport", tr("保存报告"), tr("把记录、汇总和证书写入报告文件夹"));
    buttons->addStretch();

    m_table = new QTableWidget(this);
    m_table->setObjectName(QStringLiteral("tblModules"));
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->verticalHeader()->setVisible(false);
    // A rack of modules wants rows as close as the text allows.
    m_table->verticalHeader()->setDefaultSectionSize(QFontMetrics(m_table->font()).height() + 8);

    m_trend = new QLineSeries;
    m_trend->setName(tr("参考温度"));
    m_axisX = new QValueAxis;
    m_axisX->setTitleText(tr("时间 (秒)"));
    m_axisX->setLabelFormat(QStringLiteral("%d"));
    m_axisY = new QValueAxis;
    m_axisY->setTitleText(tr("参考 (℃)"));
    m_axisY->setLabelFormat(QStringLiteral("%.1f"));
    // A cut number is a wrong one.
    m_axisX->setTruncateLabels(false);
    m_axisY->setTruncateLabels(false);
    auto *chart = new QChart;
    chart->legend()->hide();
    chart->setTitle(tr("参考温度"));
    chart->setTitleFont(simSunFont(9));
    chart->setMargins(QMargins(4, 4, 4, 4));
    // The chart takes ownership of the series here and of both axes below. An axis has to be added
    // to the chart before the series can be attached to it.
    chart->addSeries(m_trend);
    chart->addAxis(m_axisX, Qt::AlignBottom);
    chart->addAxis(m_axisY, Qt::AlignLeft);
    m_trend->attachAxis(m_axisX);
    m_trend->attachAxis(m_axisY);
    m_chartView = new QChartView(this);
    m_chartView->setObjectName(QStringLiteral("chartReference"));
    m_chartView->setRenderHint(QPainter::Antialiasing);
    // The view made a chart of its own, which it gives up here without deleting.
    std::unique_ptr<QChart> unused(m_chartView->chart());
    // From here the view owns the new chart; the old one is deleted when this function returns.
    m_chartView->setChart(chart);
    m_chartView->setMinimumSize(320, 200);
    // Needs the series and both axes, and gives the empty chart its first ranges.
    clearTrend();

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("labStatus"));
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);

    // The reference's trend beside the plan: the rows get the window's height.
    auto *top = new QHBoxLayout;
    top->addWidget(plan, 3);
    top->addWidget(m_chartView, 2);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(buttons);
    layout->addWidget(m_table, 1);
    layout->addWidget(m_status);

    connect(m_check, &QPushButton::clicked, this, &frmCalib::check);
    connect(m_adjust, &QPushButton::clicked, this, &frmCalib::adjust);
    connect(m_stop, &QPushButton::clicked, this, &frmCalib::stop);
    connect(m_open, &QPushButton::clicked, this, &frmCalib::openRun);
    connect(m_save, &QPushButton::clicked, this, &frmCalib::saveReport);
    connect(m_chooseFolder, &QPushButton::clicked, this, &frmCalib::chooseFolder);
}

QString frmCalib::statusText() const
{
    return m_status->text();
}

QString frmCalib::folder() const
{
    // The field shows the platform's separators; paths are compared and joined with "/" inside the
    // program.
    return QDir::fromNativeSeparators(m_folder->text().trimmed());
}

QStringList frmCalib::rowTexts(int address) const
{
    if (!m_run)
        return {};
    // Table rows follow the order of the run's modules, so the index found in one is the row in
    // the other. No run or an unknown address gives an empty list.
    for (int row = 0; row < m_run->modules.size() && row < m_table->rowCount(); ++row) {
        if (m_run->modules.at(row).address != address)
            continue;
        QStringList texts;
        // A missing cell adds an empty text, so the position in the list is still the column.
        for (int c = 0; c < m_table->columnCount(); ++c)
            texts << (m_table->item(row, c) ? m_table->item(row, c)->text() : QString());
        return texts;
    }
    return {};
}

int frmCalib::trendPoints() const
{
    return m_trend->count();
}

void frmCalib::check()
{
    start(false);
}

void frmCalib::adjust()
{
    start(true);
}

std::optional<CalibPlan> frmCalib::typedPlan(bool adjust)
{
    // Shows the reason both in the status and in a message, then returns the empty value that
    // typedPlan() passes on, so the caller need not report anything.
    const auto refuse = [this](const QString &text) {
        showStatus(text);
        m_message(text, appTitle(), MessageIcon::Information);
        return std::nullopt;
    };
    CalibPlan plan;
    const QString addresses = m_addresses->text().trimmed();
    // No addresses from a text that is not empty means that the text is malformed. An empty field
    // passes here and is reported by problemText() with words of its own.
    plan.addresses = parseNumberRanges(addresses, 1, 247);
    if (!addresses.isEmpty() && plan.addresses.isEmpty())
        return refuse(tr("站地址应为 1 到 247 的数字或范围，例如 1-32 或 1,2,5-7: \"%1\"").arg(addresses));
    // Emptied first, so that the ticked boxes alone decide.
    plan.channels.clear();
    if (m_ch1->isChecked())
        plan.channels << 1;
    if (m_ch2->isChecked())
        plan.channels << 2;
    // Accepts the plain semicolon and the full-width one that a Chinese input method types.
    static const QRegularExpression separator(QStringLiteral("[;\\x{FF1B}]"));
    for (const QString &part : m_points->text().split(separator, Qt::SkipEmptyParts)) {
        // Blank pieces are skipped, so "25.0; 60; " gives two points and not an error for the
        // third.
        if (part.trimmed().isEmpty())
            continue;
        QString error;
        const std::optional<CalibReference> point = CalibReference::parse(part, &error);
        if (!point)
            return refuse(tr("测试点 \"%1\" 应为参考温度 (℃，-200 到 3000) 或参考通道 站地址:通道，例如 25.0 或 32:1。")
                              .arg(part.trimmed()));
        plan.points << *point;
    }
    plan.toleranceC = m_tolerance->value();
    plan.stableForS = m_stableFor->value();
    plan.stableWithinC = m_stableWithin->value();
    plan.samples = m_samples->value();
    plan.settleLimitS = m_settleLimit->value();
    plan.adjust = adjust;
    // The field's 1 becomes index 0; showPlan() adds the 1 again.
    plan.adjustPoint = m_adjustPoint->value() - 1;
    plan.operatorName = m_operator->text().trimmed();
    plan.instrument = m_instrument->text().trimmed();
    const QString problem = problemText(plan);
    if (!problem.isEmpty())
        return refuse(problem);
    return plan;
}

// The plan's own check, in the window's language.
QString frmCalib::problemText(const CalibPlan &plan) const
{
    // plan.problem() alone decides whether the plan is good. The tests below only find words for
    // its answer, and the last line shows the plan's own text for a problem none of them names.
    const QString problem = plan.problem();
    if (problem.isEmpty())
        return QString();
    if (plan.addresses.isEmpty())
        return tr("请输入要检验的模块站地址，例如 1-32。");
    if (plan.channels.isEmpty())
        return tr("请至少选择一个通道。");
    if (plan.points.isEmpty())
        return tr("请输入参考: 参考温度 (℃) 或作为参考的模块通道 站地址:通道，例如 25.0 或 32:1。");
    for (const CalibReference &point : plan.points) {
        // With modules 1-32 and the point 32:1, module 32 would be measured against itself.
        if (point.isChannel() && plan.addresses.contains(point.address))
            return tr("模块 %1 是参考，不能同时被检验: 请从模块中去掉它。").arg(point.address);
    }
    // The empty list of points was dealt with above, so the range in this message is at least 1 to
    // 1.
    if (plan.adjustPoint < 0 || plan.adjustPoint >= plan.points.size())
        return tr("调整点应为 1 到 %1 (测试点的个数)。").arg(plan.points.size());
    return tr("检验计划有误: %1").arg(problem);
}

void frmCalib::start(bool adjust)
{
    // A second run may not be queued while one is going, and without a line the thread that would
    // run it was not started.
    if (running() || !m_usable)
        return;
    // The run held is left alone until the plan and the folder are accepted and the question about
    // overwriting is answered.
    const std::optional<CalibPlan> plan = typedPlan(adjust);
    if (!plan)
        return;
    const QString dir = folder();
    if (dir.isEmpty()) {
        const QString text = tr("请选择报告文件夹。");
        showStatus(text);
        m_message(text, appTitle(), MessageIcon::Information);
        return;
    }
    // The run held goes on where it stopped, in its own file; anything else is a run of its own.
    const bool resume = m_run && !m_run->complete() && samePlan(m_run->plan, *plan) && !m_runPath.isEmpty()
        && QDir::cleanPath(QFileInfo(m_runPath).absolutePath()) == QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
    // A record opened from one folder goes on in its own file while the folder field still names
    // that folder. With another folder typed, the same plan begins a new run there.
    const QString runPath = resume ? m_runPath : QDir(dir).filePath(calibRunFileName());
    if (!resume) {
        // Asked only when the console supplied a dialog for it. Answering no returns before m_run
        // is replaced, so the run on show can still be continued.
        if (QFileInfo::exists(runPath) && m_dialogs.confirm
            && !m_dialogs.confirm(this, tr("报告文件夹中已有一次运行的记录，新的运行将覆盖它:\n%1\n继续吗？")
                                            .arg(QDir::toNativeSeparators(runPath))))
            return;
        m_run = CalibRun::start(*plan, m_wallClock());
        clearTrend();
        // The channels, the points and whether to adjust shape the columns, so a new run needs a
        // new table. A continued run has the same plan and keeps its rows and its curve.
        buildTable();
    } else {
        // samePlan() ignores these two, so what is typed now has to be carried into the continued
        // run by hand.
        m_run->plan.operatorName = plan->operatorName;
        m_run->plan.instrument = plan->instrument;
    }
    // Also succeeds when the folder is already there.
    if (!QDir().mkpath(dir)) {
        const QString text = tr("无法创建报告文件夹: %1").arg(QDir::toNativeSeparators(dir));
        showStatus(text);
        m_message(text, appTitle(), MessageIcon::Information);
        return;
    }
    m_runPath = runPath;
    m_running = true;
    m_stopAsked = false;
    m_saveFailureSaid = false;
    // Cleared before the run is queued; a stop left over from the last run would reach the new
    // one.
    m_worker->stop = false;
    // The worker's seconds are added to this base, so a continued run draws on to the right. After
    // a last point at 120 s, a reading at 5 s lands at 125. A new run starts from 0, as
    // clearTrend() has just set both values.
    m_trendBase = m_trendLast;
    showStatus(adjust ? tr("调整: %1 个模块…").arg(m_run->modules.size())
                      : tr("检验: %1 个模块…").arg(m_run->modules.size()));
    // The lambda carries its own copy of the run, and the worker as context object makes it run on
    // the worker's thread. The window stays free to handle clicks meanwhile.
    QMetaObject::invokeMethod(
        m_worker.get(), [worker = m_worker.get(), run = *m_run, runPath] { worker->run(run, runPath); },
        Qt::QueuedConnection);
    updateButtons();
}

void frmCalib::stop()
{
    // Remembered here as well, because a question from the worker may already be waiting in this
    // thread's queue; onMoveAsked() then answers no without showing it.
    m_stopAsked = true;
    // Called directly and not queued: the worker's thread is busy with the run and would take a
    // queued call only after its end.
    m_worker->requestStop();
}

void frmCalib::openRun()
{
    if (running() || !m_dialogs.openPath)
        return;
    const QString path = m_dialogs.openPath(this, tr("打开记录"), folder(), tr("运行记录 (run.json *.json)"));
    if (path.isEmpty())
        return;
    QString error;
    // Loaded into a variable of its own, so a file that cannot be read leaves the present run,
    // form and table as they are.
    const std::optional<CalibRun> loaded = CalibRun::load(path, &error);
    if (!loaded) {
        const QString text = tr("无法读取记录 %1: %2").arg(QDir::toNativeSeparators(path), error);
        showStatus(text);
        m_message(text, appTitle(), MessageIcon::Information);
        return;
    }
    m_run = loaded;
    // The record's path and the folder field are both made absolute from the same file, which is
    // what lets start() recognise the run and continue it in place.
    m_runPath = QFileInfo(path).absoluteFilePath();
    m_folder->setText(QDir::toNativeSeparators(QFileInfo(path).absolutePath()));
    showPlan(m_run->plan);
    clearTrend();
    buildTable();
    // The plan tells which of the two buttons continues the run, and the message names that one.
    const QString go = m_run->plan.adjust ? m_adjust->text() : m_check->text();
    showStatus(m_run->complete() ? tr("已打开记录 %1: 已完成，可点击\"%2\"重新生成报告。")
                                       .arg(QDir::toNativeSeparators(path), m_save->text())
                                 : tr("已打开记录 %1: 未完成，点击\"%2\"继续。").arg(QDir::toNativeSeparators(path), go));
    updateButtons();
}

// The reverse of typedPlan(). What it puts into the fields has to read back as the same plan, or
// start() takes the next click for a new run.
void frmCalib::showPlan(const CalibPlan &plan)
{
    m_addresses->setText(rangesText(plan.addresses));
    m_ch1->setChecked(plan.channels.contains(1));
    m_ch2->setChecked(plan.channels.contains(2));
    QStringList points;
    for (const CalibReference &point : plan.points)
        points << point.text();
    m_points->setText(points.join(QStringLiteral("; ")));
    m_tolerance->setValue(plan.toleranceC);
    m_stableFor->setValue(qRound(plan.stableForS));
    m_stableWithin->setValue(plan.stableWithinC);
    m_samples->setValue(plan.samples);
    m_settleLimit->setValue(qRound(plan.settleLimitS));
    m_adjustPoint->setValue(plan.adjustPoint + 1);
    m_operator->setText(plan.operatorName);
    m_instrument->setText(plan.instrument);
}

bool frmCalib::saveReport()
{
    if (running() || !m_run)
        return false;
    const QString dir = folder();
    // The certificate follows the window's language: English for English and Chinese for anything
    // else.
    const CertificateLanguage language =
        currentLanguage() == Language::English ? CertificateLanguage::English : CertificateLanguage::Chinese;
    CalibReport report;
    QString error;
    // An empty folder is caught before anything is written; the message below then has its own
    // words, since error is still empty.
    if (dir.isEmpty() || !writeCalibReport(*m_run, dir, language, &report, &error)) {
        const QString text = tr("无法保存报告: %1").arg(dir.isEmpty() ? tr("没有报告文件夹") : error);
        showStatus(text);
        m_message(text, appTitle(), MessageIcon::Information);
        return false;
    }
    // The record now lives where the report was written, so a later start() continues that file.
    m_runPath = report.runPath;
    showStatus(tr("报告已保存到 %1: %2 份证书、%3 和 %4。")
                   .arg(QDir::toNativeSeparators(dir))
                   .arg(report.certificates.size())
                   .arg(calibCsvFileName(), calibRunFileName()));
    return true;
}

void frmCalib::chooseFolder()
{
    if (running() || !m_dialogs.folder)
        return;
    const QString dir = m_dialogs.folder(this, tr("报告文件夹"), folder());
    // An empty answer means that the dialog was cancelled, and the folder typed before stays.
    if (!dir.isEmpty())
        m_folder->setText(QDir::toNativeSeparators(dir));
}

void frmCalib::buildTable()
{
    // Deletes the old cells and headers too, so no colour or text of the last run stays behind.
    m_table->clear();
    if (!m_run) {
        m_table->setRowCount(0);
        m_table->setColumnCount(0);
        return;
    }
    const CalibPlan &plan = m_run->plan;
    const QList<Column> columns = columnsOf(plan);
    m_table->setColumnCount(columns.size());
    m_table->setRowCount(m_run->modules.size());
    const QFontMetrics metrics(m_table->font());
    // Wide enough for the longest text a column can show, so that nothing moves as the run goes.
    QStringList stages = {tr("等待稳定 %1%").arg(100), tr("稳定"), tr("已测(调整前)"), tr("已调整"),
                          tr("已测(调整后)"), tr("不应答"), tr("传感器故障"), tr("不稳定"),
                          tr("修正超出范围"), tr("调整无效，已恢复"), tr("写入失败")};
    // One widest number for each point: two points give "+888.88 / +888.88", the shape that
    // showRows() writes.
    QStringList errors(plan.points.size(), QStringLiteral("+888.88"));
    // Indexed by Column::Kind, so the entries stand in the order of that enum.
    const QStringList samples[] = {
        {QStringLiteral("247")},
        {QStringLiteral("65535")},
        stages,
        {errors.join(QStringLiteral(" / ")), tr("传感器故障")},
        {tr("合格"), tr("不合格")},
        {QStringLiteral("-12.8 → -12.8")},
        {errors.join(QStringLiteral(" / ")), tr("传感器故障")},
        {tr("合格"), tr("不合格")},
    };
    for (int c = 0; c < columns.size(); ++c) {
        const Column &column = columns.at(c);
        const QString channel = QStringLiteral("CH%1").arg(plan.channels.value(column.channel));
        QString header;
        switch (column.kind) {
        case Column::Address: header = tr("站地址"); break;
        case Column::Id: header = QStringLiteral("ID"); break;
        case Column::Stage: header = tr("状态"); break;
        case Column::Found: header = tr("%1\n调整前误差").arg(channel); break;
        case Column::FoundResult: header = tr("%1\n结论").arg(channel); break;
        case Column::Offset: header = tr("%1\n偏移").arg(channel); break;
        case Column::Left: header = tr("%1\n调整后误差").arg(channel); break;
        case Column::LeftResult: header = tr("%1\n结论").arg(channel); break;
        }
        // When nothing is adjusted there is no before and after, so the column is headed plainly
        // as the error.
        if (!plan.adjust && column.kind == Column::Found)
            header = tr("%1\n误差").arg(channel);
        m_table->setHorizontalHeaderItem(c, new QTableWidgetItem(header));
        int width = 0;
        // A header is drawn on two lines, so each is measured by itself and the longer one counts.
        for (const QString &line : header.split(QLatin1Char('\n')))
            width = qMax(width, metrics.horizontalAdvance(line));
        for (const QString &text : samples[column.kind])
            width = qMax(width, metrics.horizontalAdvance(text));
        m_table->setColumnWidth(c, width + 16);
    }
    for (int row = 0; row < m_run->modules.size(); ++row) {
        for (int c = 0; c < columns.size(); ++c) {
            // Every cell gets an item now, because showRows() uses them without testing for null.
            auto *item = new QTableWidgetItem;
            item->setTextAlignment(columns.at(c).kind == Column::Stage ? Qt::AlignLeft | Qt::AlignVCenter
                                                                        : Qt::AlignCenter);
            m_table->setItem(row, c, item);
        }
    }
    showRows();
}

// Changes texts and colours only, not rows or columns. It relies on buildTable() having run for
// this plan, since both lay the columns out through columnsOf().
void frmCalib::showRows()
{
    if (!m_run)
        return;
    const CalibPlan &plan = m_run->plan;
    const QList<Column> columns = columnsOf(plan);
    // Gives the words for the state and whether they stand for a failure. The first match wins: no
    // reply, a sensor fault, a problem of a channel, and last the stage itself.
    const auto stageOf = [this](const CalibModule &m) -> std::pair<QString, bool> {
        if (m.noReply)
            return {tr("不应答"), true};
        if (m.sensorFault())
            return {tr("传感器故障"), true};
        // While a module settles, a problem noted at an earlier point would hide the progress of
        // the present one, so problems are looked at only outside these two stages.
        const bool settling = m.stage == CalibStage::Waiting || m.stage == CalibStage::Stable;
        if (!settling) {
            // What went wrong tells more than how far the module got.
            static const std::pair<CalibProblem, const char *> problems[] = {
                {CalibProblem::OutOfRange, QT_TR_NOOP("修正超出范围")},
                {CalibProblem::WriteFailed, QT_TR_NOOP("写入失败")},
                {CalibProblem::Restored, QT_TR_NOOP("调整无效，已恢复")},
            };
            // The problems are the outer loop, so their order ranks them across channels: a
            // correction out of range on CH2 is shown before a restored offset on CH1.
            for (const auto &[problem, words] : problems) {
                for (const CalibChannel &c : m.channels) {
                    // The table above is static and holds untranslated words, so they are
                    // translated here, each time they are shown.
                    if (c.adjustProblem == problem)
                        return {tr(words), true};
                }
            }
            for (const CalibChannel &c : m.channels) {
                for (const QVector<CalibMeasure> *measures : {&c.found, &c.left}) {
                    for (const CalibMeasure &measure : *measures) {
                        if (measure.problem == CalibProblem::Unstable)
                            return {tr("不稳定"), true};
                    }
                }
            }
        }
        switch (m.stage) {
        case CalibStage::Waiting:
            // A share of 0.456 shows as 46%; the bounds keep a share outside 0 to 1 from showing
            // as an odd percentage.
            return {tr("等待稳定 %1%").arg(qBound(0, int(std::lround(m.steadyShare * 100)), 100)), false};
        case CalibStage::Stable: return {tr("稳定"), false};
        case CalibStage::Found: return {tr("已测(调整前)"), false};
        case CalibStage::Adjusted: return {tr("已调整"), false};
        case CalibStage::Left: return {tr("已测(调整后)"), false};
        case CalibStage::Failed: break;
        }
        // Reached for a failed module when none of the problems above explains it.
        return {tr("不合格"), true};
    };
    // One part for each measure, in the order of the points, so a part's position tells its point.
    // With the first of two points measured, the cell shows its error, then " / -".
    const auto errorsOf = [this](const QVector<CalibMeasure> &measures) {
        QStringList parts;
        bool any = false;
        for (const CalibMeasure &m : measures) {
            if (m.taken)
                parts << calibError(m.error());
            else if (m.problem == CalibProblem::Unstable)
                parts << tr("不稳定");
            else
                parts << QStringLiteral("-");
            any = any || m.taken || m.problem == CalibProblem::Unstable;
        }
        // Until some point has a result the cell stays empty instead of showing a row of dashes.
        return any ? parts.join(QStringLiteral(" / ")) : QString();
    };
    const auto paint = [](QTableWidgetItem *item, std::optional<bool> pass) {
        // Without a verdict the brush is reset, which takes away a colour left from an earlier
        // state of the run.
        item->setBackground(pass ? QBrush(*pass ? kPassColour : kFailColour) : QBrush());
    };
    for (int row = 0; row < m_run->modules.size() && row < m_table->rowCount(); ++row) {
        const CalibModule &m = m_run->modules.at(row);
        for (int c = 0; c < columns.size(); ++c) {
            QTableWidgetItem *item = m_table->item(row, c);
            const Column &column = columns.at(c);
            // Null when the module has no entry for the column's channel; the channel columns are
            // then left empty. The first three columns do not use it.
            const CalibChannel *channel = column.channel < m.channels.size() ? &m.channels.at(column.channel) : nullptr;
            QString text;
            std::optional<bool> pass;
            switch (column.kind) {
            case Column::Address:
                text = QString::number(m.address);
                break;
            case Column::Id:
                text = m.id ? QString::number(*m.id) : QString();
                break;
            case Column::Stage: {
                const auto [words, failed] = stageOf(m);
                text = words;
                // Only failures are coloured in this column; a good stage says nothing about the
                // verdict yet.
                if (failed)
                    pass = false;
                break;
            }
            case Column::Found:
            case Column::Left:
                // A module that does not answer has its state in the stage column, so its channel
                // cells stay blank.
                if (!channel || m.noReply)
                    break;
                if (channel->sensorFault) {
                    text = tr("传感器故障");
                    pass = false;
                    break;
                }
                // Both columns share this code: the one takes the measures before the adjustment,
                // the other those after it.
                text = errorsOf(column.kind == Column::Found ? channel->found : channel->left);
                pass = passOf(column.kind == Column::Found ? channel->found : channel->left, plan.toleranceC);
                break;
            case Column::FoundResult:
            case Column::LeftResult:
                if (!channel || m.noReply || channel->sensorFault)
                    break;
                pass = passOf(column.kind == Column::FoundResult ? channel->found : channel->left, plan.toleranceC);
                // No word appears while the verdict is open, so a half-measured channel does not
                // read as passed.
                if (pass)
                    text = *pass ? tr("合格") : tr("不合格");
                break;
            case Column::Offset:
                // Nothing to show until the module's offset is known.
                if (!channel || !channel->oldOffset)
                    break;
                text = calibOffset(*channel->oldOffset);
                // The arrow appears only for an offset that really changed.
                if (channel->newOffset && channel->newOffset != channel->oldOffset)
                    text += QStringLiteral(" → ") + calibOffset(*channel->newOffset);
                break;
            }
            // Setting a text makes the table redraw the cell even when it is equal, and this
            // function runs over all cells at each progress signal.
            if (item->text() != text)
                item->setText(text);
            paint(item, pass);
        }
    }
}

QString frmCalib::referenceText(int point, std::optional<double> reading) const
{
    const CalibReference reference = m_run->plan.points.value(point);
    // A fixed reference is shown with one decimal, so 60 reads "60.0 ℃". A reference channel is
    // named by module and channel, with its temperature added if there is a reading.
    if (!reference.isChannel())
        return QStringLiteral("%1 ℃").arg(*reference.celsius, 0, 'f', 1);
    const QString channel = tr("模块 %1 CH%2").arg(reference.address).arg(reference.channel);
    return reading ? QStringLiteral("%1 = %2 ℃").arg(channel, calibCelsius(*reading)) : channel;
}

QString frmCalib::progressText(const CalibProgress &progress) const
{
    const int points = m_run->plan.points.size();
    // Writing offsets has no waiting to report and returns its own sentence; the two measuring
    // phases share the longer one below.
    switch (progress.phase) {
    case CalibProgress::Phase::Adjust:
        return tr("修正偏移: 按测试点 %1 (参考 %2) 的误差写入…")
            .arg(progress.point + 1)
            .arg(referenceText(progress.point, std::nullopt));
    case CalibProgress::Phase::Found:
    case CalibProgress::Phase::Left:
        break;
    }
    // The same measuring phase has two names: before the adjustment if the plan adjusts, otherwise
    // simply a check.
    const QString phase = progress.phase == CalibProgress::Phase::Left ? tr("调整后测量")
        : m_run->plan.adjust                                           ? tr("调整前测量")
                                                                       : tr("检验");
    return tr("%1: 测试点 %2/%3 (参考 %4)，%5 秒，%6 个通道等待稳定")
        .arg(phase)
        .arg(progress.point + 1)
        .arg(points)
        .arg(referenceText(progress.point, progress.reference))
        .arg(qRound(progress.seconds))
        .arg(progress.pending);
}

void frmCalib::onProgress(const CalibRun &run, const CalibProgress &progress, double seconds)
{
    // Signals can still be queued when finishThread() has ended the run; they are dropped here.
    if (!running())
        return;
    // The whole run is replaced by the worker's newer copy. Its modules match the table, since the
    // run was started from the one the table was built for.
    m_run = run;
    showRows();
    showStatus(progressText(progress));
    // A step without a reference reading adds no point, and neither does the writing of offsets,
    // so the curve shows measuring time only.
    if (progress.reference && progress.phase != CalibProgress::Phase::Adjust)
        addTrendPoint(m_trendBase + seconds, *progress.reference);
}

void frmCalib::onMoveAsked(int point, bool left)
{
    Q_UNUSED(left);
    // After a stop the user is not asked to move the bath any more. Each way through this function
    // gives the worker one answer.
    if (!running() || m_stopAsked) {
        m_worker->answerMove(false);
        return;
    }
    const QString question =
        tr("请将恒温槽和模块调到测试点 %1 (参考 %2)。准备好后开始测量吗？\n不开始则停止运行，已测的结果保留在记录中，可以继续。")
            .arg(point + 1)
            .arg(referenceText(point, std::nullopt));
    showStatus(question);
    // Without a dialog to ask with, the answer is no, and measuring does not begin on a bath
    // nobody has confirmed.
    m_worker->answerMove(m_dialogs.confirm && m_dialogs.confirm(this, question));
}

QString frmCalib::summaryText() const
{
    int passed = 0;
    int failed = 0;
    int silent = 0;
    // Each module falls into just one group, and no reply is tested first, so a silent module is
    // not also counted as failed. The three figures add up to the number of modules.
    for (const CalibModule &m : m_run->modules) {
        if (m.noReply)
            ++silent;
        else if (m.passes(m_run->plan))
            ++passed;
        else
            ++failed;
    }
    return tr("%1 个模块合格，%2 个不合格，%3 个不应答。").arg(passed).arg(failed).arg(silent);
}

void frmCalib::onFinished(const CalibRun &run, Calibrator::Outcome outcome, const QString &reason)
{
    // Cleared before anything else, because saveReport() refuses during a run and updateButtons()
    // reads it.
    m_running = false;
    m_stopAsked = false;
    m_trendBase = m_trendLast;
    // A reason means that the run ended without a usable result, so the run passed along is not
    // taken over and the one on show stays.
    if (!reason.isEmpty()) {
        showStatus(reason);
        updateButtons();
        return;
    }
    m_run = run;
    showRows();
    const QString runFile = QDir::toNativeSeparators(m_runPath);
    const QString go = run.plan.adjust ? m_adjust->text() : m_check->text();
    switch (outcome) {
    case Calibrator::Outcome::Done: {
        const QString summary = (run.plan.adjust ? tr("调整完成: %1") : tr("检验完成: %1")).arg(summaryText());
        // saveReport() writes its own status, which is put under the summary here. When it fails,
        // its error message is left standing.
        if (saveReport())
            showStatus(summary + QLatin1Char('\n') + statusText());
        break;
    }
    // This and the two cases below write no report: the record alone holds what was measured, and
    // the status names the button that continues.
    case Calibrator::Outcome::Stopped:
        showStatus(tr("已停止。记录已保存到 %1，点击\"%2\"从停止处继续。").arg(runFile, go));
        break;
    case Calibrator::Outcome::PortLost:
        showStatus(tr("串口已断开，已停止。记录已保存到 %1，串口恢复后点击\"%2\"继续。").arg(runFile, go));
        break;
    case Calibrator::Outcome::ReferenceLost:
        showStatus(tr("参考模块不应答，已停止。记录已保存到 %1，点击\"%2\"继续。").arg(runFile, go));
        break;
    }
    updateButtons();
}

void frmCalib::onSaveFailed(const QString &path, const QString &why)
{
    // Once a run: the same folder fails after every phase.
    if (m_saveFailureSaid)
        return;
    // Set before the message is shown, so another failure that arrives while it is open stays
    // silent. start() clears it for the next run.
    m_saveFailureSaid = true;
    m_message(tr("无法保存记录 %1: %2").arg(QDir::toNativeSeparators(path), why), appTitle(), MessageIcon::Information);
}

void frmCalib::addTrendPoint(double seconds, double celsius)
{
    // The first point sets both limits, so the extremes of an earlier curve do not stretch the new
    // one.
    if (m_trend->count() == 0) {
        m_trendLow = celsius;
        m_trendHigh = celsius;
    }
    m_trend->append(seconds, celsius);
    m_trendLast = seconds;
    m_trendLow = std::min(m_trendLow, celsius);
    m_trendHigh = std::max(m_trendHigh, celsius);
    // The axis covers at least ten seconds: a point at 3.2 gives 0 to 10 and one at 12.3 gives 0
    // to 13, before the ends are rounded to nice numbers.
    m_axisX->setRange(0, std::max(10.0, std::ceil(seconds)));
    m_axisX->applyNiceNumbers();
    // Room above and below, and never a flat line squeezed into nothing.
    const double pad = std::max((m_trendHigh - m_trendLow) * 0.1, 0.5);
    // Readings from 24.9 to 25.1 get the least margin of 0.5 and show as 24.4 to 25.6; readings
    // from 20 to 60 get a tenth, 4, and show as 16 to 64.
    m_axisY->setRange(m_trendLow - pad, m_trendHigh + pad);
    m_axisY->applyNiceNumbers();
}

void frmCalib::clearTrend()
{
    m_trend->clear();
    // Both go back to zero with the points, or the next run would begin its curve in the middle of
    // the axis. The low and high marks are set again by the first point.
    m_trendBase = 0;
    m_trendLast = 0;
    m_axisX->setRange(0, 10);
    m_axisY->setRange(0, 50);
}

void frmCalib::showStatus(const QString &text)
{
    m_status->setText(text);
}

void frmCalib::updateButtons()
{
    // The fields are locked during a run, because the worker has its own copy of the plan and
    // would not see a change.
    const bool idle = !m_running;
    for (QWidget *w : std::initializer_list<QWidget *>{m_addresses, m_ch1, m_ch2, m_points, m_tolerance, m_stableFor,
                                                       m_stableWithin, m_samples, m_settleLimit, m_adjustPoint,
                                                       m_operator, m_instrument, m_folder, m_chooseFolder, m_open})
        w->setEnabled(idle);
    m_check->setEnabled(idle && m_usable);
    m_adjust->setEnabled(idle && m_usable);
    // Needs a run but no line, so reports can be made from an opened record on a console without a
    // port.
    m_save->setEnabled(idle && m_run.has_value());
    m_stop->setEnabled(m_running);
}

void frmCalib::closeEvent(QCloseEvent *event)
{
    if (running() && m_dialogs.confirm
        && !m_dialogs.confirm(this, tr("关闭窗口将停止校准。已测的结果保存在记录中，可以用\"打开记录…\"继续。确定关闭吗？"))) {
        // The close is refused before anything is stopped, so the run goes on undisturbed.
        event->ignore();
        return;
    }
    finishThread();
    QWidget::closeEvent(event);
}

void frmCalib::finishThread()
{
    // Both closing and destruction come here, and the second call finds the thread ended. A
    // blocking call to a thread that is not running would wait forever.
    if (!m_thread || !m_thread->isRunning())
        return;
    m_stopAsked = true;
    // Has to come before the blocking call, which would otherwise wait for the run to finish by
    // itself.
    m_worker->requestStop();
    // Returns once the run has ended: a stop ends it within a round.
    QMetaObject::invokeMethod(m_worker.get(), &CalibWorker::release, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    // The worker's finished signal may still sit in this thread's queue, so the window's state is
    // put right here without it.
    if (m_running) {
        m_running = false;
        updateButtons();
    }
}
