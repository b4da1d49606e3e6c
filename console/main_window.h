#pragma once

#include "auto_comm.h"
#include "commands.h"
#include "comm.h"
#include "engine.h"
#include "resources.h"

#include <QHash>
#include <QSettings>
#include <QWidget>
#include <memory>

class QComboBox;
class QPushButton;

// Title of message boxes that name none of their own.
extern const QString kAppTitle;

// Modal message box with an OK button, the production MessageFn.
MessageFn modalMessageBox(QWidget *parent);

// The console's working window: wires its controls to the port object,
// the request engine, the command table and the search.
class frmMain : public QWidget, private CommandForm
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
    bool searching() const { return oAC && oAC->DetectState() != 0; }

    void SetButtonState();

public slots:
    void cmdOpenPort_Click();
    void cmdClosePort_Click();
    void Command23_Click();
    void Command1_Click();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void buildControls();
    void Form_Load();
    void reportListFailures();
    void setCommandsEnabled(bool enabled);
    void releaseDetector();

    void oAC_RecvData(ByteBuffer &outData, bool &isContinue);
    void oAC_StartDetect(int CurCommPort, int CurBaudrate);
    void oAC_EndDetect(int CurCommPort, int CurBaudrate, bool isOK);
    void oAC_AllOK();

    // CommandForm
    QString text(const QString &control) const override;
    int position(const QString &control) const override;
    int count(const QString &control) const override;
    void setText(const QString &control, const QString &text) override;
    void setPosition(const QString &control, int position) override;
    void prompt(const QString &message) override;
    void send(int code, const QString &request) override;

    SioBackend &m_sio;
    QSettings &m_settings;
    MessageFn m_message;
    QHash<QString, QWidget *> m_controls;
    QTimer timerPCComm;
    std::unique_ptr<cComm> oComm;
    std::unique_ptr<RequestEngine> m_engine;
    std::unique_ptr<cAutoComm> oAC;
    bool m_centred = false;
};
