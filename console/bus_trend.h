#pragma once

#include "series_store.h"

#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;
class TrendChart;

// The window of one module's trend, fed by the bus view.
class frmBusTrend : public QWidget
{
    Q_OBJECT

public:
    // line: the line's name where the view watches several.
    frmBusTrend(int address, QWidget *parent = nullptr, const QString &line = QString());
    int address() const { return m_address; }
    // Whether "在主窗口中配置" is offered: only for the main window's own line.
    void setConfigurable(bool configurable);
    void draw(const SeriesStore *store, qint64 nowMs);
    TrendChart *chart() const { return m_chart; }

signals:
    void configureAsked(int address);

private:
    int m_address;
    TrendChart *m_chart;
    QPushButton *m_configure = nullptr;
    QComboBox *m_span;
    QLabel *m_stats;
};
