/*
 * Closes as accepted only after a connection to the typed gateway address has succeeded.
 * testConnection checks the fields through readFields, locks them and starts m_probe, whose
 * finished signal brings the outcome to showResult. accept takes the same path but first sets
 * m_acceptWhenDone, which tells showResult that success should also close the dialog. The caller
 * then reads the number and address that were checked.
 */
#include "gateway_dialog.h"

#include "port_texts.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

constexpr int kFirstNumber = 1;
constexpr int kLastNumber = 100;
// Serial adapters get the low numbers: a gateway is offered the first free one from here.
constexpr int kSuggestedFrom = 20;

// With 20 and 21 taken this gives 22; with 20 to 100 all taken it goes on from 1. When nothing is
// free it returns 100, so the spin box still gets a number in range.
int firstFree(const QList<int> &taken)
{
    for (int n = kSuggestedFrom; n <= kLastNumber; ++n) {
        if (!taken.contains(n))
            return n;
    }
    for (int n = kFirstNumber; n < kSuggestedFrom; ++n) {
        if (!taken.contains(n))
            return n;
    }
    return kLastNumber;
}

} // namespace

int frmAddGateway::suggestedNumber(const QList<int> &taken)
{
    const int number = firstFree(taken);
    // Only the fallback of firstFree can be in taken, so this lookup tells a full list from a free
    // number.
    return taken.contains(number) ? 0 : number;
}

frmAddGateway::frmAddGateway(const QList<int> &taken, QWidget *parent)
    : QDialog(parent)
    , m_taken(taken)
    , m_number(new QSpinBox(this))
    , m_addressEdit(new QLineEdit(this))
    , m_status(new QLabel(this))
{
    setWindowTitle(tr("添加网络端口"));
    // The range comes before the value: a spin box starts with a maximum of 99 and would clamp
    // 100.
    m_number->setRange(kFirstNumber, kLastNumber);
    m_number->setPrefix(QStringLiteral("COM"));
    m_number->setValue(firstFree(taken));
    m_addressEdit->setObjectName(QStringLiteral("address"));
    m_addressEdit->setPlaceholderText(QStringLiteral("tcp://192.168.1.50:4001"));
    m_addressEdit->setMinimumWidth(320);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setWordWrap(true);

    auto *hint = new QLabel(tr("tcp://主机:端口  串口服务器的透明传输 (RTU over TCP)\n"
                               "modbus-tcp://主机[:端口]  Modbus TCP 网关，端口默认 502"),
                            this);
    auto *form = new QFormLayout;
    form->addRow(tr("端口号:"), m_number);
    form->addRow(tr("网关地址:"), m_addressEdit);
    form->addRow(QString(), hint);

    auto *buttons = new QDialogButtonBox(this);
    m_test = buttons->addButton(tr("测试连接"), QDialogButtonBox::ActionRole);
    m_ok = buttons->addButton(tr("确定"), QDialogButtonBox::AcceptRole);
    buttons->addButton(tr("取消"), QDialogButtonBox::RejectRole);
    m_test->setObjectName(QStringLiteral("test"));
    m_ok->setObjectName(QStringLiteral("ok"));
    connect(m_test, &QPushButton::clicked, this, &frmAddGateway::testConnection);
    connect(buttons, &QDialogButtonBox::accepted, this, &frmAddGateway::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &frmAddGateway::reject);
    connect(&m_probe, &GatewayProbe::finished, this, &frmAddGateway::showResult);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(m_status);
    layout->addWidget(buttons);
}

int frmAddGateway::portNumber() const
{
    return m_number->value();
}

QString frmAddGateway::status() const
{
    return m_status->text();
}

bool frmAddGateway::readFields()
{
    if (m_taken.contains(portNumber())) {
        m_status->setText(tr("COM%1 已在端口列表中，请换一个端口号。").arg(portNumber()));
        return false;
    }
    const std::optional<GatewayAddress> address = GatewayAddress::parse(m_addressEdit->text());
    if (!address) {
        m_status->setText(tr("地址格式错误: \"%1\"\n应为 tcp://主机:端口 或 modbus-tcp://主机[:端口]，"
                             "IPv6 地址写在方括号中，如 modbus-tcp://[fe80::1]:502。")
                              .arg(m_addressEdit->text().trimmed()));
        return false;
    }
    m_address = *address;
    return true;
}

void frmAddGateway::testConnection()
{
    // The probe is asked first, so readFields cannot replace m_address while a test of it is still
    // out.
    if (m_probe.running() || !readFields())
        return;
    m_status->setText(tr("正在连接 %1 …").arg(m_address.text()));
    setBusy(true);
    m_probe.start(m_address);
}

void frmAddGateway::accept()
{
    // Written only once the gateway answered the connection.
    m_acceptWhenDone = true;
    testConnection();
    // No probe runs when the fields were refused; a flag left set would let a later plain test
    // close the dialog.
    if (!m_probe.running())
        m_acceptWhenDone = false;
}

void frmAddGateway::showResult(int result, int elapsedMs)
{
    setBusy(false);
    const bool accepting = m_acceptWhenDone;
    m_acceptWhenDone = false;
    if (result != SioOk) {
        // The entry's first line names a port that would not open; a gateway's tells the connection failed.
        const QString entry = openFailureEntry({m_address.text()}, result, QString());
        // The text is cut at the line break and keeps it, so the rest of the entry starts below
        // the new heading. An entry of one line adds nothing.
        const qsizetype firstLineEnd = entry.indexOf(QLatin1Char('\n'));
        m_status->setText(tr("连接失败: %1").arg(m_address.text())
                          + (firstLineEnd < 0 ? QString() : entry.mid(firstLineEnd)));
        return;
    }
    // Only the connection was tried: no request went to a module.
    m_status->setText(tr("已连接到网关: %1 (%2 ms)。仅测试了网络连接，未向模块发送请求。")
                          .arg(m_address.text())
                          .arg(elapsedMs));
    // The base class is named because this dialog's own accept would start another test.
    if (accepting)
        QDialog::accept();
}

// The number is locked too, since portNumber reads the spin box live: a change during the test
// would escape the check against m_taken.
void frmAddGateway::setBusy(bool busy)
{
    m_test->setEnabled(!busy);
    m_ok->setEnabled(!busy);
    m_number->setEnabled(!busy);
    m_addressEdit->setEnabled(!busy);
}
