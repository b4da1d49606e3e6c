#pragma once

#include "bus_tile.h"
#include "bus_trend.h"
#include "bus_worker.h"
#include "csv_record.h"
#include "dialogs.h"
#include "record_panel.h"

#include <QMap>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <memory>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QThread;

// 1,2,3,5,7,8,9 -> "1-3,5,7-9"
QString rangesText(QVector<int> addresses);

// "多模块监测": borrows the console's line (the main window closes its port
// before and opens it again after), finds the modules of a bus or takes a
// typed list, reads them all as fast as the line allows and shows a tile per
// module, the bus's figures and a record of every reading.
class frmBus : public QWidget
{
    Q_OBJECT

public:
    static const QList<int> &intervalChoices();  // seconds between rounds; 0: back to back

    frmBus(int port, const LineFraming &framing, WorkerLineFactory factory, Dialogs dialogs,
           BusPoller::WallClock wallClock = &QDateTime::currentDateTime, TickSource tick = systemTickCount,
           QWidget *parent = nullptr);
    ~frmBus() override;

    bool running() const { return m_run != Run::Idle; }
    bool polling() const { return m_run == Run::Polling; }
    const BusSeries &series() const { return m_series; }
    const CsvRecord &record() const { return m_record; }
    BusTile *tile(int address) const;
    QList<int> tileAddresses() const { return m_tiles.keys(); }
    frmBusTrend *trendWindow() const { return m_trend.data(); }
    QString figuresText() const;
    QString statusText() const;
    // Readings taken since polling began.
    int readings() const { return m_readings; }

    // Polls addresses ("1-32"), recording to path (a record of ours is
    // continued) if one is given. false, with the reason in words, if it cannot.
    bool startUnattended(const QString &addresses, const QString &recordPath, QString *why);

public slots:
    void scan();
    void startPolling();
    void stop();
    void openTrend(int address);
    // Ends the bus view and hands the module to the main window.
    void configure(int address);

signals:
    void moduleTaken(int address);
    // The modules it shows a tile for, as "1-3,5", each time they change.
    void modulesShown(const QString &addresses);
    // Reading ended without a click of "停止": the port did not open or went away.
    void runFailed(const QString &reason);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void buildControls();
    // The typed list; empty, with the reason shown and in *why, if it is none.
    QVector<int> typedAddresses(QString *why);
    void makeTiles(const QVector<int> &addresses);
    void onScanProgress(int tried, int total, int found);
    void onScanned(const QVector<int> &addresses, const QMap<int, quint16> &ids, bool stopped);
    void onReading(const BusReading &reading);
    void onEnded(const QString &reason);
    void showStatus(const QString &text);
    // A scan's progress: the status a scan that found nothing may replace.
    void showScanning(const QString &text);
    void updateButtons();
    void tickAges();
    void finishThread();

    int m_port;
    LineFraming m_framing;
    Dialogs m_dialogs;
    BusPoller::WallClock m_wallClock;
    TickSource m_tick;
    QThread *m_thread = nullptr;
    std::unique_ptr<BusWorker> m_worker;
    bool m_usable = false;
    enum class Run { Idle, Scanning, Polling };
    Run m_run = Run::Idle;
    QMap<int, quint16> m_ids;
    BusSeries m_series;
    CsvRecord m_record{CsvRecord::busColumns()};
    int m_readings = 0;
    std::optional<BusFigures> m_figures;
    bool m_trendDirty = false;
    bool m_stopAsked = false;
    bool m_scanningShown = false;  // the status still tells a scan's progress

    QLineEdit *m_addresses = nullptr;
    QPushButton *m_scan = nullptr;
    QPushButton *m_start = nullptr;
    QPushButton *m_stop = nullptr;
    QCheckBox *m_module = nullptr;
    QComboBox *m_interval = nullptr;
    QProgressBar *m_progress = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_grid = nullptr;
    QGridLayout *m_gridLayout = nullptr;
    QMap<int, BusTile *> m_tiles;
    QLabel *m_figuresLabel = nullptr;
    std::unique_ptr<RecordPanel> m_recordPanel;
    QLabel *m_status = nullptr;
    QTimer m_ages;
    QTimer m_redraw;
    QPointer<frmBusTrend> m_trend;
};

