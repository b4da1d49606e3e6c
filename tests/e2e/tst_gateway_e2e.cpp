/*
 * Drives the real console window by its buttons and fields against a simulated gateway on a local
 * TCP socket. Console holds the settings, the port backend and the window; a test first starts its
 * gateway, since the address goes into the settings from which the port table is built. Results
 * are read back from the monitor text, the captured messages, the port state and the gateway's
 * registers and connection count. Replies arrive through the event loop, so tests wait on a
 * condition before they compare.
 */
#include "fake_sio.h"
#include "gateway_peer.h"
#include "kv37sim.h"
#include "main_window.h"
#include "monitor_window.h"
#include "system_sio.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

// Lets the enum travel through the test's data table; addColumn and QFETCH need the metatype,
// declared outside any namespace.
Q_DECLARE_METATYPE(SimTcpServer::Framing)

namespace {

// Real time waits for a condition only; these are deadlines, not expectations.
constexpr int kReplyDeadlineMs = 10000;
constexpr int kRunDeadlineMs = 60000;

// The console as the program builds it, over the programs' backend, a gateway mapped as COM20.
struct Console {
    // Member order matters: settings needs the directory's path when it is built, and on
    // destruction the window goes first, then the backend and settings it was given, the directory
    // last.
    QTemporaryDir dir;
    QSettings settings{dir.filePath(QStringLiteral("kv37console.conf")), QSettings::IniFormat};
    std::unique_ptr<SystemSio> sio;
    QStringList messages;
    std::unique_ptr<frmMain> window;

    // The number makes the settings key, 20 giving Ports/COM20. open() looks for COM20 alone, so a
    // console on another number cannot use it.
    explicit Console(const QString &gateway, int number = 20)
    {
        settings.setValue(QStringLiteral("Ports/COM%1").arg(number), gateway);
        // The table is built from the settings whenever the backend asks; the lambda holds this,
        // so a Console must stay where it was made.
        sio = makeSystemSio([this] { return buildPortTable(settings, {}); });
        // Messages are collected instead of shown: a modal box would stop the test until somebody
        // closed it.
        window = std::make_unique<frmMain>(*sio, systemTickCount, settings,
                                           [this](const QString &text, const QString &, MessageIcon) { messages << text; });
    }
    template<typename T = QWidget>
    T *control(const char *name) const { return window->control<T>(QString::fromLatin1(name)); }
    QString log() const { return control<QPlainTextEdit>("txtMonitor")->toPlainText(); }
    QString text(const char *name) const { return control<QLineEdit>(name)->text(); }
    void click(const char *name) { QTest::mouseClick(control<QPushButton>(name), Qt::LeftButton); }
    int replies() const { return int(log().count(QStringLiteral("接收: "))); }
    bool open()
    {
        control<QComboBox>("ComboPort")->setCurrentIndex(control<QComboBox>("ComboPort")->findText("COM20"));
        click("cmdOpenPort");
        // True says only that the click left the port open; a connection can still be refused
        // later, as unreachableGatewaySaysWhy() shows.
        return window->comm().PortOpen();
    }
    bool answered(const char *button)
    {
        // Counted before the click, so earlier replies in the log cannot satisfy the wait.
        const int before = replies();
        click(button);
        return QTest::qWaitFor([&] { return replies() > before; }, kReplyDeadlineMs);
    }
};

} // namespace

class TestGatewayEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void readsAndWrites_data();
    void readsAndWrites();
    void monitoringThroughAGateway();
    void unreachableGatewaySaysWhy();
    void searchFindsTheModuleBehindAGateway();
};

void TestGatewayEndToEnd::readsAndWrites_data()
{
    QTest::addColumn<SimTcpServer::Framing>("framing");
    QTest::newRow("RTU over TCP") << SimTcpServer::Framing::Rtu;
    QTest::newRow("Modbus TCP") << SimTcpServer::Framing::Mbap;
}

void TestGatewayEndToEnd::readsAndWrites()
{
    QFETCH(SimTcpServer::Framing, framing);
    SimTcpServer gateway(framing);
    QVERIFY(gateway.start());
    Kv37Module &module = gateway.module();
    module.setDrift(false);
    // Registers hold tenths: 253 shows as 25.3, and -15, stored as 0xFFF1, as -1.5. The same words
    // appear in the expected reply as 00 FD FF F1.
    module.setRegister(0x0028, 253);
    module.setRegister(0x0029, quint16(-15));
    Console console(gateway.address());
    QVERIFY(console.open());

    QVERIFY(console.answered("Command12"));
    QCOMPARE(console.text("CH1"), QStringLiteral("25.3"));
    QCOMPARE(console.text("CH2"), QStringLiteral("-1.5"));
    // The monitor shows the RTU frames, whichever way they travelled.
    QVERIFY2(console.log().startsWith(QStringLiteral("发送: \n00 03 00 28 00 02 45 D2\n接收: \n")
                                      + GetHEXString(frameWithCrc(QStringLiteral("01 03 04 00 FD FF F1")))),
             qPrintable(console.log()));

    console.control<QLineEdit>("just1")->setText(QStringLiteral("-2.5"));
    QVERIFY(console.answered("Command3"));
    // The text -2.5 is sent as -25 tenths, in two's complement in the 16-bit register.
    QCOMPARE(module.registerValue(0x01F4), quint16(-25));
    console.click("Command2");
    QTRY_COMPARE_WITH_TIMEOUT(console.text("just1"), QStringLiteral("-2.5"), kReplyDeadlineMs);
    QVERIFY(console.messages.isEmpty());

    // The gateway goes away: as an unplugged device.
    gateway.dropClient();
    QTRY_VERIFY_WITH_TIMEOUT(!console.window->comm().PortOpen(), kReplyDeadlineMs);
    QVERIFY(console.control("cmdOpenPort")->isEnabled());
    QVERIFY2(console.log().contains(QStringLiteral("网络端口连接中断: COM20 (%1)\n").arg(gateway.address())),
             qPrintable(console.log()));
    console.click("Command8");
    // The whole list is compared, so this also proves that the lost connection itself raised no
    // message.
    QCOMPARE(console.messages, QStringList{QStringLiteral("串口未打开!")});
    // And it opens again as it did.
    QVERIFY(console.open());
    QVERIFY(console.answered("Command8"));
    // One connection from the first open() and one from the reopening.
    QCOMPARE(gateway.clientsServed(), 2);
}

// The shortest honest run: readings at 1 s recorded through a gateway, then the gateway goes away.
void TestGatewayEndToEnd::monitoringThroughAGateway()
{
    SimTcpServer gateway(SimTcpServer::Framing::Mbap);
    QVERIFY(gateway.start());
    gateway.module().setDrift(false);
    Console console(gateway.address());
    QVERIFY(console.open());
    QTemporaryDir dir;
    const QString record = dir.filePath(QStringLiteral("record.csv"));
    console.window->cmdMonitor_Click();
    frmMonitor *monitor = console.window->monitorWindow();
    QString why;
    QVERIFY2(monitor->startUnattended(1, record, &why), qPrintable(why));
    QFile file(record);
    // The file is read afresh at each call, as the monitor goes on appending to it. The first line
    // is the heading, which the check below skips with mid(1).
    const auto rows = [&file] {
        file.open(QIODevice::ReadOnly);
        const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
        file.close();
        return lines;
    };
    const QString good = QStringLiteral(",25.3,31.7,,ok");
    const auto goodRows = [&] { return int(rows().filter(good).size()); };
    QTRY_VERIFY_WITH_TIMEOUT(goodRows() >= 5, kRunDeadlineMs);
    // A loaded machine may miss a reading; none may have another value.
    for (const QString &row : rows().mid(1))
        QVERIFY2(row.endsWith(good) || row.endsWith(QStringLiteral(",,,,no reply")) || row.endsWith(QStringLiteral(",,,,skipped")),
                 qPrintable(row));

    gateway.dropClient();
    // Looks through the labels by their text, so the test does not depend on the name of the one
    // that shows it.
    const auto saysStopped = [monitor] {
        for (QLabel *label : monitor->findChildren<QLabel *>()) {
            if (label->text().contains(QStringLiteral("串口已关闭，监测已停止")))
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(saysStopped(), kReplyDeadlineMs);
    QVERIFY(console.messages.isEmpty());
}

void TestGatewayEndToEnd::unreachableGatewaySaysWhy()
{
    const QString address = QStringLiteral("tcp://127.0.0.1:%1").arg(closedPort());
    Console console(address);
    // The click returns at once; the reason follows in the monitor box, the port closed again.
    QVERIFY(console.open());
    QTRY_VERIFY_WITH_TIMEOUT(!console.window->comm().PortOpen(), kReplyDeadlineMs);
    // startsWith also demands that nothing was logged before the failure.
    QVERIFY2(console.log().startsWith(QStringLiteral("打开串口失败: COM20 (%1)\n    网关拒绝连接。\n").arg(address)),
             qPrintable(console.log()));
    QVERIFY(console.control("cmdOpenPort")->isEnabled());
    console.click("Command8");
    QCOMPARE(console.messages, QStringList{QStringLiteral("串口未打开!")});
}

void TestGatewayEndToEnd::searchFindsTheModuleBehindAGateway()
{
    // Behind the gateway the module runs at 1200 bit/s: no speed of ours matters.
    SimTcpServer gateway(SimTcpServer::Framing::Rtu, 1200);
    QVERIFY(gateway.start());
    Console console(gateway.address(), 3);
    console.click("Command1");
    // The button being enabled again is taken as the end of the search.
    QTRY_VERIFY_WITH_TIMEOUT(console.control("Command1")->isEnabled(), kRunDeadlineMs);
    const QString log = console.log();
    QVERIFY2(log.contains(QStringLiteral("开始检测: COM-3, 网络端口\n收到: \n    ")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("完成检测: COM-3, 网络端口, 通讯正常\n检测完成!\n")), qPrintable(log));
    // One mention at the start and one at the end: the port was tried once, not once for each
    // speed.
    QCOMPARE(log.count(QStringLiteral("COM-3")), 2);
    QCOMPARE(console.control<QComboBox>("ComboPort")->currentText(), QStringLiteral("COM3"));
    QVERIFY(!console.window->comm().PortOpen());
    QCOMPARE(gateway.clientsServed(), 1);
}

// Widgets need a QApplication, which this main provides.
QTEST_MAIN(TestGatewayEndToEnd)
#include "tst_gateway_e2e.moc"
