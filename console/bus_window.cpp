#include "bus_window.h"

#include "record_panel.h"
#include "resources.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>

namespace {

constexpr int kTileColumns = 8;
// The narrowest a tile gets, however short its texts.
constexpr int kNarrowestTile = 96;
constexpr int kRedrawMs = 500;

} // namespace

QString rangesText(QVector<int> addresses)
{
    std::sort(addresses.begin(), addresses.end());
    QStringList parts;
    for (int i = 0; i < addresses.size();) {
        int j = i;
        while (j + 1 < addresses.size() && addresses.at(j + 1) == addresses.at(j) + 1)
            ++j;
        parts << (j > i ? QStringLiteral("%1-%2").arg(addresses.at(i)).arg(addresses.at(j))
                        : QString::number(addresses.at(i)));
        i = j + 1;
    }
    return parts.join(QLatin1Char(','));
}

const QList<int> &frmBus::intervalChoices()
{
    static const QList<int> choices = {0, 1, 2, 5, 10, 30, 60};
    return choices;
}

frmBus::frmBus(int port, const LineFraming &framing, WorkerLineFactory factory, Dialogs dialogs,
               BusPoller::WallClock wallClock, TickSource tick, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_port(port)
    , m_framing(framing)
    , m_dialogs(std::move(dialogs))
    , m_wallClock(std::move(wallClock))
    , m_tick(std::move(tick))
{
    setObjectName(QStringLiteral("frmBus"));
    setWindowTitle(tr("多模块监测 - COM%1 - %2").arg(port).arg(appTitle()));
    setWindowIcon(QIcon(QStringLiteral(":/kv37.png")));
    setFont(simSunFont(9));
    // Eight tiles a row, each as wide as its longest text needs.
    resize(qMax(900, kTileColumns * (qMax(kNarrowestTile, BusTile::widthNeeded(font())) + 6) + 40), 640);
    // A row every few milliseconds: synced once a second, not row by row.
    m_record.setSyncIntervalMs(1000);
    buildControls();

    WorkerLine line = factory ? factory() : WorkerLine{};
    QObject *backend = dynamic_cast<QObject *>(line.sio.get());
    m_usable = line.sio && line.tick;
    m_thread = new QThread(this);
    m_worker = std::make_unique<BusWorker>(std::move(line), port, framing);
    m_worker->moveToThread(m_thread);
    // The backend's serial ports must be made on the worker's thread.
    if (backend)
        backend->moveToThread(m_thread);
    connect(m_worker.get(), &BusWorker::scanProgress, this, &frmBus::onScanProgress);
    connect(m_worker.get(), &BusWorker::scanned, this, &frmBus::onScanned);
    connect(m_worker.get(), &BusWorker::reading, this, &frmBus::onReading);
    connect(m_worker.get(), &BusWorker::ended, this, &frmBus::onEnded);
    if (m_usable)
        m_thread->start();
    else
        showStatus(tr("无法监测: 没有可用的串口。"));

    m_ages.setInterval(1000);
    connect(&m_ages, &QTimer::timeout, this, &frmBus::tickAges);
    m_ages.start();
    m_redraw.setInterval(kRedrawMs);
    connect(&m_redraw, &QTimer::timeout, this, [this] {
        if (m_figures)
            m_figuresLabel->setText(figuresText());
        if (m_trend && m_trendDirty) {
            m_trendDirty = false;
            m_trend->draw(m_series.store(m_trend->address()), m_wallClock().toMSecsSinceEpoch());
        }
        m_recordPanel->update();
    });
    m_redraw.start();
    updateButtons();
    m_recordPanel->update();
}

frmBus::~frmBus()
{
    finishThread();
}

void frmBus::buildControls()
{
    auto *top = new QHBoxLayout;
    top->addWidget(new QLabel(tr("COM%1, %2  站地址").arg(m_port).arg(m_framing.text()), this));
    m_addresses = new QLineEdit(QStringLiteral("1-247"), this);
    m_addresses->setObjectName(QStringLiteral("txtAddresses"));
    m_addresses->setToolTip(tr("扫描或监测的站地址，例如 1-32 或 1,2,5-7"));
    m_addresses->setMaximumWidth(160);
    top->addWidget(m_addresses);
    const auto button = [this, top](const char *name, const QString &text) {
        auto *b = new QPushButton(text, this);
        b->setObjectName(QString::fromLatin1(name));
        b->setAutoDefault(false);
        top->addWidget(b);
        return b;
    };
    m_scan = button("cmdScan", tr("扫描"));
    m_start = button("cmdStart", tr("开始"));
    m_stop = button("cmdStop", tr("停止"));
    m_module = new QCheckBox(tr("模块温度"), this);
    m_module->setObjectName(QStringLiteral("chkModule"));
    m_module->setChecked(true);
    top->addWidget(m_module);
    top->addWidget(new QLabel(tr("间隔"), this));
    m_interval = new QComboBox(this);
    m_interval->setObjectName(QStringLiteral("cboInterval"));
    for (int s : intervalChoices())
        m_interval->addItem(s == 0 ? tr("尽快") : tr("%1 秒").arg(s), s);
    m_interval->setToolTip(tr("每轮 (每个模块读一次) 的间隔；尽快: 一轮接一轮"));
    top->addWidget(m_interval);
    top->addStretch();

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("barScan"));
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    m_progress->setFormat(tr("扫描: 未开始"));

    m_grid = new QWidget;
    m_gridLayout = new QGridLayout(m_grid);
    m_gridLayout->setSpacing(4);
    m_gridLayout->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("scrollTiles"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setWidget(m_grid);

    m_figuresLabel = new QLabel(this);
    m_figuresLabel->setObjectName(QStringLiteral("labFigures"));

    auto *legend = new QHBoxLayout;
    for (const BusStateLook &look : busStateLooks()) {
        auto *l = new QLabel(QCoreApplication::translate("BusTile", look.words), this);
        l->setStyleSheet(QStringLiteral("background: %1; padding: 1px 4px;").arg(QLatin1String(look.colour)));
        legend->addWidget(l);
    }
    legend->addStretch();

    auto *recordRow = new QHBoxLayout;
    m_recordPanel = std::make_unique<RecordPanel>(m_record, tr("本软件的多模块记录"), m_dialogs, m_wallClock,
                                                  [this](const QString &text) { showStatus(text); }, this);
    recordRow->addWidget(m_recordPanel->button());
    recordRow->addWidget(m_recordPanel->label(), 1);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("labStatus"));
    m_status->setWordWrap(true);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_progress);
    layout->addWidget(m_scroll, 1);
    layout->addLayout(legend);
    layout->addWidget(m_figuresLabel);
    layout->addLayout(recordRow);
    layout->addWidget(m_status);

    connect(m_scan, &QPushButton::clicked, this, &frmBus::scan);
    connect(m_start, &QPushButton::clicked, this, &frmBus::startPolling);
    connect(m_stop, &QPushButton::clicked, this, &frmBus::stop);
}

BusTile *frmBus::tile(int address) const
{
    return m_tiles.value(address);
}

QVector<int> frmBus::typedAddresses(QString *why)
{
    const QVector<int> list = parseNumberRanges(m_addresses->text(), 1, 247);
    if (list.isEmpty()) {
        const QString text =
            tr("站地址应为 1 到 247 的数字或范围，例如 1-32 或 1,2,5-7: \"%1\"").arg(m_addresses->text());
        showStatus(text);
        if (why)
            *why = text;
    }
    return list;
}

void frmBus::makeTiles(const QVector<int> &addresses)
{
    if (m_tiles.keys() == QList<int>(addresses.begin(), addresses.end()))
        return;
    qDeleteAll(m_tiles);
    m_tiles.clear();
    int at = 0;
    const int tileWidth = qMax(kNarrowestTile, BusTile::widthNeeded(m_grid->font()));
    QVector<int> sorted = addresses;
    std::sort(sorted.begin(), sorted.end());
    for (int address : std::as_const(sorted)) {
        auto *t = new BusTile(address, m_grid);
        t->setMinimumWidth(tileWidth);
        m_gridLayout->addWidget(t, at / kTileColumns, at % kTileColumns);
        ++at;
        m_tiles.insert(address, t);
        connect(t, &BusTile::trendAsked, this, &frmBus::openTrend);
        connect(t, &BusTile::configureAsked, this, &frmBus::configure);
    }
    emit modulesShown(rangesText(sorted));
}

void frmBus::scan()
{
    if (running() || !m_usable)
        return;
    const QVector<int> addresses = typedAddresses(nullptr);
    if (addresses.isEmpty())
        return;
    m_run = Run::Scanning;
    m_stopAsked = false;
    m_worker->stop = false;
    m_progress->setRange(0, int(addresses.size()));
    m_progress->setValue(0);
    m_progress->setFormat(tr("扫描: %v / %m"));
    showScanning(tr("正在扫描 %1 个站地址…").arg(addresses.size()));
    QMetaObject::invokeMethod(m_worker.get(), [worker = m_worker.get(), addresses] { worker->scan(addresses); },
                              Qt::QueuedConnection);
    updateButtons();
}

void frmBus::onScanProgress(int tried, int total, int found)
{
    m_progress->setRange(0, qMax(total, 1));
    m_progress->setValue(tried);
    if (m_run == Run::Scanning)
        showScanning(tr("正在扫描: 已试 %1 / %2 个站地址，找到 %3 个模块").arg(tried).arg(total).arg(found));
}

void frmBus::onScanned(const QVector<int> &addresses, const QMap<int, quint16> &ids, bool stopped)
{
    if (m_run != Run::Scanning)
        return;
    m_run = Run::Idle;
    m_ids = ids;
    if (addresses.isEmpty()) {
        if (m_scanningShown)
            showStatus(stopped ? tr("扫描已停止，未找到模块。") : tr("未找到模块。"));
        updateButtons();
        return;
    }
    m_addresses->setText(rangesText(addresses));
    makeTiles(addresses);
    showStatus((stopped ? tr("扫描已停止，找到 %1 个模块: %2") : tr("找到 %1 个模块: %2"))
                   .arg(addresses.size())
                   .arg(m_addresses->text()));
    updateButtons();
    if (!stopped)
        startPolling();
}

void frmBus::startPolling()
{
    if (running() || !m_usable)
        return;
    const QVector<int> addresses = typedAddresses(nullptr);
    if (addresses.isEmpty())
        return;
    makeTiles(addresses);
    m_run = Run::Polling;
    m_stopAsked = false;
    m_worker->stop = false;
    m_readings = 0;
    const bool module = m_module->isChecked();
    const int intervalMs = m_interval->currentData().toInt() * 1000;
    const QMap<int, quint16> ids = m_ids;
    QMetaObject::invokeMethod(
        m_worker.get(), [worker = m_worker.get(), addresses, ids, module, intervalMs] {
            worker->start(addresses, ids, module, intervalMs);
        },
        Qt::QueuedConnection);
    showStatus(tr("监测中: %1 个模块。").arg(addresses.size()));
    updateButtons();
}

void frmBus::stop()
{
    m_stopAsked = true;
    m_worker->stop = true;
}

void frmBus::onReading(const BusReading &reading)
{
    ++m_readings;
    m_series.add(reading);
    if (reading.module.id)
        m_ids.insert(reading.address, *reading.module.id);
    m_recordPanel->append(reading.address, reading.row);
    if (BusTile *t = m_tiles.value(reading.address))
        t->setReading(reading);
    m_figures = reading.figures;
    if (m_trend && m_trend->address() == reading.address)
        m_trendDirty = true;
}

void frmBus::onEnded(const QString &reason)
{
    m_series.addBreak(m_wallClock().toMSecsSinceEpoch());
    if (m_run != Run::Idle || !reason.isEmpty())
        showStatus(reason);
    if (!m_stopAsked && !reason.isEmpty())
        emit runFailed(reason);
    m_stopAsked = false;
    if (m_run == Run::Polling)
        m_run = Run::Idle;
    updateButtons();
}

QString frmBus::figuresText() const
{
    if (!m_figures)
        return QString();
    return tr("每秒读数 %1    线路占用 %2%    无应答 %3 次    不应答模块 %4 个    共读取 %5 次")
        .arg(m_figures->readingsPerSecond, 0, 'f', 1)
        .arg(m_figures->lineShare * 100, 0, 'f', 0)
        .arg(m_figures->misses)
        .arg(m_figures->notAnswering)
        .arg(m_figures->readings);
}

QString frmBus::statusText() const
{
    return m_status->text();
}

void frmBus::openTrend(int address)
{
    if (m_trend && m_trend->address() != address)
        m_trend->close();
    if (!m_trend) {
        m_trend = new frmBusTrend(address, this);
        m_trend->setAttribute(Qt::WA_DeleteOnClose);
        connect(m_trend, &frmBusTrend::configureAsked, this, &frmBus::configure);
    }
    m_trend->draw(m_series.store(address), m_wallClock().toMSecsSinceEpoch());
    m_trend->show();
    m_trend->raise();
}

void frmBus::configure(int address)
{
    finishThread();
    m_run = Run::Idle;
    m_recordPanel->close();
    if (m_trend)
        m_trend->close();
    emit moduleTaken(address);
    // Nothing left to ask about: the run and the record have ended.
    close();
}

bool frmBus::startUnattended(const QString &addresses, const QString &recordPath, QString *why)
{
    m_addresses->setText(addresses);
    if (typedAddresses(why).isEmpty())
        return false;
    QString notice;
    bool ok = true;
    if (!recordPath.isEmpty())
        ok = m_recordPanel->open(recordPath, CsvRecord::Mode::AppendOrCreate, &notice);
    if (!ok && why)
        *why = notice;
    if (!m_usable) {
        if (why)
            *why = statusText();
        return false;
    }
    startPolling();
    if (ok && !notice.isEmpty())
        showStatus(notice + QStringLiteral("\n") + statusText());
    return ok;
}

void frmBus::closeEvent(QCloseEvent *event)
{
    if ((running() || m_record.isOpen())
        && !m_dialogs.confirm(this, tr("关闭窗口将停止多模块监测和记录，确定关闭吗？"))) {
        event->ignore();
        return;
    }
    finishThread();
    m_recordPanel->close();
    QWidget::closeEvent(event);
}

void frmBus::showStatus(const QString &text)
{
    m_status->setText(text);
    m_scanningShown = false;
}

void frmBus::showScanning(const QString &text)
{
    showStatus(text);
    m_scanningShown = true;
}

void frmBus::updateButtons()
{
    const bool idle = m_run == Run::Idle && m_usable;
    m_scan->setEnabled(idle);
    m_start->setEnabled(idle);
    m_addresses->setEnabled(idle);
    m_module->setEnabled(idle);
    m_interval->setEnabled(idle);
    m_stop->setEnabled(m_run != Run::Idle);
}

void frmBus::tickAges()
{
    const quint32 now = m_tick ? m_tick() : 0;
    for (BusTile *t : std::as_const(m_tiles))
        t->showAge(now);
}

void frmBus::finishThread()
{
    if (!m_thread || !m_thread->isRunning())
        return;
    m_stopAsked = true;
    m_worker->stop = true;
    QMetaObject::invokeMethod(m_worker.get(), &BusWorker::release, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    if (m_run != Run::Idle) {
        m_run = Run::Idle;
        updateButtons();
    }
}
