/*
 * Shows the trend chart of one module with a choice of time span and a line of statistics below
 * it. The window holds no readings: its owner passes the store and the present time to draw, which
 * draws the chart and then takes the statistics from the start time the chart returns, so both
 * cover the same span.
 */
#include "bus_trend.h"

#include "resources.h"
#include "trend_chart.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

frmBusTrend::frmBusTrend(int address, QWidget *parent, const QString &line)
    : QWidget(parent, Qt::Window)
    , m_address(address)
    , m_chart(new TrendChart(this))
    , m_span(new QComboBox(this))
    , m_stats(new QLabel(this))
{
    setObjectName(QStringLiteral("frmBusTrend"));
    setWindowTitle(line.isEmpty() ? tr("站 %1 - 温度曲线").arg(address) : tr("%1 站 %2 - 温度曲线").arg(line).arg(address));
    setFont(simSunFont(9));
    resize(640, 420);
    m_chart->setObjectName(QStringLiteral("chartView"));
    m_span->setObjectName(QStringLiteral("cboSpan"));
    // The seconds travel as item data, so draw does not depend on the translated name or the row.
    for (const TrendChart::Span &span : TrendChart::spans())
        m_span->addItem(QCoreApplication::translate("TrendChart", span.name), span.seconds);
    m_configure = new QPushButton(tr("在主窗口中配置"), this);
    m_configure->setObjectName(QStringLiteral("cmdConfigure"));
    auto *top = new QHBoxLayout;
    top->addWidget(new QLabel(tr("时间范围"), this));
    top->addWidget(m_span);
    top->addStretch();
    top->addWidget(m_configure);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_chart, 1);
    m_stats->setObjectName(QStringLiteral("labStats"));
    layout->addWidget(m_stats);
    connect(m_configure, &QPushButton::clicked, this, [this] { emit configureAsked(m_address); });
}

void frmBusTrend::setConfigurable(bool configurable)
{
    m_configure->setVisible(configurable);
}

void frmBusTrend::draw(const SeriesStore *store, qint64 nowMs)
{
    // A null store, for a module without readings, is drawn as an empty one.
    static const SeriesStore empty;
    const SeriesStore &s = store ? *store : empty;
    // Read anew at each call: a span chosen in the box takes effect with the next draw.
    const int span = m_span->currentData().toInt();
    const qint64 from = m_chart->draw(s, span, nowMs);
    QStringList parts;
    for (int i = 0; i < SeriesStore::SeriesCount; ++i) {
        // A span of 0 counts from time 0 and so takes in the whole store. A series without a value
        // in the span is left out of the text.
        const SeriesStore::Stats st = s.stats(SeriesStore::Series(i), span > 0 ? from : 0);
        if (st.count > 0)
            parts << tr("%1: 最新 %2  最小 %3  最大 %4  平均 %5")
                         .arg(QCoreApplication::translate("TrendChart", TrendChart::seriesName(SeriesStore::Series(i))))
                         .arg(st.last, 0, 'f', 1)
                         .arg(st.min, 0, 'f', 1)
                         .arg(st.max, 0, 'f', 1)
                         .arg(st.mean, 0, 'f', 1);
    }
    m_stats->setText(parts.join(QStringLiteral("    ")));
}
