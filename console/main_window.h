#pragma once

#include "auto_comm.h"
#include "commands.h"
#include "comm.h"
#include "dialogs.h"
#include "doctor_window.h"
#include "engine.h"
#include "language.h"
#include "poll_scheduler.h"
#include "resources.h"

#include <QHash>
#include <QPointer>
#include <QSettings>
#include <QWidget>
#include <memory>

class QComboBox;
class QPushButton;
class frmMonitor;
class frmBus;
class frmCalib;
class frmAddGateway;
struct BusConsole;
struct GatewayAddress;
struct PlantLine;


// Modal message box with an OK button, the production MessageFn.
MessageFn modalMessageBox(QWidget *parent);

// The console's working window: wires its controls to the port object,
// the request engine, the command table and the search.
class frmMain : public QWidget, private CommandForm, private PollTarget
{
    Q_OBJECT

public:
    frmMain(SioBackend &sio, TickSource tick, QSettings &settings, MessageFn message,
            QWidget *parent = nullptr);
    ~frmMain() override;

    template<typename T = QWidget>
    T *control(const QString &name) const { return qobject_cast<T *>(m_controls.value(name)); }

    cComm &comm() { return *oComm; }
    RequestEngine &engine() { return *m_engine; }
    cAutoComm *detector() const { return oAC.get(); }
    // The load-time detector idles; one that was started searches until AllOK.
    bool searching() const override { return oAC && oAC->DetectState() != 0; }

    void SetButtonState();
    void setDialogs(Dialogs dialogs) { m_dialogs = std::move(dialogs); }
    // Local time as the monitoring window stamps its readings (before it is first shown).
    void setWallClock(PollScheduler::WallClock clock) { m_wallClock = std::move(clock); }
    // The monitoring window, made at its first showing.
    frmMonitor *monitorWindow() const;
    // The open "添加网络端口" dialog, if any.
    frmAddGateway *gatewayDialog() const;
    // Where the doctor window gets a serial layer of its own; without one "通讯诊断" does nothing.
    void setWorkerLineFactory(WorkerLineFactory factory) { m_workerLines = std::move(factory); }
    // The doctor window while it is open.
    frmDoctor *doctorWindow() const { return m_doctor.data(); }
    // The bus view while it is open.
    frmBus *busWindow() const;
    // The calibration window while it is open.
    frmCalib *calibWindow() const;
    // How "打开" sets the line: 9600 8N1 until the user takes settings the doctor found.
    const LineFraming &lineFraming() const { return m_framing; }

public slots:
    void cmdOpenPort_Click();
    void cmdClosePort_Click();
    void Command23_Click();
    void Command1_Click();
    void cmdMonitor_Click();
    void cmdDoctor_Click();
    // "多模块监测": the bus view borrows the line as the doctor does.
    void cmdBus_Click();
    // "校准与检验": the calibration window borrows the line as the bus view does.
    void cmdCalib_Click();
    // The bus view over the lines of a plant, ports[i] the number lines[i]
    // opens by; the console's own port is not borrowed.
    void openPlant(const QList<PlantLine> &lines, const QVector<int> &ports);
    void saveLog();
    // Opens "COMn" as a click on 打开 would, also when the list lacks it; false
    // (with the monitor entry that says why) when it does not open.
    bool openPortNamed(const QString &name);
    // "添加网络端口…" of the port list's context menu: a dialog that maps a COM
    // number to a gateway after a test of the connection.
    void addGatewayPort();
    // "Language / 语言" of the window's context menu: stores the choice for the next start.
    void chooseLanguage(Language language);

signals:
    // The port opened, closed or vanished, or a search began or ended.
    void LineChanged();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    // A right click on the window's background: "Language / 语言".
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void buildControls();
    void Form_Load();
    void reportListFailures();
    void reportOpenFailure(const QString &name, int port);
    void setCommandsEnabled(bool enabled);
    void releaseDetector();

    void oAC_RecvData(ByteBuffer &outData, bool &isContinue);
    void oAC_StartDetect(int CurCommPort, int CurBaudrate);
    void oAC_EndDetect(int CurCommPort, int CurBaudrate, bool isOK);
    void oAC_AllOK();

    void takeLineSettings(const LineSettings &settings);
    // What the bus view takes from this window: the port list, the port
    // table for a gateway it is given, the settings.
    BusConsole busConsole();
    // Maps number to a gateway in the port table and puts it in the port list, selected or not.
    void addNetworkPort(int number, const GatewayAddress &address, bool select);
    // The COM number address is mapped to, mapping it to a free one first; 0 when none is free.
    int gatewayPort(const GatewayAddress &address);
    // A window that needs the line to itself borrows the selected port: it
    // closes now, and giveBackPort() opens it again if it was open (or was
    // asked to be). 0, with the message shown, when no port is selected.
    int lendSelectedPort();
    void giveBackPort();
    qint32 openSelected(int port);
    // CommandForm
    QString text(const QString &control) const override;
    int position(const QString &control) const override;
    int count(const QString &control) const override;
    void setText(const QString &control, const QString &text) override;
    void setPosition(const QString &control, int position) override;
    void prompt(const QString &message) override;
    void send(int code, const QString &request) override;

    // PollTarget
    bool portOpen() const override { return oComm->PortOpen(); }
    quint32 replyWaitLeftMs() const override { return m_engine->ReplyWaitLeftMs(); }
    bool commandsWaiting() const override { return m_engine->QueuedCommands() > 0; }
    quint32 send(Read read) override;
    quint32 sentSequence() const override { return m_engine->SentSequence(); }
    void clear(Read read) override;

    SioBackend &m_sio;
    QSettings &m_settings;
    MessageFn m_message;
    QHash<QString, QWidget *> m_controls;
    QTimer timerPCComm;
    std::unique_ptr<cComm> oComm;
    std::unique_ptr<RequestEngine> m_engine;
    std::unique_ptr<cAutoComm> oAC;
    TickSource m_tick;
    Dialogs m_dialogs = Dialogs::system();
    PollScheduler::WallClock m_wallClock = &QDateTime::currentDateTime;
    QPointer<frmMonitor> m_monitor;
    QPointer<frmAddGateway> m_gatewayDialog;
    bool m_centred = false;
    WorkerLineFactory m_workerLines;
    LineFraming m_framing;
    QPointer<frmDoctor> m_doctor;
    QPointer<frmBus> m_bus;
    QPointer<frmCalib> m_calib;
    // The modules the bus view showed last, offered to the calibration window.
    QString m_busAddresses;
    int m_lentPort = 0;
    bool m_reopenLentPort = false;
    bool m_searchAnswered = false;
};
