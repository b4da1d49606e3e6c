#pragma once

#include "series_store.h"

#include <QWidget>

class QComboBox;
class QLabel;
class TrendChart;

// The window of one module's trend, fed by the bus view.
class frmBusTrend : public QWidget
{
    Q_OBJECT

public:
    frmBusTrend(int address, QWidget *parent = nullptr);
    int address() const { return m_address; }
    void draw(const SeriesStore *store, qint64 nowMs);
    TrendChart *chart() const { return m_chart; }

signals:
    void configureAsked(int address);

private:
    int m_address;
    TrendChart *m_chart;
    QComboBox *m_span;
    QLabel *m_stats;
};
