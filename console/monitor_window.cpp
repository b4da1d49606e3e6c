/*
 * Turns readings from the poll scheduler into a chart, a table of statistics and, when one is
 * open, a CSV record. Control runs from the widgets to the scheduler, and results come back
 * through its signals: a finished row is stored, offered to the record and then drawn, while a
 * stop puts a break in the store. The chart and the statistics are derived from the store, the
 * buttons and counters from the scheduler, so handlers change the data first and the widgets
 * afterwards. buildControls() has to run before refresh() and the update methods, which write to
 * the widgets it creates.
 */
#include "monitor_window.h"
#include "resources.h"
#include "trend_chart.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace {

// Column headings of the statistics table. Their order must match the values array in refresh():
// last, minimum, maximum, mean. The macro only marks the strings for translation; the lookup
// happens in buildControls().
const char *const kStatNames[4] = {QT_TRANSLATE_NOOP("frmMonitor", "最新"), QT_TRANSLATE_NOOP("frmMonitor", "最小"),
                                    QT_TRANSLATE_NOOP("frmMonitor", "最大"), QT_TRANSLATE_NOOP("frmMonitor", "平均")};

// Fixed notation with one decimal: 23.46 becomes 23.5 and 7 becomes 7.0.
QString degrees(double v)
{
    return QString::number(v, 'f', 1);
}

} // namespace

// Members are initialised in the order the class declares them, so m_scheduler is given wallClock
// before the parameter is moved into m_wallClock. Swapping those two declarations would hand the
// scheduler an emptied clock.
frmMonitor::frmMonitor(PollTarget &target, PollScheduler::TickSource tick, Dialogs dialogs,
                       PollScheduler::WallClock wallClock, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_scheduler(target, std::move(tick), wallClock)
    , m_dialogs(std::move(dialogs))
    , m_wallClock(std::move(wallClock))
{
    setWindowTitle(tr("连续监测 - %1").arg(appTitle()));
    setWindowIcon(QIcon(QStringLiteral(":/kv37.png")));
    setFont(simSunFont(9));
    resize(780, 600);
    buildControls();

    connect(&m_scheduler, &PollScheduler::rowFinished, this, &frmMonitor::onRow);
    connect(&m_scheduler, &PollScheduler::stopped, this, &frmMonitor::onStopped);
    connect(&m_scheduler, &PollScheduler::countersChanged, this, &frmMonitor::updateCounters);
    // No signal has arrived yet, so the starting state is put on the widgets by direct calls.
    updateButtons();
    updateCounters();
    m_recordPanel->update();
    refresh();
}

// The panel points at m_record. It is declared after the record and so is destroyed before it.
frmMonitor::~frmMonitor() = default;

// Defined here because converting a TrendChart pointer to its base needs the full type, which the
// header only forward-declares.
QChartView *frmMonitor::chartView() const
{
    return m_chartView;
}

void frmMonitor::buildControls()
{
    auto *top = new QHBoxLayout;
    m_start = new QPushButton(tr("开始"), this);
    m_start->setObjectName(QStringLiteral("cmdStart"));
    m_stop = new QPushButton(tr("停止"), this);
    m_stop->setObjectName(QStringLiteral("cmdStop"));
    m_interval = new QComboBox(this);
    m_interval->setObjectName(QStringLiteral("cboInterval"));
    // The seconds travel as item data, so the handler reads a number and does not depend on the
    // translated label.
    for (int s : PollScheduler::intervalChoices())
        m_interval->addItem(tr("%1 秒").arg(s), s);
    m_module = new QCheckBox(tr("模块温度"), this);
    m_module->setObjectName(QStringLiteral("chkModule"));
    m_logPolled = new QCheckBox(tr("轮询帧写入监视框"), this);
    m_logPolled->setObjectName(QStringLiteral("chkLogPolled"));
    m_span = new QComboBox(this);
    m_span->setObjectName(QStringLiteral("cboSpan"));
    // Span names are translated in the "TrendChart" context, where they belong, not in this
    // window's own.
    for (const TrendChart::Span &span : TrendChart::spans())
        m_span->addItem(QCoreApplication::translate("TrendChart", span.name), span.seconds);
    top->addWidget(m_start);
    top->addWidget(m_stop);
    top->addWidget(new QLabel(tr("间隔"), this));
    top->addWidget(m_interval);
    top->addWidget(m_module);
    top->addWidget(m_logPolled);
    top->addStretch();
    top->addWidget(new QLabel(tr("时间范围"), this));
    top->addWidget(m_span);

    m_chartView = new TrendChart(this);
    m_chartView->setObjectName(QStringLiteral("chartView"));
    m_chartView->setMinimumHeight(300);

    auto *statsBox = new QGroupBox(tr("统计 (时间范围内, ℃)"), this);
    auto *grid = new QGridLayout(statsBox);
    for (int c = 0; c < 4; ++c) {
        const QString name = QCoreApplication::translate("frmMonitor", kStatNames[c]);
        grid->addWidget(new QLabel(name, statsBox), 0, c + 1, Qt::AlignRight);
    }
    // Row 0 holds the headings and column 0 the series names, hence the + 1 on both indexes. The
    // label named stat_1_2, for example, is the maximum of the second series and sits in grid row
    // 2, column 3.
    for (int s = 0; s < SeriesStore::SeriesCount; ++s) {
        const QString name = QCoreApplication::translate("TrendChart", TrendChart::seriesName(SeriesStore::Series(s)));
        grid->addWidget(new QLabel(name, statsBox), s + 1, 0);
        for (int c = 0; c < 4; ++c) {
            auto *label = new QLabel(QStringLiteral("-"), statsBox);
            label->setObjectName(QStringLiteral("stat_%1_%2").arg(s).arg(c));
            label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            label->setMinimumWidth(70);
            grid->addWidget(label, s + 1, c + 1);
            m_stats[s][c] = label;
        }
    }

    m_counters = new QLabel(this);
    m_counters->setObjectName(QStringLiteral("labCounters"));
    m_problem = new QLabel(this);
    m_problem->setObjectName(QStringLiteral("labProblem"));

    auto *recordRow = new QHBoxLayout;
    // The callback ends in m_status, which is created further down. That works because the panel's
    // constructor just stores the callback; it must not report anything while it is being built.
    m_recordPanel = std::make_unique<RecordPanel>(m_record, tr("本软件的记录"), m_dialogs, m_wallClock,
                                                  [this](const QString &text) { showStatus(text); }, this);
    auto *picture = new QPushButton(tr("保存图片…"), this);
    picture->setObjectName(QStringLiteral("cmdSavePicture"));
    recordRow->addWidget(m_recordPanel->button());
    recordRow->addWidget(m_recordPanel->label(), 1);
    recordRow->addWidget(picture);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("labStatus"));
    m_status->setWordWrap(true);

    auto *counters = new QVBoxLayout;
    counters->addWidget(m_counters);
    counters->addWidget(m_problem);
    counters->addStretch();
    auto *bottom = new QHBoxLayout;
    bottom->addWidget(statsBox);
    bottom->addLayout(counters, 1);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_chartView, 1);
    layout->addLayout(bottom);
    layout->addLayout(recordRow);
    layout->addWidget(m_status);

    connect(m_start, &QPushButton::clicked, this, &frmMonitor::start);
    connect(m_stop, &QPushButton::clicked, this, &frmMonitor::stop);
    // Connected after the boxes are filled: adding the first item to an empty combo box changes
    // its current index, which would otherwise run these handlers during construction.
    connect(m_interval, &QComboBox::currentIndexChanged, this,
            [this] { m_scheduler.setIntervalSeconds(m_interval->currentData().toInt()); });
    connect(m_module, &QCheckBox::toggled, this, [this](bool on) { m_scheduler.setModuleTemperature(on); });
    connect(m_logPolled, &QCheckBox::toggled, this, &frmMonitor::logPolledChanged);
    connect(m_span, &QComboBox::currentIndexChanged, this, &frmMonitor::refresh);
    connect(picture, &QPushButton::clicked, this, &frmMonitor::savePicture);
}

// draw() returns the start of the range it drew, and the statistics use the same start, so the
// table and the chart cover the same period. A span of 0 counts from time 0 instead, taking in the
// whole store.
void frmMonitor::refresh()
{
    const int span = m_span->currentData().toInt();
    const qint64 from = m_chartView->draw(m_store, span, m_wallClock().toMSecsSinceEpoch());
    for (int s = 0; s < SeriesStore::SeriesCount; ++s) {
        const SeriesStore::Stats st = m_store.stats(SeriesStore::Series(s), span > 0 ? from : 0);
        // Same order as kStatNames. A series with no readings in the range shows a dash instead of
        // these values.
        const double values[4] = {st.last, st.min, st.max, st.mean};
        for (int c = 0; c < 4; ++c)
            m_stats[s][c]->setText(st.count > 0 ? degrees(values[c]) : QStringLiteral("-"));
    }
}

bool frmMonitor::startPolling(QString *why)
{
    QString reason;
    const bool started = m_scheduler.start(&reason);
    if (!started) {
        showStatus(reason);
        if (why)
            *why = reason;
    }
    // Runs after a failure too, so the buttons follow what the scheduler reports and not what was
    // asked for.
    updateButtons();
    return started;
}

void frmMonitor::start()
{
    if (!startPolling(nullptr))
        return;
    // The longer text warns that reading the module temperature as well at a 1 second interval
    // will skip polls, and suggests 2 seconds or more. Polling starts either way.
    showStatus(m_scheduler.moduleTemperature() && m_scheduler.intervalSeconds() == 1
                   ? tr("监测中。每次读取约需0.5秒，同时读取模块温度时间隔1秒会有跳过，建议2秒以上。")
                   : tr("监测中。"));
}

// Asks the scheduler to stop and touches no widget; the buttons and the store are handled in
// onStopped(), which its stopped signal calls.
void frmMonitor::stop()
{
    m_scheduler.stop(tr("监测已停止。"));
}

// Reached through the scheduler's signal, so a stop that did not come from the button is recorded
// and shown in the same way.
void frmMonitor::onStopped(const QString &reason)
{
    m_store.addBreak(m_wallClock().toMSecsSinceEpoch());
    showStatus(reason);
    updateButtons();
}

// The order matters: refresh() reads the store, so the row has to be in it first, and the panel's
// row count is right only when update() follows append(). Without an open record the append does
// nothing.
void frmMonitor::onRow(const PollRow &row)
{
    m_store.add(row);
    m_recordPanel->append(row);
    m_recordPanel->update();
    refresh();
}

void frmMonitor::savePicture()
{
    // Reuses the record's default name with its last suffix replaced, so "a.b.csv" would become
    // "a.b.png".
    const QString name = QFileInfo(CsvRecord::defaultFileName(m_wallClock())).completeBaseName() + QStringLiteral(".png");
    const QString path = m_dialogs.pathToWrite(this, tr("保存图片"), QStandardPaths::PicturesLocation, name,
                                               tr("PNG 图片 (*.png)"));
    if (path.isEmpty())
        return;
    // The format is given explicitly, so the file is a PNG whatever suffix the chosen path has.
    if (m_chartView->grab().save(path, "PNG"))
        showStatus(tr("图片已保存: %1").arg(QDir::toNativeSeparators(path)));
    else
        showStatus(tr("无法保存图片: %1").arg(QDir::toNativeSeparators(path)));
}

// Recording and polling fail independently. If the record cannot be opened, polling is still
// started, but the result is false and *why holds the record's reason. If polling fails as well,
// startPolling() replaces that with its own reason.
bool frmMonitor::startUnattended(int intervalSeconds, const QString &recordPath, QString *why)
{
    // Going through the combo box keeps the displayed choice and the scheduler in step, since a
    // changed selection is passed on by its handler. findData() gives -1 for an interval that is
    // not offered, and the selection then stays as it was.
    const int index = m_interval->findData(intervalSeconds);
    if (index >= 0)
        m_interval->setCurrentIndex(index);
    bool ok = true;
    QString notice;
    // Opened before polling starts, so that the first row can already be recorded.
    if (!recordPath.isEmpty())
        ok = m_recordPanel->open(recordPath, CsvRecord::Mode::AppendOrCreate, &notice);
    if (!ok && why)
        *why = notice;
    if (!startPolling(why))
        return false;
    // A notice after a successful open tells of an incomplete last line that was cut off, so it is
    // kept above the running message. After a failed open the status line still shows the panel's
    // error and is left alone.
    if (ok)
        showStatus(notice.isEmpty() ? tr("监测中。") : notice + QLatin1Char('\n') + tr("监测中。"));
    return ok;
}

void frmMonitor::closeEvent(QCloseEvent *event)
{
    // The question is asked only when closing would interrupt something. Refusing it ignores the
    // event, which keeps the window open with polling and record untouched.
    if ((m_scheduler.running() || m_record.isOpen())
        && !m_dialogs.confirm(this, tr("关闭窗口将停止连续监测和记录，确定关闭吗？"))) {
        event->ignore();
        return;
    }
    // Polling ends before the record is closed, so the record is not taken away from a running
    // poll.
    m_scheduler.stop(tr("监测已停止。"));
    m_recordPanel->close();
    QWidget::closeEvent(event);
}

void frmMonitor::showStatus(const QString &text)
{
    m_status->setText(text);
}

// Exactly one of the two buttons is enabled at a time.
void frmMonitor::updateButtons()
{
    m_start->setEnabled(!m_scheduler.running());
    m_stop->setEnabled(m_scheduler.running());
}

void frmMonitor::updateCounters()
{
    const PollCounters &c = m_scheduler.counters();
    m_counters->setText(tr("已发送 %1    正常应答 %2    无应答 %3    错误应答 %4    跳过 %5")
                            .arg(c.sent)
                            .arg(c.good)
                            .arg(c.noReply)
                            .arg(c.bad)
                            .arg(c.skipped));
    // An empty text clears the line when there is no problem to report.
    m_problem->setText(c.lastProblem.isEmpty() ? QString() : tr("最近的错误应答: %1").arg(c.lastProblem));
}

