#include "bus_window.h"

#include "port_texts.h"
#include "resources.h"
#include "trend_chart.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QThread>
#include <QVBoxLayout>

namespace {

constexpr int kTileColumns = 8;
constexpr int kRedrawMs = 500;
// Longest wait for a gateway's connection.
constexpr int kConnectMs = 3000;

struct StateLook {
    BusState state;
    const char *words;
    const char *colour;  // the tile's background
};

const StateLook kStateLooks[] = {
    {BusState::Waiting, "等待读取", "#e0e0e0"},
    {BusState::Ok, "正常", "#c8f0c8"},
    {BusState::Late, "应答迟缓", "#fff0a0"},
    {BusState::NotAnswering, "无应答", "#f4b0b0"},
    {BusState::Exception, "异常应答", "#ffc890"},
    {BusState::SensorFault, "传感器故障", "#e0c0f0"},
    {BusState::BadReply, "应答错误", "#f0c8a0"},
};

const StateLook &lookOf(BusState state)
{
    for (const StateLook &look : kStateLooks) {
        if (look.state == state)
            return look;
    }
    return kStateLooks[0];
}

QString degrees(const std::optional<double> &v)
{
    return v ? QString::number(*v, 'f', 1) : QStringLiteral("-");
}

// 1,2,3,5,7,8,9 -> "1-3,5,7-9"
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

} // namespace

BusWorker::BusWorker(WorkerLine line, int port, LineFraming framing)
    : m_line(std::move(line))
    , m_port(port)
    , m_framing(framing)
    , m_pace(new QTimer(this))
{
    m_pace->setSingleShot(true);
    connect(m_pace, &QTimer::timeout, this, &BusWorker::step);
}

BusWorker::~BusWorker() = default;

QString BusWorker::openLine()
{
    if (m_link && m_link->isOpen())
        return QString();
    m_link = std::make_unique<ModbusLink>(*m_line.sio, m_line.tick);
    int r = m_link->open(m_port, m_framing);
    if (r == SioOk && m_line.sio->isNetworkPort(m_port))
        r = m_line.sio->waitForOpen(m_port, kConnectMs);
    if (r != SioOk) {
        m_link->close();
        return openFailureEntry({QStringLiteral("COM%1").arg(m_port)}, r, QString());
    }
    m_poller = std::make_unique<BusPoller>(*m_link, m_line.tick);
    m_poller->setReadIds(true);
    m_poller->setObserver([this](const BusReading &r) { emit reading(r); });
    return QString();
}

void BusWorker::scan(const QVector<int> &addresses)
{
    const QString why = openLine();
    if (!why.isEmpty()) {
        emit ended(why);
        emit scanned({}, {}, true);
        return;
    }
    BusScan scan(*m_link, BusPoller::kIdRegister);
    m_link->setTimeoutMs(m_poller->deadlineMs(ModbusLink::readRequest(1, BusPoller::kIdRegister, 1)));
    m_link->setRetries(0);
    scan.setStop([this] { return stop.load(); });
    BusScan::Observer observer;
    observer.trying = [this](int tried, int total, int found) { emit scanProgress(tried, total, found); };
    observer.answered = [this](const ScanAnswer &answer) {
        if (answer.isModule())
            emit scanFound(answer.address, answer.id() ? int(*answer.id()) : -1);
    };
    scan.setObserver(observer);
    const QList<ScanAnswer> found = scan.run(addresses);
    QVector<int> list;
    QMap<int, quint16> ids;
    for (const ScanAnswer &answer : found) {
        list << answer.address;
        if (answer.id())
            ids.insert(answer.address, *answer.id());
    }
    if (!scan.stopped())
        emit scanProgress(int(addresses.size()), int(addresses.size()), int(list.size()));
    emit scanned(list, ids, scan.stopped() || !m_link->isOpen());
}

void BusWorker::start(const QVector<int> &addresses, const QMap<int, quint16> &ids, bool moduleTemperature,
                      int intervalMs)
{
    const QString why = openLine();
    if (!why.isEmpty()) {
        emit ended(why);
        return;
    }
    m_poller->setAddresses(addresses, ids);
    m_poller->setModuleTemperature(moduleTemperature);
    m_intervalMs = intervalMs;
    m_roundStart = m_line.tick();
    m_running = true;
    m_pace->start(0);
}

// One reading a call, so that a stop is seen at once and the thread's events go on.
void BusWorker::step()
{
    if (!m_running)
        return;
    if (stop) {
        m_running = false;
        emit ended(QStringLiteral("监测已停止。"));
        return;
    }
    if (m_poller->pollNext()) {
        m_pace->start(0);
        return;
    }
    if (m_poller->portLost()) {
        m_running = false;
        emit ended(QStringLiteral("串口已断开，监测已停止。"));
        return;
    }
    // The round is over: the next one begins at the interval, or when a module is due.
    const quint32 now = m_line.tick();
    int wait = m_intervalMs > 0 ? qMax(0, m_intervalMs - int(qint32(now - m_roundStart))) : 0;
    wait = qMax(wait, m_poller->msUntilDue());
    m_roundStart = now + quint32(wait);
    m_pace->start(wait);
}

void BusWorker::release()
{
    m_running = false;
    m_pace->stop();
    m_poller.reset();
    if (m_link)
        m_link->close();
}

BusTile::BusTile(int address, QWidget *parent)
    : QFrame(parent)
    , m_address(address)
    , m_title(new QLabel(this))
    , m_values(new QLabel(this))
    , m_age(new QLabel(this))
{
    setObjectName(QStringLiteral("tile%1").arg(address));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setCursor(Qt::PointingHandCursor);
    setToolTip(QStringLiteral("单击: 温度曲线；右键: 在主窗口中配置"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setSpacing(0);
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);
    m_title->setText(QStringLiteral("%1").arg(address));
    layout->addWidget(m_title);
    layout->addWidget(m_values);
    layout->addWidget(m_age);
    m_values->setText(QStringLiteral("CH1 -\nCH2 -\n模块 -"));
    m_age->setText(QString::fromUtf8(lookOf(m_state).words));
    setStyleSheet(QStringLiteral("BusTile { background: %1; }").arg(QLatin1String(lookOf(m_state).colour)));
}

void BusTile::setReading(const BusReading &reading)
{
    const BusModule &module = reading.module;
    const QString id = module.id ? QStringLiteral("%1").arg(*module.id, 4, 16, QLatin1Char('0')).toUpper()
                                 : QStringLiteral("-");
    m_title->setText(QStringLiteral("站 %1  ID %2").arg(m_address).arg(id));
    // A reading that missed keeps the last values on the tile: the age says how old they are.
    if (reading.row.ch1 || reading.row.ch2 || reading.row.module || module.state == BusState::SensorFault) {
        m_values->setText(QStringLiteral("CH1 %1\nCH2 %2\n模块 %3")
                              .arg(degrees(reading.row.ch1), degrees(reading.row.ch2),
                                   reading.row.modulePolled ? degrees(reading.row.module) : QStringLiteral("-")));
    }
    m_lastGoodTick = module.lastGoodTick;
    if (module.state != m_state) {
        m_state = module.state;
        setStyleSheet(QStringLiteral("BusTile { background: %1; }").arg(QLatin1String(lookOf(m_state).colour)));
    }
    setToolTip(QStringLiteral("读取 %1 次，正常 %2，无应答 %3，错误 %4，迟缓 %5%6\n单击: 温度曲线；右键: 在主窗口中配置")
                   .arg(module.counters.readings)
                   .arg(module.counters.good)
                   .arg(module.counters.noReply)
                   .arg(module.counters.bad)
                   .arg(module.counters.late)
                   .arg(module.lastProblem.isEmpty() || module.state == BusState::Ok
                            ? QString()
                            : QStringLiteral("\n") + reading.row.status));
    showAge(reading.tick + quint32(reading.exchangeMs));
}

void BusTile::showAge(quint32 nowTick)
{
    QString age = QStringLiteral("-");
    if (m_lastGoodTick)
        age = QStringLiteral("%1 秒前").arg(qMax(0, int(qint32(nowTick - *m_lastGoodTick))) / 1000);
    m_age->setText(QStringLiteral("%1  %2").arg(QString::fromUtf8(lookOf(m_state).words), age));
}

QString BusTile::text() const
{
    return QStringList{m_title->text(), m_values->text(), m_age->text()}.join(QLatin1Char('\n'));
}

void BusTile::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        emit trendAsked(m_address);
    QFrame::mouseReleaseEvent(event);
}

void BusTile::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    menu.addAction(QStringLiteral("温度曲线"), this, [this] { emit trendAsked(m_address); });
    menu.addAction(QStringLiteral("在主窗口中配置"), this, [this] { emit configureAsked(m_address); });
    menu.exec(event->globalPos());
}

frmBusTrend::frmBusTrend(int address, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_address(address)
    , m_chart(new TrendChart(this))
    , m_span(new QComboBox(this))
    , m_stats(new QLabel(this))
{
    setObjectName(QStringLiteral("frmBusTrend"));
    setWindowTitle(QStringLiteral("站 %1 - 温度曲线").arg(address));
    setFont(simSunFont(9));
    resize(640, 420);
    m_chart->setObjectName(QStringLiteral("chartView"));
    m_span->setObjectName(QStringLiteral("cboSpan"));
    for (const TrendChart::Span &span : TrendChart::spans())
        m_span->addItem(QString::fromUtf8(span.name), span.seconds);
    auto *configure = new QPushButton(QStringLiteral("在主窗口中配置"), this);
    configure->setObjectName(QStringLiteral("cmdConfigure"));
    auto *top = new QHBoxLayout;
    top->addWidget(new QLabel(QStringLiteral("时间范围"), this));
    top->addWidget(m_span);
    top->addStretch();
    top->addWidget(configure);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_chart, 1);
    m_stats->setObjectName(QStringLiteral("labStats"));
    layout->addWidget(m_stats);
    connect(configure, &QPushButton::clicked, this, [this] { emit configureAsked(m_address); });
}

void frmBusTrend::draw(const SeriesStore *store, qint64 nowMs)
{
    static const SeriesStore empty;
    const SeriesStore &s = store ? *store : empty;
    const int span = m_span->currentData().toInt();
    const qint64 from = m_chart->draw(s, span, nowMs);
    QStringList parts;
    for (int i = 0; i < SeriesStore::SeriesCount; ++i) {
        const SeriesStore::Stats st = s.stats(SeriesStore::Series(i), span > 0 ? from : 0);
        if (st.count > 0)
            parts << QStringLiteral("%1: 最新 %2  最小 %3  最大 %4  平均 %5")
                         .arg(QString::fromUtf8(TrendChart::seriesName(SeriesStore::Series(i))))
                         .arg(st.last, 0, 'f', 1)
                         .arg(st.min, 0, 'f', 1)
                         .arg(st.max, 0, 'f', 1)
                         .arg(st.mean, 0, 'f', 1);
    }
    m_stats->setText(parts.join(QStringLiteral("    ")));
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
    setWindowTitle(QStringLiteral("多模块监测 - COM%1 - %2").arg(port).arg(kAppTitle));
    setWindowIcon(QIcon(QStringLiteral(":/kv37.png")));
    setFont(simSunFont(9));
    resize(900, 640);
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
        showStatus(QStringLiteral("无法监测: 没有可用的串口。"));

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
        updateRecordLabel();
    });
    m_redraw.start();
    updateButtons();
    updateRecordLabel();
}

frmBus::~frmBus()
{
    finishThread();
}

void frmBus::buildControls()
{
    auto *top = new QHBoxLayout;
    top->addWidget(new QLabel(QStringLiteral("COM%1, %2  站地址").arg(m_port).arg(m_framing.text()), this));
    m_addresses = new QLineEdit(QStringLiteral("1-247"), this);
    m_addresses->setObjectName(QStringLiteral("txtAddresses"));
    m_addresses->setToolTip(QStringLiteral("扫描或监测的站地址，例如 1-32 或 1,2,5-7"));
    m_addresses->setMaximumWidth(160);
    top->addWidget(m_addresses);
    const auto button = [this, top](const char *name, const QString &text) {
        auto *b = new QPushButton(text, this);
        b->setObjectName(QString::fromLatin1(name));
        b->setAutoDefault(false);
        top->addWidget(b);
        return b;
    };
    m_scan = button("cmdScan", QStringLiteral("扫描"));
    m_start = button("cmdStart", QStringLiteral("开始"));
    m_stop = button("cmdStop", QStringLiteral("停止"));
    m_module = new QCheckBox(QStringLiteral("模块温度"), this);
    m_module->setObjectName(QStringLiteral("chkModule"));
    m_module->setChecked(true);
    top->addWidget(m_module);
    top->addWidget(new QLabel(QStringLiteral("间隔"), this));
    m_interval = new QComboBox(this);
    m_interval->setObjectName(QStringLiteral("cboInterval"));
    for (int s : intervalChoices())
        m_interval->addItem(s == 0 ? QStringLiteral("尽快") : QStringLiteral("%1 秒").arg(s), s);
    m_interval->setToolTip(QStringLiteral("每轮 (每个模块读一次) 的间隔；尽快: 一轮接一轮"));
    top->addWidget(m_interval);
    top->addStretch();

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("barScan"));
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    m_progress->setFormat(QStringLiteral("扫描: 未开始"));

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
    for (const StateLook &look : kStateLooks) {
        auto *l = new QLabel(QString::fromUtf8(look.words), this);
        l->setStyleSheet(QStringLiteral("background: %1; padding: 1px 4px;").arg(QLatin1String(look.colour)));
        legend->addWidget(l);
    }
    legend->addStretch();

    auto *recordRow = new QHBoxLayout;
    m_recordButton = new QPushButton(QStringLiteral("记录到文件…"), this);
    m_recordButton->setObjectName(QStringLiteral("cmdRecord"));
    m_recordLabel = new QLabel(this);
    m_recordLabel->setObjectName(QStringLiteral("labRecord"));
    m_recordLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    recordRow->addWidget(m_recordButton);
    recordRow->addWidget(m_recordLabel, 1);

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
    connect(m_recordButton, &QPushButton::clicked, this, &frmBus::toggleRecord);
}

BusTile *frmBus::tile(int address) const
{
    return m_tiles.value(address);
}

QVector<int> frmBus::typedAddresses(QString *why) const
{
    const QVector<int> list = parseNumberRanges(m_addresses->text(), 1, 247);
    if (list.isEmpty() && why)
        *why = QStringLiteral("站地址应为 1 到 247 的数字或范围，例如 1-32 或 1,2,5-7: \"%1\"").arg(m_addresses->text());
    return list;
}

void frmBus::makeTiles(const QVector<int> &addresses)
{
    if (m_tiles.keys() == QList<int>(addresses.begin(), addresses.end()))
        return;
    qDeleteAll(m_tiles);
    m_tiles.clear();
    int at = 0;
    QVector<int> sorted = addresses;
    std::sort(sorted.begin(), sorted.end());
    for (int address : std::as_const(sorted)) {
        auto *t = new BusTile(address, m_grid);
        t->setMinimumWidth(96);
        m_gridLayout->addWidget(t, at / kTileColumns, at % kTileColumns);
        ++at;
        m_tiles.insert(address, t);
        connect(t, &BusTile::trendAsked, this, &frmBus::openTrend);
        connect(t, &BusTile::configureAsked, this, &frmBus::configure);
    }
}

void frmBus::scan()
{
    if (running() || !m_usable)
        return;
    QString why;
    const QVector<int> addresses = typedAddresses(&why);
    if (addresses.isEmpty()) {
        showStatus(why);
        return;
    }
    m_run = Run::Scanning;
    m_stopAsked = false;
    m_worker->stop = false;
    m_progress->setRange(0, int(addresses.size()));
    m_progress->setValue(0);
    m_progress->setFormat(QStringLiteral("扫描: %v / %m"));
    showStatus(QStringLiteral("正在扫描 %1 个站地址…").arg(addresses.size()));
    QMetaObject::invokeMethod(m_worker.get(), [worker = m_worker.get(), addresses] { worker->scan(addresses); },
                              Qt::QueuedConnection);
    updateButtons();
}

void frmBus::onScanProgress(int tried, int total, int found)
{
    m_progress->setRange(0, qMax(total, 1));
    m_progress->setValue(tried);
    if (m_run == Run::Scanning)
        showStatus(QStringLiteral("正在扫描: 已试 %1 / %2 个站地址，找到 %3 个模块").arg(tried).arg(total).arg(found));
}

void frmBus::onScanned(const QVector<int> &addresses, const QMap<int, quint16> &ids, bool stopped)
{
    if (m_run != Run::Scanning)
        return;
    m_run = Run::Idle;
    m_ids = ids;
    if (addresses.isEmpty()) {
        if (m_status->text().startsWith(QStringLiteral("正在扫描")))
            showStatus(stopped ? QStringLiteral("扫描已停止，未找到模块。") : QStringLiteral("未找到模块。"));
        updateButtons();
        return;
    }
    m_addresses->setText(rangesText(addresses));
    makeTiles(addresses);
    showStatus(QStringLiteral("%1找到 %2 个模块: %3")
                   .arg(stopped ? QStringLiteral("扫描已停止，") : QString())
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
    QString why;
    const QVector<int> addresses = typedAddresses(&why);
    if (addresses.isEmpty()) {
        showStatus(why);
        return;
    }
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
    showStatus(QStringLiteral("监测中: %1 个模块。").arg(addresses.size()));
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
    if (m_record.isOpen() && !m_record.append(reading.address, reading.row)) {
        showStatus(QStringLiteral("写入记录文件失败，记录已停止 (已写入的完整行保留): %1\n%2")
                       .arg(QDir::toNativeSeparators(m_record.path()), m_record.errorStringChinese()));
        updateRecordLabel();
    }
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
    return QStringLiteral("每秒读数 %1    线路占用 %2%    无应答 %3 次    不应答模块 %4 个    共读取 %5 次")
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
    m_record.close();
    if (m_trend)
        m_trend->close();
    emit moduleTaken(address);
    // Nothing left to ask about: the run and the record have ended.
    close();
}

void frmBus::toggleRecord()
{
    if (m_record.isOpen()) {
        m_record.close();
        showStatus(QStringLiteral("记录已停止。"));
        updateRecordLabel();
        return;
    }
    bool replacing = false;
    const QString path =
        m_dialogs.pathToWrite(this, QStringLiteral("记录到文件"), QStandardPaths::DocumentsLocation,
                              CsvRecord::defaultFileName(m_wallClock()), QStringLiteral("CSV 文件 (*.csv)"), &replacing);
    if (path.isEmpty())
        return;
    if (openRecord(path, replacing ? CsvRecord::Mode::Overwrite : CsvRecord::Mode::CreateNew, nullptr))
        showStatus(QStringLiteral("开始记录: %1").arg(QDir::toNativeSeparators(path)));
}

bool frmBus::openRecord(const QString &path, CsvRecord::Mode mode, QString *why)
{
    // A row every few milliseconds: synced once a second, not row by row.
    m_record.setSyncIntervalMs(1000);
    if (m_record.open(path, mode)) {
        updateRecordLabel();
        if (m_record.cutBytes() > 0 && why)
            *why = QStringLiteral("记录文件末尾有一行不完整 (%1 字节)，已删除: %2")
                       .arg(m_record.cutBytes())
                       .arg(QDir::toNativeSeparators(path));
        return true;
    }
    QString text;
    switch (m_record.error()) {
    case CsvRecord::Error::Exists:
        text = QStringLiteral("记录文件已存在，未覆盖: %1");
        break;
    case CsvRecord::Error::NotARecord:
        text = QStringLiteral("文件已存在且不是本软件的多模块记录，未改动: %1");
        break;
    case CsvRecord::Error::NotAFile:
        text = QStringLiteral("不是普通文件 (设备、管道或文件夹)，不能用作记录: %1");
        break;
    default:
        text = QStringLiteral("无法创建或写入记录文件: %1");
        break;
    }
    text = text.arg(QDir::toNativeSeparators(path));
    if (m_record.error() == CsvRecord::Error::CannotOpen || m_record.error() == CsvRecord::Error::CannotWrite)
        text += QStringLiteral("\n") + m_record.errorStringChinese();
    showStatus(text);
    if (why)
        *why = text;
    updateRecordLabel();
    return false;
}

bool frmBus::startUnattended(const QString &addresses, const QString &recordPath, QString *why)
{
    m_addresses->setText(addresses);
    QString reason;
    if (typedAddresses(&reason).isEmpty()) {
        showStatus(reason);
        if (why)
            *why = reason;
        return false;
    }
    QString notice;
    bool ok = true;
    if (!recordPath.isEmpty())
        ok = openRecord(recordPath, CsvRecord::Mode::AppendOrCreate, &notice);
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
        && !m_dialogs.confirm(this, QStringLiteral("关闭窗口将停止多模块监测和记录，确定关闭吗？"))) {
        event->ignore();
        return;
    }
    finishThread();
    m_record.close();
    QWidget::closeEvent(event);
}

void frmBus::showStatus(const QString &text)
{
    m_status->setText(text);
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

void frmBus::updateRecordLabel()
{
    m_recordButton->setText(m_record.isOpen() ? QStringLiteral("停止记录") : QStringLiteral("记录到文件…"));
    m_recordLabel->setText(m_record.isOpen() ? QStringLiteral("记录中: %1 (%2 行)")
                                                   .arg(QDir::toNativeSeparators(m_record.path()))
                                                   .arg(m_record.rows())
                                             : QStringLiteral("未记录"));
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
