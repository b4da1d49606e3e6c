#include "fake_console_rig.h"
#include "gateway_dialog.h"
#include "gateway_peer.h"
#include "port_texts.h"
#include "system_sio.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest>

namespace {

// Deadlines for real time, not expectations.
constexpr int kDeadlineMs = 30000;

SioNotice notice(SioNotice::Kind kind, int reason = 0, int got = 0, int wanted = 0)
{
    SioNotice n;
    n.kind = kind;
    n.port = 1;
    n.reason = reason;
    n.got = got;
    n.wanted = wanted;
    n.bytes = QByteArray::fromHex("0009000000050103020F");
    return n;
}

// The window over the programs' own backend, its port table read from its
// settings as the program reads it, without the system's serial devices.
struct GatewayConsole {
    QTemporaryDir dir;
    QSettings settings{dir.filePath(QStringLiteral("kv37console.conf")), QSettings::IniFormat};
    std::unique_ptr<SystemSio> sio;
    QStringList messages;
    std::unique_ptr<frmMain> window;

    explicit GatewayConsole(const QMap<QString, QString> &ports)
    {
        for (auto it = ports.cbegin(); it != ports.cend(); ++it)
            settings.setValue(it.key(), it.value());
        sio = makeSystemSio([this] {
            settings.sync();
            return buildPortTable(settings, {});
        });
        window = std::make_unique<frmMain>(*sio, systemTickCount, settings,
                                           [this](const QString &text, const QString &, MessageIcon) { messages << text; });
    }
    QComboBox *list() const { return window->control<QComboBox>(QStringLiteral("ComboPort")); }
    QString log() const { return window->control<QPlainTextEdit>(QStringLiteral("txtMonitor"))->toPlainText(); }
};

} // namespace

class TestGatewayWindow : public QObject
{
    Q_OBJECT

private slots:
    void listedWithoutConnecting();
    void malformedMappingSaysWhy();
    void noticesInTheMonitor_data();
    void noticesInTheMonitor();
    void lostConnectionIsAnUnpluggedDevice_data();
    void lostConnectionIsAnUnpluggedDevice();
    void searchSaysNetworkPort();
    void dialogWritesAMappingAfterATest();
};

void TestGatewayWindow::listedWithoutConnecting()
{
    GatewayPeer peer;
    GatewayConsole console({{"Ports/COM20", peer.address("tcp")}, {"Ports/COM7", "modbus-tcp://[fe80::1]"}});
    QCOMPARE(console.list()->count(), 2);
    QCOMPARE(console.list()->itemText(0), QStringLiteral("COM7"));
    QCOMPARE(console.list()->itemText(1), QStringLiteral("COM20"));
    QCOMPARE(console.list()->itemData(1, Qt::ToolTipRole).toString(),
             QStringLiteral("网关: %1\n协议: RTU over TCP").arg(peer.address("tcp")));
    QCOMPARE(console.list()->itemData(0, Qt::ToolTipRole).toString(),
             QStringLiteral("网关: modbus-tcp://[fe80::1]:502\n协议: Modbus TCP"));
    // Time for a stray connection to arrive, had the list made one.
    QTest::qWait(200);
    QVERIFY(peer.clients.isEmpty());
    QVERIFY(console.log().isEmpty());
}

void TestGatewayWindow::malformedMappingSaysWhy()
{
    GatewayConsole console({{"Ports/COM20", "tcp://192.168.1.50"}});
    QCOMPARE(console.list()->count(), 0);
    QVERIFY2(console.log().startsWith(QStringLiteral("打开串口失败: COM20 (tcp://192.168.1.50)\n    网络端口的地址格式错误。\n"
                                                     "    地址应为 tcp://主机:端口 或 modbus-tcp://主机[:端口]")),
             qPrintable(console.log()));
    QCOMPARE(console.messages, QStringList{QStringLiteral("未发现串口!")});
}

void TestGatewayWindow::noticesInTheMonitor_data()
{
    using K = SioNotice::Kind;
    QTest::addColumn<SioNotice>("notice");
    QTest::addColumn<QString>("entry");
    QTest::newRow("connection timed out") << notice(K::ConnectFailed, SioTimedOut)
                                          << "打开串口失败: COM1 (tcp://10.0.0.7:4001)\n    连接网关超时。\n";
    QTest::newRow("host not found") << notice(K::ConnectFailed, SioHostNotFound)
                                    << "打开串口失败: COM1 (tcp://10.0.0.7:4001)\n    找不到网关的主机名。\n";
    QTest::newRow("refused") << notice(K::ConnectFailed, SioConnRefused)
                             << "打开串口失败: COM1 (tcp://10.0.0.7:4001)\n    网关拒绝连接。\n";
    QTest::newRow("unreachable") << notice(K::ConnectFailed, SioUnreachable)
                                 << "打开串口失败: COM1 (tcp://10.0.0.7:4001)\n    网络不可达。\n";
    QTest::newRow("wrong transaction id") << notice(K::WrongTransaction, 0, 9, 4)
                                          << "网关应答已丢弃: 事务号 9 与请求的 4 不符\n    00 09 00 00 00 05 01 03 02 0F\n";
    QTest::newRow("wrong unit id") << notice(K::WrongUnit, 0, 1, 5) << "网关应答已丢弃: 单元号 1 与请求的 5 不符\n";
}

void TestGatewayWindow::noticesInTheMonitor()
{
    QFETCH(SioNotice, notice);
    QFETCH(QString, entry);
    FakeConsoleRig rig;
    rig.sio.infos[1].device = QStringLiteral("tcp://10.0.0.7:4001");
    QCOMPARE(rig.window->comm().OpenComm(1, 9600, 0, 0), qint32(cComm::Opened));
    rig.sio.notices << notice;
    rig.window->comm().oTimer_Timer();
    QVERIFY2(rig.log().startsWith(entry), qPrintable(rig.log()));
    // Nothing else was added: no reply entry, no field changed.
    QCOMPARE(rig.log().count(QStringLiteral("接收")), 0);
    QVERIFY(rig.messages.isEmpty());
}

void TestGatewayWindow::lostConnectionIsAnUnpluggedDevice_data()
{
    QTest::addColumn<int>("carried");
    QTest::addColumn<bool>("oneClientHint");
    // Closed before a byte came: perhaps a gateway that takes one client at a time.
    QTest::newRow("closed before any byte") << 0 << true;
    // Closed in the middle of an answer: a reset, no sign of a second client.
    QTest::newRow("closed mid-answer") << 4 << false;
}

void TestGatewayWindow::lostConnectionIsAnUnpluggedDevice()
{
    QFETCH(int, carried);
    QFETCH(bool, oneClientHint);
    FakeConsoleRig rig;
    rig.sio.infos[1].device = QStringLiteral("modbus-tcp://10.0.0.7:502");
    rig.window->control<QComboBox>(QStringLiteral("ComboPort"))->setCurrentIndex(0);
    rig.window->cmdOpenPort_Click();
    QVERIFY(rig.window->comm().PortOpen());
    SioNotice lost = notice(SioNotice::Kind::ConnectionLost, SioClosed);
    lost.got = carried;
    rig.sio.notices << lost;
    rig.sio.readResult = SioGone;
    rig.window->comm().oTimer_Timer();
    QVERIFY(!rig.window->comm().PortOpen());
    QVERIFY(rig.control("cmdOpenPort")->isEnabled());
    QVERIFY2(rig.log().startsWith(QStringLiteral("网络端口连接中断: COM1 (modbus-tcp://10.0.0.7:502)\n    网关关闭了连接。")),
             qPrintable(rig.log()));
    QCOMPARE(rig.log().contains(QStringLiteral("只接受一个连接")), oneClientHint);
    QTest::mouseClick(rig.control<QPushButton>("Command8"), Qt::LeftButton);
    QCOMPARE(rig.messages, QStringList{QStringLiteral("串口未打开!")});
}

void TestGatewayWindow::searchSaysNetworkPort()
{
    FakeConsoleRig rig;
    rig.sio.present = {1, 2};
    rig.sio.network = {2};
    QTest::mouseClick(rig.control<QPushButton>("Command1"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(rig.control("Command1")->isEnabled(), kDeadlineMs);
    const QString log = rig.log();
    // The serial port at every speed, the gateway once, where the speed would be: "网络端口".
    QVERIFY2(log.contains(QStringLiteral("完成检测: COM-1, 波特率 = 115200, 通讯超时\n开始检测: COM-2, 网络端口\n"
                                         "完成检测: COM-2, 网络端口, 通讯超时\n开始检测: COM-3, 波特率 = 300\n")),
             qPrintable(log));
    QCOMPARE(log.count(QStringLiteral("COM-2")), 2);
    // Nothing answered anywhere: the search ends pointing to the doctor.
    QVERIFY2(log.endsWith(QStringLiteral("检测完成!\n所有串口均通讯超时: 可用\"通讯诊断\" (F3) 查找模块不应答的原因。\n")),
             qPrintable(log.right(200)));
}

void TestGatewayWindow::dialogWritesAMappingAfterATest()
{
    GatewayPeer peer;
    GatewayConsole console({{"Ports/COM3", "tcp://192.168.1.50:4001"}, {"Ports/COM30", "tcp://192.168.1.51:4001"}});
    console.window->show();
    console.window->addGatewayPort();
    frmAddGateway *dialog = console.window->gatewayDialog();
    QVERIFY(dialog);
    auto *number = dialog->findChild<QSpinBox *>();
    auto *address = dialog->findChild<QLineEdit *>(QStringLiteral("address"));
    auto *ok = dialog->findChild<QPushButton *>(QStringLiteral("ok"));
    QCOMPARE(number->value(), 20);  // the first free number from COM20 on

    // A malformed address: said at once, nothing written.
    address->setText(QStringLiteral("tcp://192.168.1.60"));
    QTest::mouseClick(ok, Qt::LeftButton);
    QVERIFY2(dialog->status().startsWith(QStringLiteral("地址格式错误: \"tcp://192.168.1.60\"")), qPrintable(dialog->status()));
    // A number the list holds already.
    number->setValue(30);
    address->setText(peer.address("modbus-tcp"));
    QTest::mouseClick(ok, Qt::LeftButton);
    QCOMPARE(dialog->status(), QStringLiteral("COM30 已在端口列表中，请换一个端口号。"));

    // A gateway that refuses: the reason, the dialog stays, nothing written.
    number->setValue(21);
    address->setText(QStringLiteral("modbus-tcp://127.0.0.1:%1").arg(closedPort()));
    QTest::mouseClick(ok, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->status().contains(QStringLiteral("网关拒绝连接。")), kDeadlineMs);
    QVERIFY(dialog->isVisible());
    QVERIFY(!console.settings.contains(QStringLiteral("Ports/COM21")));

    // The test button says what was tried: the connection, no request.
    address->setText(peer.address("modbus-tcp"));
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("test")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->status().contains(QStringLiteral("仅测试了网络连接，未向模块发送请求")), kDeadlineMs);

    // One that answers the connection: written, listed in order and selected.
    QTest::mouseClick(ok, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!console.window->gatewayDialog() || !console.window->gatewayDialog()->isVisible(),
                             kDeadlineMs);
    QCOMPARE(peer.clients.size(), 2);  // the test's connection, then the one before writing
    QCOMPARE(console.settings.value(QStringLiteral("Ports/COM21")).toString(), peer.address("modbus-tcp"));
    QCOMPARE(console.list()->itemText(1), QStringLiteral("COM21"));
    QCOMPARE(console.list()->currentIndex(), 1);
    QCOMPARE(console.list()->itemData(1, Qt::ToolTipRole).toString(),
             QStringLiteral("网关: %1\n协议: Modbus TCP").arg(peer.address("modbus-tcp")));
    QVERIFY(console.log().contains(QStringLiteral("已添加网络端口: COM21 = %1").arg(peer.address("modbus-tcp"))));

    // And it opens at once as any port does; the stored position is the one the next start lists it at.
    console.window->cmdOpenPort_Click();
    QVERIFY2(console.window->comm().PortOpen(), qPrintable(console.log()));
    QCOMPARE(console.settings.value(QStringLiteral("Config/ComPort")).toString(), QStringLiteral("2"));
    QTRY_COMPARE_WITH_TIMEOUT(peer.clients.size(), 2, kDeadlineMs);
}

QTEST_MAIN(TestGatewayWindow)
#include "tst_gateway_window.moc"
