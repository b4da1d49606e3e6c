/*
 * Drives the console window and its doctor window with clicks against a virtual module on a real
 * serial backend. The console is pointed at the module's slave path as COM5, cmdDoctor opens the
 * doctor, and the tests wait until its report is there before they read the finding or click
 * further. Taking the settings closes the doctor and leaves the port open, after which a read
 * through the console shows that they work. The module runs in the same event loop, so waiting has
 * to go through the QTRY macros.
 */
#include "console_rig.h"
#include "doctor_causes.h"
#include "doctor_window.h"

#include <QLabel>
#include <QLineEdit>
#include <QtTest>

namespace {

// The console on the Qt SerialPort backend, its doctor's worker thread with
// a backend of its own over the same port table.
struct Console : ConsoleRig {
    explicit Console(const QString &device)
        : ConsoleRig({{5, device}})
    {
        // The backend gets a copy of the port table, made when the factory is called, so its
        // lookups in the worker thread do not touch the ports member. A later change to ports does
        // not reach that backend.
        window->setWorkerLineFactory([this] {
            const PortTable table = ports;
            return WorkerLine{std::make_unique<QtSioBackend>([table] { return table; }), systemTickCount,
                              kE2eTurnaroundMs, e2eScanAddresses()};
        });
        // The table has one port, so index 0 is COM5. It has to be chosen here because the list
        // starts with no selection.
        control<QComboBox>("ComboPort")->setCurrentIndex(0);
    }

    frmDoctor *doctor() const { return window->doctorWindow(); }
    // Needs an open doctor window: doctor() is null once the window has closed. Only examined()
    // checks for that.
    QString finding() const { return doctor()->findChild<QLabel *>(QStringLiteral("lblFinding"))->text(); }
    bool examined() const { return doctor() && doctor()->report().has_value(); }
    void clickInDoctor(const char *name)
    {
        QTest::mouseClick(doctor()->findChild<QPushButton *>(QString::fromLatin1(name)), Qt::LeftButton);
    }
    QString text(const char *name) { return control<QLineEdit>(name)->text(); }
};

} // namespace

class TestDoctorWindowEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void namesTheCause_data() { causesTable(); }
    void namesTheCause();
    void findsOpensAndReads();
    void rescueAfterPowerCycle();
};

void TestDoctorWindowEndToEnd::namesTheCause()
{
    QFETCH(QStringList, sim);
    QFETCH(int, address);
    QFETCH(QString, chinese);
    SimFromOptions module(sim);
    QString error;
    QVERIFY2(module.server.start(&error), qPrintable(error));
    Console console(module.server.slavePath());
    // Slaveaddr plays the part that --address has for kv37ctl: the address the user believes in,
    // which can differ from the module's.
    console.control<QLineEdit>("Slaveaddr")->setText(QString::number(address));
    console.click("cmdDoctor");
    // The window has to exist as soon as the click returns; its report comes later, from the
    // worker thread.
    QVERIFY(console.doctor());
    QTRY_VERIFY_WITH_TIMEOUT(console.examined(), kDoctorDeadlineMs);
    QVERIFY2(console.finding().contains(chinese), qPrintable(console.finding()));
}

// A module set to 4800 bit/s, even parity, 2 stop bits and address 17 is
// found, the port opened so, and read.
void TestDoctorWindowEndToEnd::findsOpensAndReads()
{
    SimFromOptions module({"--baud", "4800", "--parity", "even", "--stop-bits", "2", "--address", "17"});
    QString error;
    QVERIFY2(module.server.start(&error), qPrintable(error));
    Console console(module.server.slavePath());
    // The port is already open, at 9600 without parity, when the doctor is started. The
    // examination has to cope with that, and the finding names these as the current settings.
    QVERIFY(console.open(5));
    console.click("cmdDoctor");
    QTRY_VERIFY_WITH_TIMEOUT(console.examined(), kDoctorDeadlineMs);
    QVERIFY2(console.finding().startsWith(QStringLiteral("模块 (站地址 17) 波特率为 4800，校验方式 偶校验，停止位 2；当前为 9600, 无校验, 1")),
             qPrintable(console.finding()));
    console.clickInDoctor("cmdTakeSettings");
    // The window going away is the sign that the settings were taken; the port must be open by
    // then.
    QTRY_VERIFY(!console.doctor());
    QVERIFY(console.window->comm().PortOpen());
    // Counted before the click, so that entries already in the log are not mistaken for the reply.
    const int before = int(console.log().count(QStringLiteral("接收: ")));
    console.click("Command12");
    QTRY_VERIFY_WITH_TIMEOUT(console.log().count(QStringLiteral("接收: ")) > before, 10000);
    QCOMPARE(console.text("CH1"), QStringLiteral("25.3"));
    QCOMPARE(console.text("CH2"), QStringLiteral("31.7"));
    QVERIFY(console.messages.isEmpty());
}

// The module's own way back: the rescue runs, the module's power is cycled,
// and it answers at 9600 8N1, address 1, where the console then reads it.
void TestDoctorWindowEndToEnd::rescueAfterPowerCycle()
{
    SimFromOptions module({"--baud", "4800", "--parity", "even", "--stop-bits", "2", "--address", "17"});
    QString error;
    QVERIFY2(module.server.start(&error), qPrintable(error));
    Console console(module.server.slavePath());
    console.click("cmdDoctor");
    QTRY_VERIFY_WITH_TIMEOUT(console.examined(), kDoctorDeadlineMs);
    int writes = 0;
    // Connected after the examination has ended, so bytes ignored while the doctor was trying
    // settings do not count towards the two awaited below.
    connect(&module.server, &SimServer::bytesIgnored, this, [&writes] { ++writes; });
    console.clickInDoctor("cmdRescue");
    // Switched off and on once the rescue is sending.
    QTRY_VERIFY_WITH_TIMEOUT(writes >= 2, 10000);
    // Called from the test itself, not from the signal handler, once the wait has seen two
    // signals.
    module.server.powerCycle();
    QTRY_VERIFY_WITH_TIMEOUT(console.doctor()->rescueReport().has_value(), kDoctorDeadlineMs);
    QCOMPARE(console.finding(), QStringLiteral("通讯参数已恢复，现为 1, 9600, NONE, 1.0 (站地址，波特率，校验，停止位)。可按 9600 打开串口。"));
    // The module's own state is compared too, since the finding is just the window's account of
    // it.
    QCOMPARE(module.server.module().framing(), (SimFraming{9600, SimFraming::Parity::None, 1}));
    QCOMPARE(module.server.module().address(), quint8(1));
    QVERIFY(!module.server.module().debugMode());
    // This test has not opened the port before, so here the button has to open it, not merely
    // change its settings.
    console.clickInDoctor("cmdTakeSettings");
    QTRY_VERIFY(!console.doctor());
    QVERIFY(console.window->comm().PortOpen());
    console.click("Command8");
    QTRY_COMPARE_WITH_TIMEOUT(console.text("CH1"), QStringLiteral("25.3"), 10000);
}

// The windows are widgets and need a full GUI application.
QTEST_MAIN(TestDoctorWindowEndToEnd)
#include "tst_doctor_window_e2e.moc"
