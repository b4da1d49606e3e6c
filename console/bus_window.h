#pragma once

#include "bus_tile.h"
#include "bus_trend.h"
#include "bus_worker.h"
#include "csv_record.h"
#include "dialogs.h"
#include "gateway.h"
#include "mqtt_target.h"
#include "plant_file.h"
#include "record_panel.h"

#include <QMap>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <vector>

class MqttPublisher;
class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSettings;
class QThread;
class QVBoxLayout;
class frmAddLine;
class frmMqtt;

// 1,2,3,5,7,8,9 -> "1-3,5,7-9"
QString rangesText(QVector<int> addresses);

// The number a plant line's port is opened by: "COMn" as the console numbers
// its ports; a device or a gateway gets the next number above the console's
// 100 in *extra, which the lines' serial layers add to the port table.
int plantPortNumber(const QString &port, PortTable *extra);

// What the bus view takes from the console around it: the ports "添加线路…"
// offers, a COM number for a gateway typed there (mapped as "添加网络端口…"
// maps one; 0 when none is free), and the settings the MQTT dialog keeps its
// choices in. Without them a line is added by its COM number only and
// nothing is kept.
struct BusConsole {
    std::function<QStringList()> portNames;
    std::function<int(const GatewayAddress &address)> gatewayPort;
    QSettings *settings = nullptr;
};

// "多模块监测": borrows the console's line (the main window closes its port
// before and opens it again after), finds the modules of a bus or takes a
// typed list, reads them all as fast as the line allows and shows a tile per
// module, the bus's figures and a record of every reading. More lines can be
// watched at once, each on a thread of its own, shown as a group of tiles
// under the line's name; every reading can go to an MQTT broker as well.
class frmBus : public QWidget
{
    Q_OBJECT

public:
    static const QList<int> &intervalChoices();  // seconds between rounds; 0: back to back

    frmBus(int port, const LineFraming &framing, WorkerLineFactory factory, Dialogs dialogs,
           BusPoller::WallClock wallClock = &QDateTime::currentDateTime, TickSource tick = systemTickCount,
           QWidget *parent = nullptr);
    // The lines of a plant (one at least), ports[i] the number lines[i]'s
    // port opens by; the first line's addresses stand in the typed list.
    frmBus(const QList<PlantLine> &lines, const QVector<int> &ports, WorkerLineFactory factory, Dialogs dialogs,
           BusPoller::WallClock wallClock = &QDateTime::currentDateTime, TickSource tick = systemTickCount,
           QWidget *parent = nullptr);
    ~frmBus() override;

    void setConsole(BusConsole console) { m_console = std::move(console); }

    bool running() const;
    bool polling() const;
    // The first line's (the one the typed list is for).
    const BusSeries &series() const { return series(0); }
    const CsvRecord &record() const { return *m_activeRecord; }
    BusTile *tile(int address) const { return tile(0, address); }
    QList<int> tileAddresses() const { return tileAddresses(0); }
    frmBusTrend *trendWindow() const { return m_trend.data(); }
    QString figuresText() const;
    QString statusText() const;
    // Readings taken since polling began.
    int readings() const { return m_readings; }

    int lineCount() const { return int(m_lines.size()); }
    QString lineName(int line) const;
    const BusSeries &series(int line) const;
    BusTile *tile(int line, int address) const;
    QList<int> tileAddresses(int line) const;
    // What a line's group says above its tiles (empty for a view of one line).
    QString lineHeaderText(int line) const;
    // Whether a line's port did not open or went away: it is tried again every few seconds.
    bool lineDown(int line) const;

    // Polls addresses ("1-32"), recording to path (a record of ours is
    // continued) if one is given. false, with the reason in words, if it cannot.
    bool startUnattended(const QString &addresses, const QString &recordPath, QString *why);
    // Polls every line with its addresses, the first with the typed list.
    bool startAll(const QString &recordPath, QString *why);

    // Adds a line to the view: its port "COMn" or a gateway's address, which
    // gets a COM number. With scan, its modules are first looked for among
    // its addresses. false, with the reason in words, and nothing added for a
    // port another line watches, a name another line has or that cannot
    // name a line, or addresses that are none.
    bool addLine(const PlantLine &line, bool scan, QString *why);

    // Every reading of every line to target's broker from now on; false,
    // with the reason, if the publisher cannot start.
    bool startPublishing(const MqttTarget &target, QString *why);
    void stopPublishing();
    bool publishing() const { return m_publisher != nullptr; }
    // The broker's state as the view shows it; empty when not publishing.
    QString brokerText() const;
    // The open "添加线路" and "发布到 MQTT" dialogs, if any.
    frmAddLine *lineDialog() const;
    frmMqtt *mqttDialog() const;

public slots:
    void scan();
    void startPolling();
    void stop();
    void openTrend(int address) { openLineTrend(0, address); }
    void openLineTrend(int line, int address);
    // Ends the bus view and hands the module to the main window.
    void configure(int address);
    // "添加线路…": a dialog for the line's port, framing and addresses.
    void askForLine();
    // "发布到 MQTT…", or while publishing "停止发布".
    void togglePublishing();

signals:
    void moduleTaken(int address);
    // The modules it shows a tile for, as "1-3,5", each time they change.
    void modulesShown(const QString &addresses);
    // Reading ended without a click of "停止": the port did not open or went away.
    void runFailed(const QString &reason);
    // A line of several went down (tried again while the others go on), or came back.
    void lineChanged(const QString &name, bool up, const QString &reason);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    enum class Run { Idle, Scanning, Polling, Retrying };
    // One line: its worker and thread, its group of tiles and what it read.
    struct Line {
        QString name;
        QString portName;  // as the technician gave it: "COM1", a device, a gateway
        int port = 0;
        LineFraming framing;
        QVector<int> addresses;
        bool configurable = false;  // the main window's own line: a module can go there
        QThread *thread = nullptr;
        std::unique_ptr<BusWorker> worker;
        bool usable = false;
        Run run = Run::Idle;
        bool stopAsked = false;
        bool scanFirst = false;  // its addresses are to be scanned before it is read
        bool lost = false;       // the run ending now ends for a port that went away
        QString downReason;      // empty while up
        QString note;            // a scan's progress or finding, in its header
        int shownDown = -1;      // the header's colour: down (1) or up (0)
        QTimer *retry = nullptr;
        QMap<int, quint16> ids;
        BusSeries series;
        std::optional<BusFigures> figures;
        QWidget *group = nullptr;
        QWidget *header = nullptr;
        QLabel *nameLabel = nullptr;
        QLabel *infoLabel = nullptr;
        QWidget *grid = nullptr;
        QGridLayout *gridLayout = nullptr;
        QMap<int, BusTile *> tiles;
    };

    frmBus(WorkerLineFactory factory, Dialogs dialogs, BusPoller::WallClock wallClock, TickSource tick,
           QWidget *parent);
    void buildControls();
    Line &makeLine(const QString &name, const QString &portName, int port, const LineFraming &framing);
    bool several() const { return m_lines.size() > 1; }
    int indexOf(const Line &line) const;
    // The typed list; empty, with the reason shown and in *why, if it is none.
    QVector<int> typedAddresses(QString *why);
    void makeTiles(Line &line, const QVector<int> &addresses);
    void startLine(Line &line);
    void scanLine(Line &line, const QVector<int> &addresses);
    void onScanProgress(Line &line, int tried, int total, int found);
    void onScanned(Line &line, const QVector<int> &addresses, const QMap<int, quint16> &ids, bool stopped);
    void onReading(Line &line, const BusReading &reading);
    void onEnded(Line &line, const QString &reason);
    // A line of several whose port did not open or went away: marked, tried again.
    void lineWentDown(Line &line, const QString &reason);
    void retryLine(Line &line);
    void showLineHeader(Line &line);
    QString lineFiguresText(const Line &line) const;
    void showStatus(const QString &text);
    // A scan's progress: the status a scan that found nothing may replace.
    void showScanning(const QString &text);
    void updateButtons();
    // The top row, the title and the groups' headers for one line or several.
    void updateLook();
    void tickAges();
    void showBroker();
    void finishThreads();
    void finishThread(Line &line);

    WorkerLineFactory m_factory;
    Dialogs m_dialogs;
    BusPoller::WallClock m_wallClock;
    TickSource m_tick;
    BusConsole m_console;
    std::vector<std::unique_ptr<Line>> m_lines;
    CsvRecord m_record{CsvRecord::busColumns()};
    CsvRecord m_plantRecord{CsvRecord::plantColumns()};
    CsvRecord *m_activeRecord = &m_record;
    int m_readings = 0;
    bool m_trendDirty = false;
    int m_trendLine = 0;
    bool m_scanningShown = false;  // the status still tells a scan's progress
    std::unique_ptr<MqttPublisher> m_publisher;

    QLabel *m_lineLabel = nullptr;
    QLineEdit *m_addresses = nullptr;
    QPushButton *m_scan = nullptr;
    QPushButton *m_start = nullptr;
    QPushButton *m_stop = nullptr;
    QCheckBox *m_module = nullptr;
    QComboBox *m_interval = nullptr;
    QPushButton *m_addLine = nullptr;
    QPushButton *m_mqtt = nullptr;
    QProgressBar *m_progress = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_groups = nullptr;
    QVBoxLayout *m_groupsLayout = nullptr;
    QLabel *m_figuresLabel = nullptr;
    std::unique_ptr<RecordPanel> m_recordPanel;
    QLabel *m_broker = nullptr;
    QLabel *m_status = nullptr;
    QTimer m_ages;
    QTimer m_redraw;
    QPointer<frmBusTrend> m_trend;
    QPointer<frmAddLine> m_lineDialog;
    QPointer<frmMqtt> m_mqttDialog;
};
