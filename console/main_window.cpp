#include "main_window.h"
#include "controls.h"
#include "gateway_dialog.h"
#include "bus_window.h"
#include "calib_window.h"
#include "language.h"
#include "doctor_texts.h"
#include "monitor_window.h"
#include "port_texts.h"
#include "qt_sio.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDir>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QSaveFile>
#include <QShortcut>
#include <QStandardPaths>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStringList>

QString appTitle()
{
    return QCoreApplication::translate("frmMain", "KV37 调试软件");
}

namespace {

constexpr int kClientWidth = twipsToPixels(7140);
constexpr int kClientHeight = twipsToPixels(7770);
// Speed list position that the PC cannot use, and where it snaps to.
constexpr int kRefusedSpeed = 8;
constexpr int kDefaultSpeed = 5;

QFont fontOf(FontSize size, const QFont &windowFont)
{
    switch (size) {
    case FontSize::Pt9: return simSunFont(9);
    case FontSize::Pt10_5: return simSunFont(10.5);
    case FontSize::Title: return simSunFont(27.75, true);
    case FontSize::Window: break;
    }
    return windowFont;
}

bool isEditableList(const QComboBox *box) { return box && box->isEditable(); }

} // namespace

MessageFn modalMessageBox(QWidget *parent)
{
    return [parent](const QString &text, const QString &title, MessageIcon icon) {
        QMessageBox box(icon == MessageIcon::Information ? QMessageBox::Information : QMessageBox::NoIcon,
                        title, text, QMessageBox::Ok, parent);
        box.exec();
    };
}

frmMain::frmMain(SioBackend &sio, TickSource tick, QSettings &settings, MessageFn message, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
    , m_sio(sio)
    , m_settings(settings)
    , m_message(std::move(message))
{
    setWindowTitle(appTitle() + QLatin1Char(' ') + QString::fromLatin1(kMakerUrl).toUpper());
    initKv37Resources();
    setWindowIcon(QIcon(QStringLiteral(":/kv37.png")));
    setFont(simSunFont(14.25));
    setFixedSize(kClientWidth, kClientHeight);
    buildControls();

    m_tick = tick;
    oComm = std::make_unique<cComm>(sio, tick);
    m_engine = std::make_unique<RequestEngine>(*oComm, *control<QPlainTextEdit>(QStringLiteral("txtMonitor")),
                                               m_message, appTitle(), tick);
    m_engine->setDecoder([this](int code, const ByteBuffer &reply) { decodeReply(code, reply, *this); });
    connect(oComm.get(), &cComm::PortLost, this, &frmMain::SetButtonState);
    connect(oComm.get(), &cComm::LineNotice, this, [this](const SioNotice &notice) {
        const QString port = portLabel(QStringLiteral("COM%1").arg(notice.port), m_sio.portInfo(notice.port).device);
        m_engine->AppendMonitor(lineNoticeEntry(notice, port, m_settings.fileName()));
    });
    Form_Load();
}

// The monitoring window goes first, while what it reads through still exists.
// Members then go in reverse order: the detector lets go of the port and
// Timer1 first, then the engine, then the port object closes its port.
frmMain::~frmMain()
{
    delete m_monitor;
    // Its end would open the port again: not in a window that is going.
    if (m_bus) {
        disconnect(m_bus, nullptr, this, nullptr);
        delete m_bus;
    }
    if (m_calib) {
        disconnect(m_calib, nullptr, this, nullptr);
        delete m_calib;
    }
}

void frmMain::buildControls()
{
    for (int i = 0; i < kControlCount; ++i) {
        const ControlRow &row = kControls[i];
        QWidget *parent = row.frame ? m_controls.value(QString::fromUtf8(row.frame)) : this;
        const QString text = QCoreApplication::translate("Controls", row.text);
        QWidget *w = nullptr;
        switch (row.kind) {
        case ControlKind::Label: {
            auto *label = new QLabel(text, parent);
            if (row.centred)
                label->setAlignment(Qt::AlignCenter);
            w = label;
            break;
        }
        case ControlKind::Frame:
            w = new QGroupBox(text, parent);
            break;
        case ControlKind::Button:
            w = new QPushButton(text, parent);
            break;
        case ControlKind::Edit: {
            auto *edit = new QLineEdit(text, parent);
            if (row.centred)
                edit->setAlignment(Qt::AlignCenter);
            w = edit;
            break;
        }
        case ControlKind::List:
        case ControlKind::EditableList: {
            auto *box = new QComboBox(parent);
            box->setEditable(row.kind == ControlKind::EditableList);
            // Typed text is no choice: it must never become an item.
            box->setInsertPolicy(QComboBox::NoInsert);
            if (row.items)
                box->addItems(QString::fromUtf8(row.items).split(QLatin1Char('|')));
            box->setCurrentIndex(-1);
            if (box->isEditable())
                box->setEditText(text);
            w = box;
            break;
        }
        case ControlKind::Monitor: {
            auto *monitor = new QPlainTextEdit(parent);
            monitor->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            // Tab walks on to the next control instead of typing a tab.
            monitor->setTabChangesFocus(true);
            w = monitor;
            break;
        }
        }
        w->setObjectName(QString::fromUtf8(row.name));
        w->setGeometry(twipsRect(row.left, row.top, row.width, row.height));
        // Set on every control: Qt would hand a frame's smaller font down to the
        // controls in it that name none.
        w->setFont(fontOf(row.font, font()));
        if (row.toolTip)
            w->setToolTip(QCoreApplication::translate("Controls", row.toolTip));
        if (row.hidden) {
            w->setFocusPolicy(Qt::NoFocus);
            w->setVisible(false);
        }
        m_controls.insert(w->objectName(), w);
    }

    auto *title = control<QLabel>(QStringLiteral("Label5"));
    QPalette palette = title->palette();
    palette.setColor(QPalette::WindowText, Qt::blue);
    title->setPalette(palette);

    for (int i = 1; i < kTabOrderCount; ++i)
        setTabOrder(m_controls.value(QString::fromUtf8(kTabOrder[i - 1])),
                    m_controls.value(QString::fromUtf8(kTabOrder[i])));

    connect(control<QPushButton>(QStringLiteral("cmdOpenPort")), &QPushButton::clicked, this,
            &frmMain::cmdOpenPort_Click);
    connect(control<QPushButton>(QStringLiteral("cmdClosePort")), &QPushButton::clicked, this,
            &frmMain::cmdClosePort_Click);
    connect(control<QPushButton>(QStringLiteral("Command23")), &QPushButton::clicked, this,
            &frmMain::Command23_Click);
    connect(control<QPushButton>(QStringLiteral("Command1")), &QPushButton::clicked, this,
            &frmMain::Command1_Click);
    connect(control<QPushButton>(QStringLiteral("cmdMonitor")), &QPushButton::clicked, this,
            &frmMain::cmdMonitor_Click);
    auto *f2 = new QShortcut(QKeySequence(Qt::Key_F2), this);
    connect(f2, &QShortcut::activated, this, &frmMain::cmdMonitor_Click);
    connect(control<QPushButton>(QStringLiteral("cmdDoctor")), &QPushButton::clicked, this, &frmMain::cmdDoctor_Click);
    auto *f3 = new QShortcut(QKeySequence(Qt::Key_F3), this);
    connect(f3, &QShortcut::activated, this, &frmMain::cmdDoctor_Click);
    connect(control<QPushButton>(QStringLiteral("cmdBus")), &QPushButton::clicked, this, &frmMain::cmdBus_Click);
    auto *f4 = new QShortcut(QKeySequence(Qt::Key_F4), this);
    connect(f4, &QShortcut::activated, this, &frmMain::cmdBus_Click);
    connect(control<QPushButton>(QStringLiteral("cmdCalib")), &QPushButton::clicked, this, &frmMain::cmdCalib_Click);
    auto *f5 = new QShortcut(QKeySequence(Qt::Key_F5), this);
    connect(f5, &QShortcut::activated, this, &frmMain::cmdCalib_Click);

    auto *monitor = control<QPlainTextEdit>(QStringLiteral("txtMonitor"));
    monitor->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(monitor, &QPlainTextEdit::customContextMenuRequested, this, [this, monitor](const QPoint &at) {
        std::unique_ptr<QMenu> menu(monitor->createStandardContextMenu(at));
        menu->addSeparator();
        menu->addAction(tr("保存日志…"), this, &frmMain::saveLog);
        menu->exec(monitor->mapToGlobal(at));
    });
    for (const QString &name : commandControls()) {
        const CommandRow *row = findCommand(name);
        if (auto *button = control<QPushButton>(name))
            connect(button, &QPushButton::clicked, this, [this, row] {
                // The checks and their prompts at once; the clear and the request
                // when the line is free, after the reply it waits for is handled.
                const std::optional<QString> request = prepareCommand(*row, *this);
                if (!request)
                    return;
                m_engine->Submit([this, row, request = *request] {
                    clearCommandFields(*row, *this);
                    if (row->request)
                        send(row->code, request);
                });
            });
    }

    auto *ports = control<QComboBox>(QStringLiteral("ComboPort"));
    ports->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ports, &QComboBox::customContextMenuRequested, this, [this, ports](const QPoint &at) {
        QMenu menu;
        menu.addAction(tr("添加网络端口…"), this, &frmMain::addGatewayPort);
        menu.exec(ports->mapToGlobal(at));
    });

    auto *bt = control<QComboBox>(QStringLiteral("bt"));
    auto snap = [bt] {
        if (bt->currentIndex() == kRefusedSpeed)
            bt->setCurrentIndex(kDefaultSpeed);
    };
    connect(bt, &QComboBox::currentIndexChanged, this, snap);
    connect(bt, &QComboBox::activated, this, snap);
}

void frmMain::Form_Load()
{
    m_engine->AllowMonitor = true;
    oAC = std::make_unique<cAutoComm>();
    oComm->InitObject(&timerPCComm);
    SetButtonState();

    QVector<qint32> ports;
    const qint32 count = oComm->GetComPortList(ports);
    reportListFailures();
    auto *list = control<QComboBox>(QStringLiteral("ComboPort"));
    if (count <= 0) {
        m_message(tr("未发现串口!"), tr("警告"), MessageIcon::Information);
        return;
    }
    list->clear();
    for (int i = 0; i < count; ++i) {
        list->addItem(QStringLiteral("COM%1").arg(ports.at(i)));
        // Names the adapter, so that a technician with several can tell them apart.
        const QString tip = portToolTip(m_sio.portInfo(ports.at(i)));
        if (!tip.isEmpty())
            list->setItemData(i, tip, Qt::ToolTipRole);
    }
    // A stored value that is no number or out of range selects nothing.
    bool ok = false;
    const int n = m_settings.value(QStringLiteral("Config/ComPort"), 0).toString().toInt(&ok);
    list->setCurrentIndex(ok && n >= 1 && n <= list->count() ? n - 1 : -1);
}

// The list holds only the ports that opened: a device that exists but
// refused (most often for want of permission) would otherwise vanish
// without a word. One entry per reason.
void frmMain::reportListFailures()
{
    QList<int> reasons;
    QHash<int, QStringList> ports;
    const QMap<qint32, int> &failures = oComm->ListFailures();
    for (auto it = failures.cbegin(); it != failures.cend(); ++it) {
        if (!worthTellingAtStart(it.value()))
            continue;
        if (!ports.contains(it.value()))
            reasons << it.value();
        ports[it.value()] << portLabel(QStringLiteral("COM%1").arg(it.key()), m_sio.portInfo(it.key()).device);
    }
    for (int reason : std::as_const(reasons))
        m_engine->AppendMonitor(openFailureEntry(ports.value(reason), reason, m_settings.fileName(), true));
}

void frmMain::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_centred) {
        m_centred = true;
        if (QScreen *screen = QGuiApplication::primaryScreen()) {
            QRect frame = frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
        control(QStringLiteral("txtMonitor"))->setFocus();
    }
}

void frmMain::closeEvent(QCloseEvent *event)
{
    // The monitoring window asks before it stops a run; a "no" keeps both open.
    if (m_monitor && m_monitor->isVisible() && !m_monitor->close()) {
        event->ignore();
        return;
    }
    oComm->CloseComm();
    releaseDetector();
    QWidget::closeEvent(event);
}

void frmMain::releaseDetector()
{
    if (oAC)
        oAC.release()->deleteLater();
}

void frmMain::SetButtonState()
{
    const bool open = oComm->PortOpen();
    const bool idle = !searching();
    control(QStringLiteral("ComboPort"))->setEnabled(!open && idle);
    control(QStringLiteral("cmdOpenPort"))->setEnabled(!open && idle);
    control(QStringLiteral("cmdClosePort"))->setEnabled(open && idle);
    control(QStringLiteral("cmdDoctor"))->setEnabled(idle);
    control(QStringLiteral("cmdBus"))->setEnabled(idle);
    control(QStringLiteral("cmdCalib"))->setEnabled(idle);
    emit LineChanged();
}

void frmMain::cmdOpenPort_Click()
{
    auto *list = control<QComboBox>(QStringLiteral("ComboPort"));
    if (list->currentIndex() < 0 || list->currentText().isEmpty())
        return;
    const int port = list->currentText().mid(3).toInt();
    if (openSelected(port) == cComm::OpenFailed)
        reportOpenFailure(list->currentText(), port);
    SetButtonState();
    if (oComm->PortOpen())
        storeOpenedPort(m_settings, list->currentText(), m_sio.portInfo(port).device);
    m_settings.setValue(QStringLiteral("Config/ComPort"), QString::number(list->currentIndex() + 1));
    m_settings.sync();
}

bool frmMain::openPortNamed(const QString &name)
{
    auto *list = control<QComboBox>(QStringLiteral("ComboPort"));
    const int index = list->findText(name, Qt::MatchFixedString);
    if (index >= 0) {
        list->setCurrentIndex(index);
        cmdOpenPort_Click();
        return oComm->PortOpen();
    }
    // Not in the list made at start: it may have come since, or say why not.
    const int port = name.mid(3).toInt();
    if (openSelected(port) != cComm::Opened) {
        reportOpenFailure(name, port);
        // The list must not show another port than the one that was refused.
        list->setCurrentIndex(-1);
        return false;
    }
    list->addItem(name);
    list->setCurrentIndex(list->count() - 1);
    SetButtonState();
    storeOpenedPort(m_settings, name, m_sio.portInfo(port).device);
    return true;
}

// Still no message box: one monitor entry says why and what to do.
void frmMain::reportOpenFailure(const QString &name, int port)
{
    m_engine->AppendMonitor(openFailureEntry({portLabel(name, m_sio.portInfo(port).device)}, oComm->LastOpenError(),
                                             m_settings.fileName()));
}

frmAddGateway *frmMain::gatewayDialog() const
{
    return m_gatewayDialog.data();
}

void frmMain::addGatewayPort()
{
    if (m_gatewayDialog)
        return;
    auto *list = control<QComboBox>(QStringLiteral("ComboPort"));
    QList<int> taken;
    for (int i = 0; i < list->count(); ++i)
        taken << list->itemText(i).mid(3).toInt();
    m_gatewayDialog = new frmAddGateway(taken, this);
    m_gatewayDialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_gatewayDialog, &QDialog::accepted, this,
            [this] { addNetworkPort(m_gatewayDialog->portNumber(), m_gatewayDialog->address(), true); });
    // Window-modal without a nested event loop: the poll timer and the monitor go on.
    m_gatewayDialog->open();
}

void frmMain::addNetworkPort(int number, const GatewayAddress &address, bool select)
{
    m_settings.setValue(QStringLiteral("Ports/COM%1").arg(number), address.text());
    m_settings.sync();
    m_sio.portTableChanged();
    // In number order, as the list is made at start, so that its stored position stays right.
    auto *ports = control<QComboBox>(QStringLiteral("ComboPort"));
    int at = 0;
    while (at < ports->count() && ports->itemText(at).mid(3).toInt() < number)
        ++at;
    ports->insertItem(at, QStringLiteral("COM%1").arg(number));
    SioPortInfo info;
    info.device = address.text();
    ports->setItemData(at, portToolTip(info), Qt::ToolTipRole);
    if (select)
        ports->setCurrentIndex(at);
    m_engine->AppendMonitor(tr("已添加网络端口: COM%1 = %2").arg(number).arg(address.text()));
}

int frmMain::gatewayPort(const GatewayAddress &address)
{
    m_settings.sync();
    const PortTable table = systemPortTable(m_settings);
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        const std::optional<GatewayAddress> mapped = GatewayAddress::parse(it.value());
        if (mapped && mapped->text() == address.text())
            return it.key();
    }
    // Neither a number of the list nor one the table gives a device.
    auto *list = control<QComboBox>(QStringLiteral("ComboPort"));
    QList<int> taken = table.keys();
    for (int i = 0; i < list->count(); ++i)
        taken << list->itemText(i).mid(3).toInt();
    const int number = frmAddGateway::suggestedNumber(taken);
    // The selection stays: it names the port the bus view gives back.
    if (number > 0)
        addNetworkPort(number, address, false);
    return number;
}

BusConsole frmMain::busConsole()
{
    BusConsole console;
    console.portNames = [this] {
        QStringList names;
        auto *list = control<QComboBox>(QStringLiteral("ComboPort"));
        for (int i = 0; i < list->count(); ++i)
            names << list->itemText(i);
        return names;
    };
    console.gatewayPort = [this](const GatewayAddress &address) { return gatewayPort(address); };
    console.settings = &m_settings;
    return console;
}

// At 9600 8N1 until the user takes other settings from the doctor.
qint32 frmMain::openSelected(int port)
{
    return oComm->OpenComm(port, m_framing.baud, m_framing.stopBits == 2 ? 1 : 0, int(m_framing.parity));
}

void frmMain::cmdClosePort_Click()
{
    oComm->CloseComm();
    SetButtonState();
}

void frmMain::Command23_Click()
{
    control<QPlainTextEdit>(QStringLiteral("txtMonitor"))->setPlainText(QStringLiteral(" "));
}

void frmMain::setCommandsEnabled(bool enabled)
{
    for (const QString &name : commandControls()) {
        if (QWidget *w = control(name))
            w->setEnabled(enabled);
    }
}

void frmMain::Command1_Click()
{
    setText(QStringLiteral("CH1"), QStringLiteral(" "));
    control<QComboBox>(QStringLiteral("bt"))->setCurrentIndex(0);
    setText(QStringLiteral("just1"), QStringLiteral(" "));
    setText(QStringLiteral("fhGPRSaddr"), QStringLiteral(" "));

    ByteBuffer probe = GetByteArrForHexString(QStringLiteral("00 03 00 00 00 05"), QStringLiteral(" "));
    AppendCRC(probe);
    control(QStringLiteral("Command1"))->setEnabled(false);
    m_engine->ReleaseLine();
    m_engine->PendingRequest = -1;
    m_searchAnswered = false;

    oAC = std::make_unique<cAutoComm>();
    connect(oAC.get(), &cAutoComm::RecvData, this, &frmMain::oAC_RecvData, Qt::DirectConnection);
    connect(oAC.get(), &cAutoComm::StartDetect, this, &frmMain::oAC_StartDetect);
    connect(oAC.get(), &cAutoComm::EndDetect, this, &frmMain::oAC_EndDetect);
    connect(oAC.get(), &cAutoComm::AllOK, this, &frmMain::oAC_AllOK);
    oAC->InitComm(oComm.get(), &m_engine->Timer1, probe);
    oAC->StartAutoDetect();

    // Device commands and the port buttons would fight the search for the
    // port and Timer1: they wait until it ends.
    setCommandsEnabled(false);
    SetButtonState();
}

namespace {

// "波特率 = 9600", or for a gateway, where no speed applies, "网络端口".
QString attemptSpeed(int CurBaudrate)
{
    if (CurBaudrate == cAutoComm::kNoSpeed)
        return QCoreApplication::translate("frmMain", "网络端口");
    return QCoreApplication::translate("frmMain", "波特率 = %1").arg(CurBaudrate);
}

} // namespace

void frmMain::oAC_StartDetect(int CurCommPort, int CurBaudrate)
{
    m_engine->AppendMonitor(tr("开始检测: COM-%1, %2").arg(CurCommPort).arg(attemptSpeed(CurBaudrate)));
}

void frmMain::oAC_EndDetect(int CurCommPort, int CurBaudrate, bool isOK)
{
    m_engine->AppendMonitor(tr("完成检测: COM-%1, %2, %3")
                                .arg(CurCommPort)
                                .arg(attemptSpeed(CurBaudrate))
                                .arg(isOK ? tr("通讯正常") : tr("通讯超时")));
}

void frmMain::oAC_RecvData(ByteBuffer &outData, bool &isContinue)
{
    m_engine->AppendMonitor(tr("收到: \n    ") + oAC->GetHEXString(outData));
    isContinue = false;
    m_searchAnswered = true;
    auto *list = control<QComboBox>(QStringLiteral("ComboPort"));
    const int index = list->findText(QStringLiteral("COM%1").arg(oAC->ComPort()));
    if (index >= 0)
        list->setCurrentIndex(index);
}

void frmMain::oAC_AllOK()
{
    m_engine->AppendMonitor(tr("检测完成!"));
    if (!m_searchAnswered)
        m_engine->AppendMonitor(tr("所有串口均通讯超时: 可用\"通讯诊断\" (F3) 查找模块不应答的原因。"));
    // Raised from the detector's own tick: delete it once that has returned.
    releaseDetector();
    control(QStringLiteral("Command1"))->setEnabled(true);
    setCommandsEnabled(true);
    SetButtonState();
}

QString frmMain::text(const QString &name) const
{
    if (auto *edit = control<QLineEdit>(name))
        return edit->text();
    if (auto *box = control<QComboBox>(name))
        return box->currentText();
    return QString();
}

int frmMain::position(const QString &name) const
{
    auto *box = control<QComboBox>(name);
    if (!box)
        return -1;
    const int index = box->currentIndex();
    // An editable list has no selection while its text is typed or still the prompt.
    if (isEditableList(box) && (index < 0 || box->currentText() != box->itemText(index)))
        return -1;
    return index;
}

int frmMain::count(const QString &name) const
{
    auto *box = control<QComboBox>(name);
    return box ? box->count() : 0;
}

void frmMain::setText(const QString &name, const QString &value)
{
    if (auto *edit = control<QLineEdit>(name))
        edit->setText(value);
}

void frmMain::setPosition(const QString &name, int value)
{
    auto *box = control<QComboBox>(name);
    if (box && value >= -1 && value < box->count())
        box->setCurrentIndex(value);
}

void frmMain::prompt(const QString &message)
{
    m_message(message, appTitle(), MessageIcon::None);
}

void frmMain::send(int code, const QString &request)
{
    m_engine->PendingRequest = code;
    m_engine->SendCommand(request);
}

frmMonitor *frmMain::monitorWindow() const
{
    return m_monitor.data();
}

void frmMain::cmdMonitor_Click()
{
    if (!m_monitor) {
        m_monitor = new frmMonitor(*this, m_tick, m_dialogs, m_wallClock, this);
        connect(m_engine.get(), &RequestEngine::ReplyHandled, &m_monitor->scheduler(), &PollScheduler::replyHandled);
        connect(this, &frmMain::LineChanged, &m_monitor->scheduler(), &PollScheduler::service);
        // Queued: the scheduler's own send must return before it looks again.
        connect(m_engine.get(), &RequestEngine::RequestSent, &m_monitor->scheduler(), &PollScheduler::service,
                Qt::QueuedConnection);
        connect(m_monitor, &frmMonitor::logPolledChanged, this, [this](bool on) { m_engine->LogPolled = on; });
    }
    m_monitor->show();
    m_monitor->raise();
    m_monitor->activateWindow();
}

quint32 frmMain::send(Read read)
{
    // The requests of "读取所有" and of the module temperature's "读取", without
    // clearing the fields first: a chart of readings should not blink.
    const CommandRow *row = findCommand(read == Read::Channels ? QStringLiteral("Command12") : QStringLiteral("Command25"));
    m_engine->PendingRequest = row->code;
    if (!m_engine->SendCommand(requestText(*row, *this), RequestEngine::Origin::Polled))
        return 0;
    return m_engine->SentSequence();
}

void frmMain::clear(Read read)
{
    if (read == Read::Channels) {
        setText(QStringLiteral("CH1"), QStringLiteral(" "));
        setText(QStringLiteral("CH2"), QStringLiteral(" "));
    } else {
        setText(QStringLiteral("NtcTemp"), QStringLiteral(" "));
    }
}

void frmMain::saveLog()
{
    const QString name =
        QStringLiteral("kv37-log-%1.txt").arg(m_wallClock().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    const QString path = m_dialogs.pathToWrite(this, tr("保存日志"), QStandardPaths::DocumentsLocation, name,
                                               tr("文本文件 (*.txt)"));
    if (path.isEmpty())
        return;
    // Written whole or not at all: a failed save leaves an older file as it was.
    QSaveFile file(path);
    const QByteArray text = control<QPlainTextEdit>(QStringLiteral("txtMonitor"))->toPlainText().toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        m_message(tr("无法保存日志: %1\n%2").arg(QDir::toNativeSeparators(path), file.errorString()), appTitle(),
                  MessageIcon::Information);
}

// The doctor needs the line to itself: the port closes while its window is
// open and opens again as it was, or with the settings the user took.
void frmMain::cmdDoctor_Click()
{
    if (!m_workerLines || m_doctor || m_bus || m_calib || searching() || !lendSelectedPort())
        return;
    bool ok = false;
    const int address = text(QStringLiteral("Slaveaddr")).trimmed().toInt(&ok);
    const LineSettings current{m_framing, ok && address >= 0 && address <= 247 ? address : 0};
    m_doctor = new frmDoctor(m_lentPort, current, m_workerLines, this);
    m_doctor->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_doctor, &frmDoctor::settingsTaken, this, &frmMain::takeLineSettings);
    connect(m_doctor, &QDialog::finished, this, &frmMain::giveBackPort);
    m_doctor->setWindowModality(Qt::WindowModal);
    m_doctor->show();
}

void frmMain::takeLineSettings(const LineSettings &settings)
{
    m_framing = settings.framing;
    // Address 0 reaches a module alone on the line; another one is set only where one must be named.
    if (settings.address != 0)
        setText(QStringLiteral("Slaveaddr"), QString::number(settings.address));
    m_reopenLentPort = false;
    m_engine->AppendMonitor(tr("通讯参数: COM%1, %2, 站地址 %3")
                                .arg(m_lentPort)
                                .arg(framingText(m_framing), text(QStringLiteral("Slaveaddr")).trimmed()));
    cmdOpenPort_Click();
}

int frmMain::lendSelectedPort()
{
    auto *list = control<QComboBox>(QStringLiteral("ComboPort"));
    if (list->currentIndex() < 0 || list->currentText().isEmpty()) {
        m_message(tr("请先选择串口"), appTitle(), MessageIcon::Information);
        return 0;
    }
    m_lentPort = list->currentText().mid(3).toInt();
    m_reopenLentPort = oComm->PortOpen();
    oComm->CloseComm();
    SetButtonState();
    return m_lentPort;
}

void frmMain::giveBackPort()
{
    if (m_reopenLentPort && !oComm->PortOpen()) {
        if (openSelected(m_lentPort) == cComm::OpenFailed)
            reportOpenFailure(QStringLiteral("COM%1").arg(m_lentPort), m_lentPort);
    }
    m_reopenLentPort = false;
    SetButtonState();
}

frmBus *frmMain::busWindow() const
{
    return m_bus.data();
}

// The bus view needs the line to itself: the port closes while its window is
// open and opens again as it was, or when a module is taken to this window.
void frmMain::cmdBus_Click()
{
    if (!m_workerLines || m_bus || m_doctor || m_calib || searching() || !lendSelectedPort())
        return;
    m_bus = new frmBus(m_lentPort, m_framing, m_workerLines, m_dialogs, m_wallClock, m_tick, this);
    m_bus->setConsole(busConsole());
    m_bus->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_bus, &frmBus::moduleTaken, this, [this](int address) {
        setText(QStringLiteral("Slaveaddr"), QString::number(address));
        m_reopenLentPort = true;
        m_engine->AppendMonitor(tr("多模块监测: 站地址 %1 (COM%2)").arg(address).arg(m_lentPort));
    });
    connect(m_bus, &frmBus::modulesShown, this, [this](const QString &addresses) { m_busAddresses = addresses; });
    connect(m_bus, &QObject::destroyed, this, &frmMain::giveBackPort);
    m_bus->setWindowModality(Qt::WindowModal);
    m_bus->show();
}

void frmMain::openPlant(const QList<PlantLine> &lines, const QVector<int> &ports)
{
    if (!m_workerLines || lines.isEmpty() || m_bus || m_doctor || m_calib || searching())
        return;
    m_bus = new frmBus(lines, ports, m_workerLines, m_dialogs, m_wallClock, m_tick, this);
    m_bus->setConsole(busConsole());
    m_bus->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_bus, &QObject::destroyed, this, &frmMain::SetButtonState);
    m_bus->setWindowModality(Qt::WindowModal);
    m_bus->show();
}

frmCalib *frmMain::calibWindow() const
{
    return m_calib.data();
}

// The calibration needs the line to itself: the port closes while its window
// is open and opens again as it was.
void frmMain::cmdCalib_Click()
{
    if (!m_workerLines || m_calib || m_bus || m_doctor || searching() || !lendSelectedPort())
        return;
    m_calib = new frmCalib(m_lentPort, m_framing, m_workerLines, m_dialogs, m_message, m_busAddresses, m_wallClock,
                           this);
    m_calib->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_calib, &QObject::destroyed, this, &frmMain::giveBackPort);
    m_calib->setWindowModality(Qt::WindowModal);
    m_calib->show();
}

void frmMain::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu;
    // In both languages: whoever cannot read the one shown still finds it.
    QMenu *languages = menu.addMenu(QStringLiteral("Language / 语言"));
    languages->setObjectName(QStringLiteral("mnuLanguage"));
    const Language chosen = storedLanguage(m_settings);
    for (const auto &[language, name] : {std::pair{Language::Chinese, QStringLiteral("中文")},
                                         std::pair{Language::English, QStringLiteral("English")}}) {
        QAction *action = languages->addAction(name);
        action->setCheckable(true);
        action->setChecked(language == chosen);
        connect(action, &QAction::triggered, this, [this, language = language] { chooseLanguage(language); });
    }
    menu.exec(event->globalPos());
}

void frmMain::chooseLanguage(Language language)
{
    storeLanguage(m_settings, language);
    m_settings.sync();
    if (language == currentLanguage())
        return;
    // Every window is built in one language: the new one comes with the next start.
    m_message(language == Language::English
                  ? QStringLiteral("The console will speak English from its next start.")
                  : QStringLiteral("控制台下次启动时使用中文。"),
              appTitle(), MessageIcon::Information);
}
