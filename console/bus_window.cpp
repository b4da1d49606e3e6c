/*
 * Watches one or several serial or gateway lines at once, with a tile for each module. Each line
 * has a thread with a worker: the window queues a scan or a start to it, and progress, readings
 * and the end of the run come back as signals handled on the window's thread. The line's run
 * state, Idle, Scanning, Polling or Retrying, decides what a late signal may still change. A
 * reading goes to the series, the record, the publisher and its tile. On closing, the threads end
 * before the record and the publisher they feed.
 */
#include "bus_window.h"

#include "line_dialog.h"
#include "mqtt_dialog.h"
#include "mqtt_publisher.h"
#include "plant_runner.h"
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
#include <QRegularExpression>
#include <QScrollArea>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

namespace {

constexpr int kTileColumns = 8;
// The narrowest a tile gets, however short its texts.
constexpr int kNarrowestTile = 96;
// Headers, figures and the trend are redrawn at this pace instead of once per reading, since
// readings can follow each other within milliseconds.
constexpr int kRedrawMs = 500;
// Numbers a plant's devices and gateways open by: above the console's COM1 to COM100.
constexpr int kFirstPlantNumber = 101;
// How long a stop of the publisher waits for what is queued: the rest stays in the spool.
constexpr int kBrokerFlushMs = 1000;
const char kHeaderColour[] = "#dde4ee";
const char kDownColour[] = "#f4b0b0";

// "COM3" -> 3; 0 for any other name.
int comNumberOf(const QString &name)
{
    // The whole name has to match, in upper or lower case and with blanks around it: " com7 "
    // gives 7, while COM0, COM03 and COM101 give 0.
    static const QRegularExpression com(QStringLiteral("^COM([1-9][0-9]?|100)$"),
                                        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = com.match(name.trimmed());
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}

// What a group's header says of a failure: the entry's first two lines (the port, the cause).
QString shortReason(const QString &entry)
{
    const QStringList lines = entry.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QStringList shown;
    for (int i = 0; i < lines.size() && i < 2; ++i)
        shown << lines.at(i).trimmed();
    return shown.join(QLatin1Char(' '));
}

} // namespace

// Sorts its own copy and joins neighbours: 7,1,2,5,6 becomes "1-2,5-7". The result can be read
// back by parseNumberRanges. A repeated address would break a run, so the list should hold each
// address once.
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

// A COM port keeps its own number and is not entered in the table. Another name gets the number it
// already has there, compared exactly, or a new one, so asking twice for the same gateway gives
// the same number. extra must not be null.
int plantPortNumber(const QString &port, PortTable *extra)
{
    if (const int com = comNumberOf(port))
        return com;
    for (auto it = extra->cbegin(); it != extra->cend(); ++it) {
        if (it.value() == port)
            return it.key();
    }
    // One above the highest key in use: the first gateway gets 101, the next 102. The lower bound
    // keeps the number clear of the COM ports even if the table holds smaller keys.
    const int number = extra->isEmpty() ? kFirstPlantNumber : qMax(kFirstPlantNumber, extra->lastKey() + 1);
    extra->insert(number, port);
    return number;
}

const QList<int> &frmBus::intervalChoices()
{
    // In seconds; 0 starts the next round as soon as the last one is done. startLine turns the
    // choice into milliseconds.
    static const QList<int> choices = {0, 1, 2, 5, 10, 30, 60};
    return choices;
}

// The common part of the two constructors below: controls and timers, but no line yet. A plant may
// bring an empty list, so the timer handlers and whatever else runs from here on have to cope with
// an empty m_lines.
frmBus::frmBus(WorkerLineFactory factory, Dialogs dialogs, BusPoller::WallClock wallClock, TickSource tick,
               QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_factory(std::move(factory))
    , m_dialogs(std::move(dialogs))
    , m_wallClock(std::move(wallClock))
    , m_tick(std::move(tick))
{
    setObjectName(QStringLiteral("frmBus"));
    setWindowIcon(QIcon(QStringLiteral(":/kv37.png")));
    setFont(simSunFont(9));
    // Eight tiles a row, each as wide as its longest text needs.
    resize(qMax(900, kTileColumns * (qMax(kNarrowestTile, BusTile::widthNeeded(font())) + 6) + 40), 640);
    // A row every few milliseconds: synced once a second, not row by row.
    m_record.setSyncIntervalMs(1000);
    m_plantRecord.setSyncIntervalMs(1000);
    buildControls();

    // Ages grow without any reading coming in, so they need a timer of their own.
    m_ages.setInterval(1000);
    connect(&m_ages, &QTimer::timeout, this, [this] {
        tickAges();
        showBroker();
    });
    m_ages.start();
    m_redraw.setInterval(kRedrawMs);
    connect(&m_redraw, &QTimer::timeout, this, [this] {
        if (several()) {
            for (const auto &line : m_lines)
                showLineHeader(*line);
        }
        if (several() || (!m_lines.empty() && m_lines.front()->figures))
            m_figuresLabel->setText(figuresText());
        // The chart is drawn again just when onReading has marked a new value for the module
        // shown, not at each tick of the timer.
        if (m_trend && m_trendDirty && m_trendLine < lineCount()) {
            m_trendDirty = false;
            m_trend->draw(m_lines.at(size_t(m_trendLine))->series.store(m_trend->address()),
                          m_wallClock().toMSecsSinceEpoch());
        }
        m_recordPanel->update();
    });
    m_redraw.start();
}

frmBus::frmBus(int port, const LineFraming &framing, WorkerLineFactory factory, Dialogs dialogs,
               BusPoller::WallClock wallClock, TickSource tick, QWidget *parent)
    : frmBus(std::move(factory), std::move(dialogs), std::move(wallClock), std::move(tick), parent)
{
    const QString portName = QStringLiteral("COM%1").arg(port);
    Line &line = makeLine(lineNameOfPort(portName), portName, port, framing);
    // Set before any tile exists, because makeTiles looks at this flag to set up a tile and its
    // connections.
    line.configurable = true;
    updateLook();
    if (!line.usable)
        showStatus(tr("无法监测: 没有可用的串口。"));
    updateButtons();
    m_recordPanel->update();
}

frmBus::frmBus(const QList<PlantLine> &lines, const QVector<int> &ports, WorkerLineFactory factory, Dialogs dialogs,
               BusPoller::WallClock wallClock, TickSource tick, QWidget *parent)
    : frmBus(std::move(factory), std::move(dialogs), std::move(wallClock), std::move(tick), parent)
{
    for (int i = 0; i < lines.size(); ++i) {
        const PlantLine &plant = lines.at(i);
        // ports runs parallel to lines; value() gives 0 where it is shorter.
        Line &line = makeLine(plant.name, plant.port, ports.value(i), plant.framing);
        line.addresses = plant.addresses;
        makeTiles(line, plant.addresses);
    }
    // The field has to show the first line's list, since startPolling takes that line's addresses
    // from the field and not from the line.
    if (!lines.isEmpty())
        m_addresses->setText(rangesText(lines.first().addresses));
    // With several lines a row must name its line, so the record with a line name takes the place
    // of the single-line one.
    if (several()) {
        m_activeRecord = &m_plantRecord;
        m_recordPanel->setRecord(m_plantRecord);
        resize(width(), 820);
    }
    updateLook();
    if (m_lines.empty() || !m_lines.front()->usable)
        showStatus(tr("无法监测: 没有可用的串口。"));
    updateButtons();
    m_recordPanel->update();
}

// The workers belong to m_lines and must not be destroyed while their threads still run, so the
// threads end before the members go. After a normal close both calls find nothing left to do.
frmBus::~frmBus()
{
    finishThreads();
    stopPublishing();
}

// Must run before makeLine, which puts its group into m_groupsLayout, and before the first
// showStatus, which writes to m_status.
void frmBus::buildControls()
{
    auto *top = new QHBoxLayout;
    m_lineLabel = new QLabel(this);
    m_lineLabel->setObjectName(QStringLiteral("labLine"));
    top->addWidget(m_lineLabel);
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
    m_addLine = button("cmdAddLine", tr("添加线路…"));
    m_addLine->setToolTip(tr("同时监测另一条线路 (另一个串口或网关)，每条线路各用一个线程"));

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("barScan"));
    // Not 0 to 0, which would turn the bar into a moving busy sign.
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    m_progress->setFormat(tr("扫描: 未开始"));

    m_groups = new QWidget;
    m_groupsLayout = new QVBoxLayout(m_groups);
    m_groupsLayout->setContentsMargins(0, 0, 0, 0);
    m_groupsLayout->setSpacing(10);
    m_groupsLayout->addStretch();
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("scrollTiles"));
    m_scroll->setWidgetResizable(true);
    // The scroll area takes ownership of m_groups, which was made without a parent.
    m_scroll->setWidget(m_groups);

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

    auto *brokerRow = new QHBoxLayout;
    m_mqtt = new QPushButton(tr("发布到 MQTT…"), this);
    m_mqtt->setObjectName(QStringLiteral("cmdMqtt"));
    m_mqtt->setAutoDefault(false);
    m_mqtt->setToolTip(tr("把每条线路的每个读数发布到 MQTT 服务器；服务器不在时读数保存在本机，之后补发"));
    m_broker = new QLabel(this);
    m_broker->setObjectName(QStringLiteral("labMqtt"));
    m_broker->setWordWrap(true);
    brokerRow->addWidget(m_mqtt);
    brokerRow->addWidget(m_broker, 1);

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
    layout->addLayout(brokerRow);
    layout->addWidget(m_status);

    connect(m_scan, &QPushButton::clicked, this, &frmBus::scan);
    connect(m_start, &QPushButton::clicked, this, &frmBus::startPolling);
    connect(m_stop, &QPushButton::clicked, this, &frmBus::stop);
    connect(m_addLine, &QPushButton::clicked, this, &frmBus::askForLine);
    connect(m_mqtt, &QPushButton::clicked, this, &frmBus::togglePublishing);
}

// Makes a line with its thread, worker, retry timer and group, and appends it; tiles and the start
// of a run are left to the caller. The Line lives on the heap, so its address stays the same while
// m_lines grows. The connections below rely on that, as they capture the bare pointer.
frmBus::Line &frmBus::makeLine(const QString &name, const QString &portName, int port, const LineFraming &framing)
{
    auto made = std::make_unique<Line>();
    Line *line = made.get();
    line->name = name;
    line->portName = portName;
    line->port = port;
    line->framing = framing;

    line->thread = new QThread(this);
    // Made without a parent, because Qt does not move an object that has one to another thread.
    // The unique_ptr owns it instead.
    line->worker = std::make_unique<BusWorker>(WorkerLine{}, port, framing, portName);
    line->worker->moveToThread(line->thread);
    // The serial layer is made on the worker's thread, which its serial ports
    // and a gateway's socket and timers must belong to; this thread waits.
    if (m_factory) {
        // The thread must be running before the blocking call: with no event loop there to take
        // it, the call would never return. Since this thread waits, the lambda may write to the
        // local variable.
        line->thread->start();
        bool usable = false;
        QMetaObject::invokeMethod(
            line->worker.get(),
            [worker = line->worker.get(), factory = m_factory, &usable] {
                WorkerLine workerLine = factory();
                usable = workerLine.sio && workerLine.tick;
                worker->setLine(std::move(workerLine));
            },
            Qt::BlockingQueuedConnection);
        line->usable = usable;
        // Without a serial layer the thread has no work and ends at once. The line stays in the
        // window with usable false, and scan, scanLine and startLine pass it over.
        if (!usable) {
            line->thread->quit();
            line->thread->wait();
        }
    }
    // With the window as context object the lambdas run on its thread, so they may touch widgets
    // and the line's fields. They arrive queued, possibly after the line has been stopped, which
    // is why the handlers look at the run state.
    connect(line->worker.get(), &BusWorker::scanProgress, this,
            [this, line](int tried, int total, int found) { onScanProgress(*line, tried, total, found); });
    connect(line->worker.get(), &BusWorker::scanned, this,
            [this, line](const QVector<int> &addresses, const QMap<int, quint16> &ids, bool stopped) {
                onScanned(*line, addresses, ids, stopped);
            });
    connect(line->worker.get(), &BusWorker::reading, this, [this, line](const BusReading &r) { onReading(*line, r); });
    // Kept until the run's end is reported: onEnded then names the port as disconnected instead of
    // giving the worker's reason.
    connect(line->worker.get(), &BusWorker::portLost, this, [line] { line->lost = true; });
    connect(line->worker.get(), &BusWorker::ended, this, [this, line](const QString &reason) { onEnded(*line, reason); });
    line->retry = new QTimer(this);
    line->retry->setSingleShot(true);
    // Single shot, so one failure leads to one new try; a try that fails starts the timer again
    // through lineWentDown.
    line->retry->setInterval(PlantRunner::kRetryMs);
    connect(line->retry, &QTimer::timeout, this, [this, line] { retryLine(*line); });

    // A group: the line's header (shown only while the view has several lines), then its tiles.
    line->group = new QWidget(m_groups);
    auto *groupLayout = new QVBoxLayout(line->group);
    groupLayout->setContentsMargins(0, 0, 0, 0);
    groupLayout->setSpacing(2);
    auto *header = new QFrame(line->group);
    header->setObjectName(QStringLiteral("lineHeader"));
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(6, 3, 6, 3);
    line->nameLabel = new QLabel(name, header);
    line->nameLabel->setObjectName(QStringLiteral("labLineName"));
    QFont bold = line->nameLabel->font();
    bold.setBold(true);
    line->nameLabel->setFont(bold);
    line->infoLabel = new QLabel(header);
    line->infoLabel->setObjectName(QStringLiteral("labLineInfo"));
    line->infoLabel->setWordWrap(true);
    headerLayout->addWidget(line->nameLabel);
    headerLayout->addWidget(line->infoLabel, 1);
    header->setVisible(false);
    line->header = header;
    line->grid = new QWidget(line->group);
    line->gridLayout = new QGridLayout(line->grid);
    line->gridLayout->setSpacing(4);
    line->gridLayout->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    groupLayout->addWidget(header);
    groupLayout->addWidget(line->grid);
    // Before the stretch that keeps the groups at the top.
    m_groupsLayout->insertWidget(m_groupsLayout->count() - 1, line->group);

    // From here on indexOf finds the line. Before that it gives -1, so tiles, whose trend signal
    // carries the index, must not be made earlier.
    m_lines.push_back(std::move(made));
    return *line;
}

int frmBus::indexOf(const Line &line) const
{
    for (size_t i = 0; i < m_lines.size(); ++i) {
        if (m_lines.at(i).get() == &line)
            return int(i);
    }
    return -1;
}

bool frmBus::running() const
{
    // A line waiting for its next try counts as running: Stop stays enabled for it and closing the
    // window asks first.
    return std::any_of(m_lines.cbegin(), m_lines.cend(), [](const auto &line) { return line->run != Run::Idle; });
}

bool frmBus::polling() const
{
    return std::any_of(m_lines.cbegin(), m_lines.cend(), [](const auto &line) { return line->run == Run::Polling; });
}

QString frmBus::lineName(int line) const
{
    return line >= 0 && line < lineCount() ? m_lines.at(size_t(line))->name : QString();
}

const BusSeries &frmBus::series(int line) const
{
    // An index out of range gets a shared empty series, so the caller can use the reference
    // without a check.
    static const BusSeries none;
    return line >= 0 && line < lineCount() ? m_lines.at(size_t(line))->series : none;
}

BusTile *frmBus::tile(int line, int address) const
{
    return line >= 0 && line < lineCount() ? m_lines.at(size_t(line))->tiles.value(address) : nullptr;
}

QList<int> frmBus::tileAddresses(int line) const
{
    return line >= 0 && line < lineCount() ? m_lines.at(size_t(line))->tiles.keys() : QList<int>();
}

QString frmBus::lineHeaderText(int line) const
{
    if (line < 0 || line >= lineCount() || !several())
        return QString();
    const Line &l = *m_lines.at(size_t(line));
    return l.nameLabel->text() + QLatin1Char(' ') + l.infoLabel->text();
}

// The reason stays set through the new tries and is cleared by the first reading or by a stop
// while waiting. A line being tried again therefore still counts as down.
bool frmBus::lineDown(int line) const
{
    return line >= 0 && line < lineCount() && !m_lines.at(size_t(line))->downReason.isEmpty();
}

// An empty result means that the text could not be used. The message then goes to the status line,
// and to why as well if the caller passed one.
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

// If the list equals the present tiles' addresses in ascending order, the tiles stay and keep
// their last values across a restart. Otherwise they are all deleted and made again.
void frmBus::makeTiles(Line &line, const QVector<int> &addresses)
{
    if (line.tiles.keys() == QList<int>(addresses.begin(), addresses.end()))
        return;
    qDeleteAll(line.tiles);
    line.tiles.clear();
    int at = 0;
    const int tileWidth = qMax(kNarrowestTile, BusTile::widthNeeded(line.grid->font()));
    QVector<int> sorted = addresses;
    std::sort(sorted.begin(), sorted.end());
    // Taken by value into the trend connection. It stays right because lines are appended and keep
    // their places.
    const int index = indexOf(line);
    for (int address : std::as_const(sorted)) {
        auto *t = new BusTile(address, line.grid);
        t->setMinimumWidth(tileWidth);
        if (!line.configurable)
            t->setConfigurable(false);
        // Filled row by row: with eight columns the tenth tile, at = 9, goes to row 1, column 1,
        // both counted from 0.
        line.gridLayout->addWidget(t, at / kTileColumns, at % kTileColumns);
        ++at;
        line.tiles.insert(address, t);
        connect(t, &BusTile::trendAsked, this, [this, index](int a) { openLineTrend(index, a); });
        if (line.configurable)
            connect(t, &BusTile::configureAsked, this, &frmBus::configure);
    }
    // The other lines' modules are not reported here. As the early return above skips this too,
    // the signal comes when the set of tiles is made anew, not at every start.
    if (index == 0)
        emit modulesShown(rangesText(sorted));
}

// Scans the typed addresses on the first line; the other lines are scanned through scanLine. It
// does nothing while that line is busy, so a second call cannot queue a second scan.
void frmBus::scan()
{
    if (m_lines.empty())
        return;
    Line &first = *m_lines.front();
    if (first.run != Run::Idle || !first.usable)
        return;
    const QVector<int> addresses = typedAddresses(nullptr);
    if (addresses.isEmpty())
        return;
    first.run = Run::Scanning;
    first.stopAsked = false;
    // Cleared here, before the call is queued. If the worker cleared it on starting, it could wipe
    // out a stop pressed in between.
    first.worker->stop = false;
    m_progress->setRange(0, int(addresses.size()));
    m_progress->setValue(0);
    m_progress->setFormat(tr("扫描: %v / %m"));
    showScanning(tr("正在扫描 %1 个站地址…").arg(addresses.size()));
    QMetaObject::invokeMethod(first.worker.get(), [worker = first.worker.get(), addresses] { worker->scan(addresses); },
                              Qt::QueuedConnection);
    updateButtons();
}

// A line other than the first: its progress and findings in its header.
void frmBus::scanLine(Line &line, const QVector<int> &addresses)
{
    if (!line.usable)
        return;
    // The run state is not checked here: addLine comes with a new line, startPolling with an idle
    // one and retryLine with one that is waiting.
    line.run = Run::Scanning;
    line.stopAsked = false;
    line.worker->stop = false;
    line.note = tr("正在扫描 %1 个站地址…").arg(addresses.size());
    QMetaObject::invokeMethod(line.worker.get(), [worker = line.worker.get(), addresses] { worker->scan(addresses); },
                              Qt::QueuedConnection);
    showLineHeader(line);
    updateButtons();
}

void frmBus::onScanProgress(Line &line, int tried, int total, int found)
{
    const QString text = tr("正在扫描: 已试 %1 / %2 个站地址，找到 %3 个模块").arg(tried).arg(total).arg(found);
    if (indexOf(line) != 0) {
        // Progress still queued when the scan ended must not replace the note that tells its
        // result.
        if (line.run == Run::Scanning) {
            line.note = text;
            showLineHeader(line);
        }
        return;
    }
    m_progress->setRange(0, qMax(total, 1));
    m_progress->setValue(tried);
    if (line.run == Run::Scanning)
        showScanning(text);
}

// The first line's result goes to the address field and the status, another line's to its header.
// Either way a scan that ran to its end and found modules goes straight on to polling, while a
// stopped one shows its tiles and waits.
void frmBus::onScanned(Line &line, const QVector<int> &addresses, const QMap<int, quint16> &ids, bool stopped)
{
    // A result that arrives after the line was finished or went into Retrying is dropped, as it
    // would start polling again.
    if (line.run != Run::Scanning)
        return;
    line.run = Run::Idle;
    line.ids = ids;
    if (indexOf(line) != 0) {
        if (addresses.isEmpty()) {
            line.note = stopped ? tr("扫描已停止，未找到模块。") : tr("未找到模块。");
        } else {
            line.note.clear();
            line.addresses = addresses;
            // From now on the line polls what was found; later starts and new tries do not scan
            // again.
            line.scanFirst = false;
            makeTiles(line, addresses);
            if (!stopped)
                startLine(line);
        }
        showLineHeader(line);
        updateButtons();
        return;
    }
    if (addresses.isEmpty()) {
        // Said only while the status still shows the scan's progress. Another message put there
        // since, such as the reason of a failure, is not overwritten.
        if (m_scanningShown)
            showStatus(stopped ? tr("扫描已停止，未找到模块。") : tr("未找到模块。"));
        updateButtons();
        return;
    }
    // Has to come before startPolling, which reads its addresses from this field.
    m_addresses->setText(rangesText(addresses));
    makeTiles(line, addresses);
    showStatus((stopped ? tr("扫描已停止，找到 %1 个模块: %2") : tr("找到 %1 个模块: %2"))
                   .arg(addresses.size())
                   .arg(m_addresses->text()));
    updateButtons();
    if (!stopped)
        startPolling();
}

// Queues a polling run and returns at once. The line counts as Polling from here on, before its
// port is open; if opening fails, onEnded hears of it.
void frmBus::startLine(Line &line)
{
    if (!line.usable)
        return;
    makeTiles(line, line.addresses);
    line.run = Run::Polling;
    line.stopAsked = false;
    line.worker->stop = false;
    // Widgets and the line's fields may be read on this thread alone, so the lambda takes copies
    // to the worker. The interval goes over in milliseconds: 5 seconds become 5000.
    const bool module = m_module->isChecked();
    const int intervalMs = m_interval->currentData().toInt() * 1000;
    const QVector<int> addresses = line.addresses;
    const QMap<int, quint16> ids = line.ids;
    QMetaObject::invokeMethod(
        line.worker.get(), [worker = line.worker.get(), addresses, ids, module, intervalMs] {
            worker->start(addresses, ids, module, intervalMs);
        },
        Qt::QueuedConnection);
}

// Starts the first line with the typed list, then the other lines that are idle. Lines already
// running or waiting to be tried again are left as they are, so pressing Start while others poll
// brings back just the stopped ones.
void frmBus::startPolling()
{
    if (m_lines.empty())
        return;
    Line &first = *m_lines.front();
    if (first.run != Run::Idle || !first.usable)
        return;
    const QVector<int> addresses = typedAddresses(nullptr);
    if (addresses.isEmpty())
        return;
    first.addresses = addresses;
    m_readings = 0;
    startLine(first);
    // Counts the modules of the lines started here. A line that scans first adds nothing, since
    // how many it has is not known yet.
    int modules = int(addresses.size());
    for (size_t i = 1; i < m_lines.size(); ++i) {
        Line &line = *m_lines.at(i);
        if (line.run != Run::Idle || !line.usable)
            continue;
        if (line.scanFirst) {
            scanLine(line, line.addresses);
        } else {
            startLine(line);
            modules += int(line.addresses.size());
        }
    }
    if (several())
        showStatus(tr("监测中: %1 条线路，%2 个模块。").arg(lineCount()).arg(modules));
    else
        showStatus(tr("监测中: %1 个模块。").arg(addresses.size()));
    updateButtons();
}

// Asks the lines to end and does not wait. A scanning or polling line becomes Idle later, when
// onScanned or onEnded hears from its worker, so the buttons may still show it as running on
// return.
void frmBus::stop()
{
    for (const auto &line : m_lines) {
        line->stopAsked = true;
        // Written directly and not through a queued call, which would have to wait for the
        // worker's event loop.
        line->worker->stop = true;
        // A line waiting to be tried again has no run to end: it ends here.
        if (line->run == Run::Retrying) {
            line->retry->stop();
            line->run = Run::Idle;
            line->stopAsked = false;
            line->downReason.clear();
            showLineHeader(*line);
        }
    }
    updateButtons();
}

void frmBus::onReading(Line &line, const BusReading &reading)
{
    ++m_readings;
    line.series.add(reading);
    // Kept with the line so that the next start hands the known ids back to the worker.
    if (reading.module.id)
        line.ids.insert(reading.address, *reading.module.id);
    if (several())
        m_recordPanel->append(line.name, reading.address, reading.row);
    else
        m_recordPanel->append(reading.address, reading.row);
    if (m_publisher) {
        const PollRow &row = reading.row;
        m_publisher->publish({row.time, line.name, reading.address, reading.module.id, row.ch1, row.ch2, row.module,
                              row.status});
        // Sent on only when it changes.
        m_publisher->publishState(line.name, reading.address, busStateWord(reading.module.state));
    }
    // value() gives null for an address without a tile; the reading has by then gone to the
    // series, the record and the publisher.
    if (BusTile *t = line.tiles.value(reading.address))
        t->setReading(reading);
    line.figures = reading.figures;
    // The first reading after an outage brings the line up again, not the start of a new try. The
    // signal is sent once, because the reason is empty from then on.
    if (!line.downReason.isEmpty()) {
        line.downReason.clear();
        showLineHeader(line);
        emit lineChanged(line.name, true, QString());
    }
    if (m_trend && m_trendLine == indexOf(line) && m_trend->address() == reading.address)
        m_trendDirty = true;
}

// Sorts the end of a run into three cases: one of several lines that failed goes to lineWentDown
// and is tried again, a single line that failed is reported through runFailed, and an end that was
// asked for just leaves the line idle.
void frmBus::onEnded(Line &line, const QString &reason)
{
    line.series.addBreak(m_wallClock().toMSecsSinceEpoch());
    // An end is a failure when it carries a reason and nobody asked for it. A stop that happens to
    // come with a reason is not tried again.
    const bool failed = !line.stopAsked && !reason.isEmpty();
    const bool first = indexOf(line) == 0;
    // Read and cleared in one step, so that a lost port in this run does not colour the end of the
    // next.
    const bool lost = std::exchange(line.lost, false);
    // Of several lines, one whose port did not open or went away is tried
    // again while the others go on; a failed scan of the typed list is said.
    if (several() && failed && (line.run == Run::Polling || (line.run == Run::Scanning && !first))) {
        lineWentDown(line, lost ? tr("%1 已断开。").arg(line.portName) : reason);
        return;
    }
    // An end without a reason clears the status of a run still under way. If the line is already
    // idle, an empty reason leaves the text alone.
    if (first && (line.run != Run::Idle || !reason.isEmpty()))
        showStatus(reason);
    if (first && failed && !several())
        emit runFailed(reason);
    line.stopAsked = false;
    // A scan's state is left for onScanned to end: set to Idle here, its result would be dropped
    // as late.
    if (line.run == Run::Polling)
        line.run = Run::Idle;
    if (several())
        showLineHeader(line);
    updateButtons();
}

void frmBus::lineWentDown(Line &line, const QString &reason)
{
    // Looked at before the reason is overwritten. If three tries in a row fail, lineChanged
    // reports the outage once, while the header shows the latest reason.
    const bool wasUp = line.downReason.isEmpty();
    line.downReason = reason.trimmed();
    line.run = Run::Retrying;
    line.retry->start();
    showLineHeader(line);
    if (wasUp)
        emit lineChanged(line.name, false, line.downReason);
    updateButtons();
}

void frmBus::retryLine(Line &line)
{
    // A stop may have ended the waiting already; the line must not start by itself then. A line
    // whose scan has not found its modules yet scans again, any other goes on polling.
    if (line.run != Run::Retrying)
        return;
    if (line.scanFirst)
        scanLine(line, line.addresses);
    else
        startLine(line);
}

// Before the first reading there are no figures and just the number of tiles is given. lineShare
// is a fraction: 0.42 shows as 42%.
QString frmBus::lineFiguresText(const Line &line) const
{
    if (!line.figures)
        return tr("%1 个模块").arg(line.tiles.size());
    return tr("%1 个模块    每秒读数 %2    线路占用 %3%    无应答 %4 次    不应答模块 %5 个")
        .arg(line.tiles.size())
        .arg(line.figures->readingsPerSecond, 0, 'f', 1)
        .arg(line.figures->lineShare * 100, 0, 'f', 0)
        .arg(line.figures->misses)
        .arg(line.figures->notAnswering);
}

void frmBus::showLineHeader(Line &line)
{
    line.header->setVisible(several());
    if (!several())
        return;
    // An outage comes before the note, and the note before the figures. A note left from a scan is
    // passed over while the line polls.
    const bool down = !line.downReason.isEmpty();
    QString info = QStringLiteral("%1, %2    ").arg(line.portName, line.framing.text());
    if (down)
        info += tr("线路断开，每 %1 秒重试: %2").arg(PlantRunner::kRetryMs / 1000).arg(shortReason(line.downReason));
    else if (!line.note.isEmpty() && line.run != Run::Polling)
        info += line.note;
    else
        info += lineFiguresText(line);
    line.nameLabel->setText(line.name);
    line.infoLabel->setText(info);
    line.infoLabel->setToolTip(down ? line.downReason : QString());
    // This runs at every redraw, so the style sheet is set just when the line goes down or comes
    // back.
    if (line.shownDown != int(down)) {
        line.shownDown = int(down);
        line.header->setStyleSheet(QStringLiteral("QFrame#lineHeader { background: %1; }")
                                       .arg(QLatin1String(down ? kDownColour : kHeaderColour)));
    }
}

QString frmBus::figuresText() const
{
    // Rates and counts add up over the lines. The occupancy is a share of one line's time and has
    // no meaningful sum, so it appears in the headers alone. Lines without figures yet add
    // nothing.
    if (several()) {
        double perSecond = 0;
        int misses = 0;
        int notAnswering = 0;
        int readings = 0;
        for (const auto &line : m_lines) {
            if (!line->figures)
                continue;
            perSecond += line->figures->readingsPerSecond;
            misses += line->figures->misses;
            notAnswering += line->figures->notAnswering;
            readings += line->figures->readings;
        }
        return tr("%1 条线路    每秒读数 %2    无应答 %3 次    不应答模块 %4 个    共读取 %5 次")
            .arg(lineCount())
            .arg(perSecond, 0, 'f', 1)
            .arg(misses)
            .arg(notAnswering)
            .arg(readings);
    }
    if (m_lines.empty() || !m_lines.front()->figures)
        return QString();
    const std::optional<BusFigures> &figures = m_lines.front()->figures;
    return tr("每秒读数 %1    线路占用 %2%    无应答 %3 次    不应答模块 %4 个    共读取 %5 次")
        .arg(figures->readingsPerSecond, 0, 'f', 1)
        .arg(figures->lineShare * 100, 0, 'f', 0)
        .arg(figures->misses)
        .arg(figures->notAnswering)
        .arg(figures->readings);
}

QString frmBus::statusText() const
{
    return m_status->text();
}

// One trend window at a time: asking for another module replaces it, asking for the same one
// brings it to the front.
void frmBus::openLineTrend(int line, int address)
{
    if (line < 0 || line >= lineCount())
        return;
    // close() deletes the window later, through the event loop, so m_trend would still point to it
    // below. Clearing it at once lets the new window be made.
    if (m_trend && (m_trend->address() != address || m_trendLine != line)) {
        m_trend->close();
        m_trend.clear();
    }
    const Line &l = *m_lines.at(size_t(line));
    if (!m_trend) {
        m_trend = new frmBusTrend(address, this, several() ? l.name : QString());
        m_trend->setAttribute(Qt::WA_DeleteOnClose);
        m_trend->setConfigurable(l.configurable);
        m_trendLine = line;
        if (l.configurable)
            connect(m_trend, &frmBusTrend::configureAsked, this, &frmBus::configure);
    }
    // Drawn now, so the window does not open empty and wait for the redraw timer. A module without
    // readings passes a null store, which draw accepts.
    m_trend->draw(l.series.store(address), m_wallClock().toMSecsSinceEpoch());
    m_trend->show();
    m_trend->raise();
}

// Hands a module over and closes the view. The threads are finished first, so the workers have
// done their release before moduleTaken tells the receiver to go on.
void frmBus::configure(int address)
{
    finishThreads();
    m_recordPanel->close();
    stopPublishing();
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
    return startAll(recordPath, why);
}

// False does not always mean that nothing runs: if just the record could not be opened, polling
// starts all the same and why holds the reason. Bad addresses or an unusable first line do prevent
// the start.
bool frmBus::startAll(const QString &recordPath, QString *why)
{
    if (typedAddresses(why).isEmpty())
        return false;
    QString notice;
    bool ok = true;
    if (!recordPath.isEmpty())
        ok = m_recordPanel->open(recordPath, CsvRecord::Mode::AppendOrCreate, &notice);
    if (!ok && why)
        *why = notice;
    if (m_lines.empty() || !m_lines.front()->usable) {
        if (why)
            *why = statusText();
        return false;
    }
    startPolling();
    // startPolling has replaced the status, so the record's notice is put in front of the new text
    // afterwards.
    if (ok && !notice.isEmpty())
        showStatus(notice + QStringLiteral("\n") + statusText());
    return ok;
}

// The checks that can refuse a line all come before makeLine, so a refusal leaves no thread, group
// or header behind. On success the line starts at once, without waiting for the others or for the
// Start button.
bool frmBus::addLine(const PlantLine &plant, bool scan, QString *why)
{
    const auto refuse = [why](const QString &text) {
        if (why)
            *why = text;
        return false;
    };
    const QString name = plant.name.trimmed();
    if (!isLineName(name))
        return refuse(tr("线路名称应为 1 到 64 个字符，不含 / + # , 和空格: \"%1\"").arg(printablePortName(name)));
    if (plant.addresses.isEmpty())
        return refuse(tr("该线路没有站地址。"));
    QString portName = plant.port.trimmed();
    int port = comNumberOf(portName);
    std::optional<GatewayAddress> gateway;
    if (port > 0) {
        // Brought to one spelling, "com7" to "COM7" and a gateway to its own text form, so that
        // the comparison with the watched lines finds the same port.
        portName = QStringLiteral("COM%1").arg(port);
    } else if (GatewayAddress::isGatewayName(portName)) {
        gateway = GatewayAddress::parse(portName);
        if (!gateway)
            return refuse(tr("网关地址格式错误: \"%1\"\n应为 tcp://主机:端口 或 modbus-tcp://主机[:端口]。")
                              .arg(printablePortName(portName)));
        portName = gateway->text();
    } else {
        return refuse(tr("端口应为端口列表中的 COMn，或网关地址 tcp://主机:端口、modbus-tcp://主机[:端口]: \"%1\"")
                          .arg(printablePortName(portName)));
    }
    const auto watching = [this](const std::function<bool(const Line &)> &same) -> const Line * {
        for (const auto &line : m_lines) {
            if (same(*line))
                return line.get();
        }
        return nullptr;
    };
    const auto watched = [&](const Line *other) {
        return refuse(tr("%1 已由线路 %2 监测，同一端口不能再添加一条线路。").arg(portName, other->name));
    };
    if (const Line *other = watching([&](const Line &l) { return l.portName.compare(portName, Qt::CaseInsensitive) == 0; }))
        return watched(other);
    if (const Line *other = watching([&](const Line &l) { return l.name.compare(name, Qt::CaseInsensitive) == 0; }))
        return refuse(tr("线路名称 %1 已有，请换一个名称。").arg(other->name));
    // A bus record has no line column: it is not continued by another line's rows.
    if (!several() && m_record.isOpen())
        return refuse(tr("正在记录单条线路 (记录中没有线路一列)。请先停止记录，再添加线路。"));
    // Done after the other checks, so a line refused for its name or the open record does not use
    // up a number. Without the callback the number stays 0 and the gateway is refused.
    if (gateway) {
        // Mapped to a COM number as "添加网络端口…" maps it, once.
        port = m_console.gatewayPort ? m_console.gatewayPort(*gateway) : 0;
        if (port <= 0)
            return refuse(tr("无法为网关 %1 分配端口号。").arg(portName));
        // Catches a gateway whose text differs from the watched ones but whose number is already
        // in use.
        if (const Line *other = watching([port](const Line &l) { return l.port == port; }))
            return watched(other);
    }

    Line &line = makeLine(name, portName, port, plant.framing);
    line.addresses = plant.addresses;
    line.scanFirst = scan;
    // The step from one line to two: from here on rows carry a line name. The single-line record
    // cannot be open at this point, as the check above refused that.
    if (m_lines.size() == 2) {
        m_activeRecord = &m_plantRecord;
        m_recordPanel->setRecord(m_plantRecord);
    }
    updateLook();
    // A line without a serial layer is kept and says so in its header; the call still counts as a
    // success.
    if (!line.usable)
        line.note = tr("无法监测: 没有可用的串口。");
    else if (scan)
        scanLine(line, line.addresses);
    else
        startLine(line);
    for (const auto &l : m_lines)
        showLineHeader(*l);
    showStatus(tr("已添加线路 %1 (%2)。").arg(name, portName));
    updateButtons();
    return true;
}

frmAddLine *frmBus::lineDialog() const
{
    return m_lineDialog.data();
}

frmMqtt *frmBus::mqttDialog() const
{
    return m_mqttDialog.data();
}

// Offers the ports not yet watched and starts from the first line's framing. The dialog calls
// addLine itself and gets the reason of a refusal back through why, so it can show it to the user.
// While one dialog is open, another call does nothing.
void frmBus::askForLine()
{
    if (m_lineDialog || m_lines.empty())
        return;
    QStringList ports = m_console.portNames ? m_console.portNames() : QStringList();
    for (const auto &line : m_lines)
        ports.removeAll(line->portName);
    m_lineDialog = new frmAddLine(ports, m_lines.front()->framing,
                                  [this](const PlantLine &line, bool scan, QString *why) { return addLine(line, scan, why); },
                                  this);
    m_lineDialog->setAttribute(Qt::WA_DeleteOnClose);
    // Window-modal without a nested event loop: the lines go on reading.
    m_lineDialog->open();
}

// Stops a running publisher, or else opens the dialog filled with the last choice. Without
// settings the dialog starts empty and the choice is not kept.
void frmBus::togglePublishing()
{
    if (m_publisher) {
        stopPublishing();
        showStatus(tr("已停止发布到 MQTT。"));
        return;
    }
    if (m_mqttDialog)
        return;
    MqttChoice choice;
    if (QSettings *settings = m_console.settings) {
        settings->beginGroup(QStringLiteral("Mqtt"));
        choice.url = settings->value(QStringLiteral("Url")).toString();
        choice.caFile = settings->value(QStringLiteral("CaFile")).toString();
        choice.insecure = settings->value(QStringLiteral("Insecure"), false).toBool();
        choice.authFile = settings->value(QStringLiteral("AuthFile")).toString();
        settings->endGroup();
    }
    m_mqttDialog = new frmMqtt(choice, m_dialogs, this);
    m_mqttDialog->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog is still there when this runs: its deletion on close waits for the event loop, so
    // choice() and target() can be read.
    connect(m_mqttDialog, &QDialog::accepted, this, [this] {
        const MqttChoice chosen = m_mqttDialog->choice();
        // The paths only: the user name and password stay in their file or the environment.
        if (QSettings *settings = m_console.settings) {
            settings->beginGroup(QStringLiteral("Mqtt"));
            settings->setValue(QStringLiteral("Url"), chosen.url);
            settings->setValue(QStringLiteral("CaFile"), chosen.caFile);
            settings->setValue(QStringLiteral("Insecure"), chosen.insecure);
            settings->setValue(QStringLiteral("AuthFile"), chosen.authFile);
            settings->endGroup();
            settings->sync();
        }
        QString why;
        showStatus(startPublishing(m_mqttDialog->target(), &why)
                       ? tr("开始发布到 MQTT: %1").arg(m_mqttDialog->target().text())
                       : why);
    });
    m_mqttDialog->open();
}

// Replaces the publisher in use. That one is stopped before the new one is made, as both use the
// same spool directory; if the new one fails to start, publishing is therefore off.
bool frmBus::startPublishing(const MqttTarget &target, QString *why)
{
    stopPublishing();
    const QString spool = QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
                              .filePath(QStringLiteral("mqtt-spool"));
    auto publisher = std::make_unique<MqttPublisher>(target, spool);
    QString error;
    if (!publisher->start(&error)) {
        if (why)
            *why = tr("无法发布到 MQTT: %1").arg(error);
        return false;
    }
    // Taken over after a successful start, so onReading does not hand readings to a publisher that
    // failed.
    m_publisher = std::move(publisher);
    m_mqtt->setText(tr("停止发布"));
    showBroker();
    return true;
}

// Blocks the window for up to 1000 ms while queued messages go out. Without a publisher it does
// nothing, so the closing paths can call it freely. The pointer is reset before showBroker, which
// then clears the text.
void frmBus::stopPublishing()
{
    if (!m_publisher)
        return;
    // What is not delivered by then stays in the spool for the next start.
    m_publisher->stop(kBrokerFlushMs, nullptr);
    m_publisher.reset();
    m_mqtt->setText(tr("发布到 MQTT…"));
    showBroker();
}

QString frmBus::brokerText() const
{
    if (!m_publisher)
        return QString();
    // One snapshot for the whole text, so its numbers belong together. Queued, dropped and refused
    // messages are named when there are some, and the problem just while there is no connection.
    const MqttPublisher::Stats stats = m_publisher->stats();
    QStringList parts{stats.connected ? tr("已连接") : tr("未连接"), tr("已送达 %1 条").arg(stats.delivered)};
    if (stats.queued > 0)
        parts << tr("排队 %1 条").arg(stats.queued);
    if (stats.dropped > 0)
        parts << tr("丢弃 %1 条").arg(stats.dropped);
    if (stats.refused > 0)
        parts << tr("被拒绝 %1 条").arg(stats.refused);
    // The library's words: a broker's answer ("not authorised") is passed on as it came.
    if (!stats.connected && !stats.problem.isEmpty())
        parts << stats.problem;
    return tr("MQTT %1: %2").arg(m_publisher->target().text(), parts.join(QStringLiteral("    ")));
}

void frmBus::showBroker()
{
    m_broker->setText(brokerText());
}

void frmBus::closeEvent(QCloseEvent *event)
{
    // Asks when a run, a record or a publisher would end. After a no the window and its threads go
    // on untouched.
    if ((running() || record().isOpen() || m_publisher)
        && !m_dialogs.confirm(this, tr("关闭窗口将停止多模块监测和记录，确定关闭吗？"))) {
        event->ignore();
        return;
    }
    // The threads come first, so the workers have stopped producing rows before the record and the
    // publisher are closed.
    finishThreads();
    m_recordPanel->close();
    stopPublishing();
    QWidget::closeEvent(event);
}

void frmBus::showStatus(const QString &text)
{
    m_status->setText(text);
    m_scanningShown = false;
}

void frmBus::showScanning(const QString &text)
{
    // In this order, because showStatus clears the flag. It thus tells whether the status still
    // shows a scan's progress or something newer.
    showStatus(text);
    m_scanningShown = true;
}

// Scan, Start and the address field follow the first line alone, so it can be started again while
// others poll. The module and interval choices apply to all lines and are locked until none runs.
// Stop is enabled as soon as one line is not idle.
void frmBus::updateButtons()
{
    if (m_lines.empty())
        return;
    const Line &first = *m_lines.front();
    const bool idle = first.run == Run::Idle && first.usable;
    const bool allIdle = !running();
    m_scan->setEnabled(idle);
    m_start->setEnabled(idle);
    m_addresses->setEnabled(idle);
    m_module->setEnabled(idle && allIdle);
    m_interval->setEnabled(idle && allIdle);
    m_stop->setEnabled(!allIdle);
}

void frmBus::updateLook()
{
    if (m_lines.empty())
        return;
    const Line &first = *m_lines.front();
    if (!several() && first.configurable) {
        setWindowTitle(tr("多模块监测 - COM%1 - %2").arg(first.port).arg(appTitle()));
    } else {
        QStringList names;
        for (const auto &line : m_lines)
            names << line->name;
        setWindowTitle(tr("多模块监测 - %1 - %2").arg(names.join(QStringLiteral(", ")), appTitle()));
    }
    // The typed list is the first line's: the main window's port, or a plant's first line.
    if (first.configurable)
        m_lineLabel->setText(tr("COM%1, %2  站地址").arg(first.port).arg(first.framing.text()));
    else
        m_lineLabel->setText(tr("%1 (%2, %3)  站地址").arg(first.name, first.portName, first.framing.text()));
    for (const auto &line : m_lines)
        showLineHeader(*line);
}

// The clock has to be the one that the readings' ticks come from, or the ages would be
// meaningless.
void frmBus::tickAges()
{
    const quint32 now = m_tick ? m_tick() : 0;
    for (const auto &line : m_lines) {
        for (BusTile *t : std::as_const(line->tiles))
            t->showAge(now);
    }
}

void frmBus::finishThreads()
{
    for (const auto &line : m_lines)
        finishThread(*line);
    updateButtons();
}

// Ends a line for good and waits for its thread; afterwards the line cannot be started again, as
// its thread is not restarted. A second call returns early.
void frmBus::finishThread(Line &line)
{
    // Stopped even if the thread is not running, so that no retry starts a line on its way out.
    line.retry->stop();
    if (line.run == Run::Retrying)
        line.run = Run::Idle;
    // A blocking call into a thread that is not running would never return.
    if (!line.thread || !line.thread->isRunning())
        return;
    line.stopAsked = true;
    // Set before the blocking call, so that a run under way is told to end and the wait for
    // release stays short.
    line.worker->stop = true;
    // Called on the worker's thread, to which the serial ports, sockets and timers belong. The
    // thread may quit after that, not before.
    QMetaObject::invokeMethod(line.worker.get(), &BusWorker::release, Qt::BlockingQueuedConnection);
    line.thread->quit();
    line.thread->wait();
    // The signals still queued from the worker are met by an idle line, so a late scan result does
    // not start it again.
    line.run = Run::Idle;
}
