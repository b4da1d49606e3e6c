/*
 * Turns the typed fields into a PlantLine and hands it to the m_add callback, which decides
 * whether the line is taken. The dialog itself checks only the station addresses; other objections
 * come back from the callback as text for the status label. Until accept runs, portEdited keeps
 * the name in step with the port, using m_suggestedName to recognise a name it filled in itself.
 */
#include "line_dialog.h"

#include "codec.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// The speeds a module can be set to.
const QList<int> kSpeeds{1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

} // namespace

frmAddLine::frmAddLine(const QStringList &ports, const LineFraming &framing, AddFn add, QWidget *parent)
    : QDialog(parent)
    , m_add(std::move(add))
    , m_name(new QLineEdit(this))
    , m_port(new QComboBox(this))
    , m_baud(new QComboBox(this))
    , m_parity(new QComboBox(this))
    , m_stopBits(new QComboBox(this))
    , m_addresses(new QLineEdit(QStringLiteral("1-32"), this))
    , m_scan(new QCheckBox(tr("先扫描这些站地址，只监测找到的模块"), this))
    , m_status(new QLabel(this))
{
    setObjectName(QStringLiteral("frmAddLine"));
    setWindowTitle(tr("添加线路"));
    m_name->setObjectName(QStringLiteral("txtLineName"));
    m_name->setToolTip(tr("记录和 MQTT 主题中的线路名称: 1 到 64 个字符，不含 / + # , 和空格"));
    m_port->setObjectName(QStringLiteral("cboLinePort"));
    m_port->setEditable(true);
    m_port->addItems(ports);
    m_port->setMinimumWidth(320);
    m_port->setToolTip(tr("端口列表中的 COMn，或网关地址 tcp://主机:端口、modbus-tcp://主机[:端口]"));
    m_baud->setObjectName(QStringLiteral("cboLineBaud"));
    // A speed outside the list is added and sorted in: 14400 would land between 9600 and 19200.
    // Without it findData would return -1, nothing would be selected and accept would read a speed
    // of 0.
    QList<int> speeds = kSpeeds;
    if (!speeds.contains(framing.baud))
        speeds << framing.baud;
    std::sort(speeds.begin(), speeds.end());
    for (int speed : std::as_const(speeds))
        m_baud->addItem(QString::number(speed), speed);
    m_baud->setCurrentIndex(m_baud->findData(framing.baud));
    m_parity->setObjectName(QStringLiteral("cboLineParity"));
    // The enum value travels as item data, so accept can cast it back whatever language the label
    // is in.
    m_parity->addItem(tr("无校验"), int(LineFraming::Parity::None));
    m_parity->addItem(tr("奇校验"), int(LineFraming::Parity::Odd));
    m_parity->addItem(tr("偶校验"), int(LineFraming::Parity::Even));
    m_parity->setCurrentIndex(m_parity->findData(int(framing.parity)));
    m_stopBits->setObjectName(QStringLiteral("cboLineStopBits"));
    m_stopBits->addItem(QStringLiteral("1"), 1);
    m_stopBits->addItem(QStringLiteral("2"), 2);
    m_stopBits->setCurrentIndex(m_stopBits->findData(framing.stopBits));
    m_addresses->setObjectName(QStringLiteral("txtLineAddresses"));
    m_addresses->setToolTip(tr("该线路上模块的站地址，例如 1-32 或 1,2,5-7"));
    m_scan->setObjectName(QStringLiteral("chkLineScan"));
    m_status->setObjectName(QStringLiteral("labLineStatus"));
    m_status->setWordWrap(true);

    auto *form = new QFormLayout;
    form->addRow(tr("端口:"), m_port);
    form->addRow(tr("线路名称:"), m_name);
    form->addRow(tr("波特率:"), m_baud);
    form->addRow(tr("校验:"), m_parity);
    form->addRow(tr("停止位:"), m_stopBits);
    form->addRow(tr("站地址:"), m_addresses);
    form->addRow(QString(), m_scan);

    auto *buttons = new QDialogButtonBox(this);
    QPushButton *ok = buttons->addButton(tr("添加"), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("ok"));
    buttons->addButton(tr("取消"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &frmAddLine::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &frmAddLine::reject);
    connect(m_port, &QComboBox::editTextChanged, this, &frmAddLine::portEdited);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(m_status);
    layout->addWidget(buttons);
    // The ports were added before the signal was connected, so the first name has to be suggested
    // by hand.
    portEdited(m_port->currentText());
}

QString frmAddLine::status() const
{
    return m_status->text();
}

void frmAddLine::portEdited(const QString &port)
{
    // Both strings start empty, so the first port fills the name. A typed name differs from the
    // last suggestion and is then left alone; typing the suggestion again makes it follow once
    // more. A blank port empties both, and the next port fills them again.
    if (m_name->text() == m_suggestedName) {
        m_suggestedName = port.trimmed().isEmpty() ? QString() : lineNameOfPort(port);
        m_name->setText(m_suggestedName);
    }
}

void frmAddLine::accept()
{
    PlantLine line;
    line.name = m_name->text().trimmed();
    line.port = m_port->currentText().trimmed();
    line.framing.baud = m_baud->currentData().toInt();
    line.framing.parity = LineFraming::Parity(m_parity->currentData().toInt());
    line.framing.stopBits = m_stopBits->currentData().toInt();
    // Modbus gives single modules the addresses 1 to 247; 0 is the broadcast address. An empty
    // result counts as refused input, so a line without stations never reaches m_add.
    line.addresses = parseNumberRanges(m_addresses->text(), 1, 247);
    if (line.addresses.isEmpty()) {
        m_status->setText(tr("站地址应为 1 到 247 的数字或范围，例如 1-32 或 1,2,5-7: \"%1\"").arg(m_addresses->text()));
        return;
    }
    QString why;
    // The callback is tested before the call because calling an empty std::function throws. On
    // refusal the fields stay as typed for another try.
    if (!m_add || !m_add(line, m_scan->isChecked(), &why)) {
        m_status->setText(why);
        return;
    }
    // By now the callback has added the line. Calling this class's accept here instead would
    // submit it again.
    QDialog::accept();
}
