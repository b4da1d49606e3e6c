/*
 * Shows one module as a coloured frame with three labels and turns clicks into signals. A reading
 * enters through setReading, which rewrites the title and values, recolours the frame when the
 * state changes and ends in showAge; calling showAge again between readings lets the age grow. The
 * text builders serve both the labels and widthNeeded, so the measured width follows the texts
 * shown. The state table gives the words and colours for the tile and for a legend outside it.
 */
#include "bus_tile.h"

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace {

QString degrees(const std::optional<double> &v)
{
    // One decimal, so 21.37 shows as "21.4"; a missing value is a dash, not a zero that could pass
    // for a measurement.
    return v ? QString::number(*v, 'f', 1) : QStringLiteral("-");
}

} // namespace

const QList<BusStateLook> &busStateLooks()
{
    // Built once, at the first call. The macro merely marks the words for extraction, so it does
    // not matter whether a translation is installed by then.
    static const QList<BusStateLook> looks = {
        {BusState::Waiting, QT_TRANSLATE_NOOP("BusTile", "等待读取"), "#e0e0e0"},
        {BusState::Ok, QT_TRANSLATE_NOOP("BusTile", "正常"), "#c8f0c8"},
        {BusState::Late, QT_TRANSLATE_NOOP("BusTile", "应答迟缓"), "#fff0a0"},
        {BusState::NotAnswering, QT_TRANSLATE_NOOP("BusTile", "无应答"), "#f4b0b0"},
        {BusState::Exception, QT_TRANSLATE_NOOP("BusTile", "异常应答"), "#ffc890"},
        {BusState::SensorFault, QT_TRANSLATE_NOOP("BusTile", "传感器故障"), "#e0c0f0"},
        {BusState::BadReply, QT_TRANSLATE_NOOP("BusTile", "应答错误"), "#f0c8a0"},
    };
    return looks;
}

const BusStateLook &busStateLook(BusState state)
{
    for (const BusStateLook &look : busStateLooks()) {
        if (look.state == state)
            return look;
    }
    // A state without a row gets the first row's look, so the reference returned is valid in any
    // case.
    return busStateLooks().first();
}

namespace {

// Left and right of the tile's texts; above and below.
constexpr int kSideMargin = 4;
constexpr int kEndMargin = 2;

QString stateWords(BusState state)
{
    return QCoreApplication::translate("BusTile", busStateLook(state).words);
}

} // namespace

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
    setToolTip(tr("单击: 温度曲线；右键: 在主窗口中配置"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(kSideMargin, kEndMargin, kSideMargin, kEndMargin);
    layout->setSpacing(0);
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);
    m_title->setText(QStringLiteral("%1").arg(address));
    layout->addWidget(m_title);
    layout->addWidget(m_values);
    layout->addWidget(m_age);
    // Three lines of dashes give the label its full height before the first reading arrives.
    m_values->setText(valuesText(QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-")));
    m_age->setText(stateWords(m_state));
    // The type selector keeps the background on the tile; a bare declaration would be passed on to
    // the child labels.
    setStyleSheet(QStringLiteral("BusTile { background: %1; }").arg(QLatin1String(busStateLook(m_state).colour)));
}

void BusTile::setReading(const BusReading &reading)
{
    const BusModule &module = reading.module;
    // In decimal, as kv37ctl, the doctor and a backup give it.
    const QString id = module.id ? QString::number(*module.id) : QStringLiteral("-");
    m_title->setText(titleText(m_address, id));
    // A reading that missed keeps the last values on the tile: the age says how old they are.
    if (reading.row.ch1 || reading.row.ch2 || reading.row.module || module.state == BusState::SensorFault) {
        // A sensor fault gets here even without a single value, so that dashes replace the old
        // numbers.
        m_values->setText(valuesText(degrees(reading.row.ch1), degrees(reading.row.ch2),
                                     reading.row.modulePolled ? degrees(reading.row.module) : QStringLiteral("-")));
    }
    m_lastGoodTick = module.lastGoodTick;
    // A new style sheet makes Qt work out the widget's style again, so it is set just on a change
    // of state.
    if (module.state != m_state) {
        m_state = module.state;
        setStyleSheet(QStringLiteral("BusTile { background: %1; }").arg(QLatin1String(busStateLook(m_state).colour)));
    }
    // The status goes in last: a later arg() would take a "%1" inside it for a place of its own.
    setToolTip((m_configurable ? tr("读取 %1 次，正常 %2，无应答 %3，错误 %4，迟缓 %5%6\n单击: 温度曲线；右键: 在主窗口中配置")
                               : tr("读取 %1 次，正常 %2，无应答 %3，错误 %4，迟缓 %5%6\n单击: 温度曲线"))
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

void BusTile::setConfigurable(bool configurable)
{
    // This short tip lasts until the next reading, whose tip with the counts follows the same
    // flag.
    m_configurable = configurable;
    setToolTip(configurable ? tr("单击: 温度曲线；右键: 在主窗口中配置") : tr("单击: 温度曲线"));
}

void BusTile::showAge(quint32 nowTick)
{
    QString age = QStringLiteral("-");
    // The difference read as signed survives the counter's wrap: last good 4294966296 and now 2000
    // give 3000 ms, shown as 3. A last good tick ahead of nowTick gives a negative difference,
    // held at 0. Without a good reading the dash stays.
    if (m_lastGoodTick)
        age = tr("%1 秒前").arg(qMax(0, int(qint32(nowTick - *m_lastGoodTick))) / 1000);
    m_age->setText(ageText(m_state, age));
}

QString BusTile::titleText(int address, const QString &id)
{
    return tr("站 %1  ID %2").arg(address).arg(id);
}

QString BusTile::valuesText(const QString &ch1, const QString &ch2, const QString &module)
{
    return tr("CH1 %1\nCH2 %2\n模块 %3").arg(ch1, ch2, module);
}

QString BusTile::ageText(BusState state, const QString &age)
{
    return QStringLiteral("%1  %2").arg(stateWords(state), age);
}

int BusTile::widthNeeded(const QFont &font)
{
    QFont bold = font;
    bold.setBold(true);
    // Measured in bold because the constructor makes the title bold.
    int widest = QFontMetrics(bold).horizontalAdvance(titleText(247, QString::number(65535)));
    const QFontMetrics metrics(font);
    const QString coldest = QStringLiteral("-199.9");
    // Split first, because the three values stand below one another and the widest single line
    // counts.
    for (const QString &line : valuesText(coldest, coldest, coldest).split(QLatin1Char('\n')))
        widest = qMax(widest, metrics.horizontalAdvance(line));
    const QString oldest = tr("%1 秒前").arg(999);
    for (BusState state : {BusState::Waiting, BusState::Ok, BusState::Late, BusState::NotAnswering, BusState::Exception,
                           BusState::SensorFault, BusState::BadReply})
        widest = qMax(widest, metrics.horizontalAdvance(ageText(state, oldest)));
    // The layout's margins, the frame and a pixel of air.
    return widest + 2 * kSideMargin + 2 * 2 + 2;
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
    // exec returns when the menu has closed, so the menu can live on the stack.
    QMenu menu(this);
    menu.addAction(tr("温度曲线"), this, [this] { emit trendAsked(m_address); });
    if (m_configurable)
        menu.addAction(tr("在主窗口中配置"), this, [this] { emit configureAsked(m_address); });
    menu.exec(event->globalPos());
}
