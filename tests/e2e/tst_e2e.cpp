/*
 * Works the console window against virtual modules over pseudo-terminals, from the click on a
 * button through the bytes on the line to the text in the fields. The usual path is to start a
 * server, set its registers, build a Console whose port table names the slave path, open the port,
 * click a command and wait for a new reply entry in the log. The log doubles as the sign that an
 * answer was processed, and the module's registers show what was really written. Other tests take
 * the device away, search for it at an unknown baud rate, or deny access to it.
 */
#include "console_rig.h"
#include "fake_sio.h"
#include "kv37sim.h"

#include <QFile>
#include <QLineEdit>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Real time waits for a condition only; these are deadlines, not expectations.
constexpr int kReplyDeadlineMs = 10000;
// A search waits out a timeout for each port and baud rate without an answer, so it gets far
// longer than a single reply.
constexpr int kSearchDeadlineMs = 90000;

// Takes a frame as hex text without its CRC and returns it with the CRC added, in the form the log
// shows.
QString hexWithCrc(const char *text)
{
    return GetHEXString(frameWithCrc(QString::fromLatin1(text)));
}

// The console over a port table that names only the module's pseudo-terminal.
struct Console : ConsoleRig {
    using ConsoleRig::ConsoleRig;

    // Each processed reply leaves one such heading in the log. The count falls when the log is
    // cleared, so compare it only across a span without clearing.
    int replies() { return int(log().count(QStringLiteral("接收: "))); }
    QString text(const char *name) { return control<QLineEdit>(name)->text(); }
    // Clicks a command button and waits until its reply was processed.
    bool answered(const char *button)
    {
        // The count has to be taken before the click. qWaitFor runs the event loop, in which the
        // module answers, and gives false at the deadline. True means that something was received,
        // not that it was a valid value: an echoed request counts too.
        const int before = replies();
        click(button);
        return QTest::qWaitFor([&] { return replies() > before; }, kReplyDeadlineMs);
    }
};

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void readsChannelOne();
    void echoingLine_data();
    void echoingLine();
    void deviceCommands();
    void deviceVanishes();
    void searchFindsModule();
    void portWithoutPermission();
};

void TestEndToEnd::readsChannelOne()
{
    SimServer sim(9600);
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    // Drift is switched off so that the value stays at what the next line sets: 253 tenths, shown
    // as 25.3 and sent as 00 FD.
    sim.module().setDrift(false);
    sim.module().setRegister(0x0028, 253);
    Console console({{5, sim.slavePath()}});
    QCOMPARE(console.control<QComboBox>("ComboPort")->itemText(0), QStringLiteral("COM5"));
    QVERIFY(console.open(5));
    QVERIFY(!console.control("cmdOpenPort")->isEnabled());
    QVERIFY(console.control("cmdClosePort")->isEnabled());

    console.click("Command8");
    // Checked before the test waits for the reply, so the log holds just the request: address 0,
    // function 3, one register from 0x0028, then the CRC.
    QCOMPARE(console.window->engine().PendingRequest, 2);
    QCOMPARE(console.log(), QStringLiteral("发送: \n00 03 00 28 00 01 05 D3\n"));

    // The module answers a request to address 0 with its own address.
    const QString expected = QStringLiteral("发送: \n00 03 00 28 00 01 05 D3\n接收: \n")
        + hexWithCrc("01 03 02 00 FD") + QStringLiteral("\n");
    // The whole log is compared, so a repeated request or a stray entry would fail the test as
    // well.
    QTRY_COMPARE_WITH_TIMEOUT(console.log(), expected, kReplyDeadlineMs);
    QCOMPARE(console.text("CH1"), QStringLiteral("25.3"));
    QVERIFY(console.messages.isEmpty());
}

void TestEndToEnd::echoingLine_data()
{
    QTest::addColumn<SimServer::Fault>("fault");
    QTest::addColumn<QString>("ch1");
    // A single space is what the field holds while no value has been read; the echo must not be
    // taken for one.
    QTest::newRow("the request comes back instead of a reply") << SimServer::Fault::Echo << " ";
    QTest::newRow("the request comes back, then the reply") << SimServer::Fault::LocalEcho << "25.3";
}

void TestEndToEnd::echoingLine()
{
    QFETCH(SimServer::Fault, fault);
    QFETCH(QString, ch1);
    SimServer sim(9600);
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    sim.module().setDrift(false);
    sim.setFault(fault);
    Console console({{5, sim.slavePath()}});
    QVERIFY(console.open(5));
    // True in both rows, as a bare echo is logged as received too. CH1 is compared right after the
    // first new entry, so in the second row that entry must already cover the reply behind the
    // echo. The 25.3 is the module's initial value.
    QVERIFY(console.answered("Command8"));
    QCOMPARE(console.text("CH1"), ch1);
    QVERIFY(console.messages.isEmpty());
}

void TestEndToEnd::deviceCommands()
{
    SimServer sim(9600);
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    Kv37Module &module = sim.module();
    module.setDrift(false);
    module.setRegister(0x0028, 253);
    // Negative values travel as two's complement: -15 becomes 65521 in the register and has to be
    // shown as -1.5.
    module.setRegister(0x0029, quint16(-15));
    Console console({{5, sim.slavePath()}});
    QVERIFY(console.open(5));

    QVERIFY(console.answered("Command12"));
    QCOMPARE(console.text("CH1"), QStringLiteral("25.3"));
    QCOMPARE(console.text("CH2"), QStringLiteral("-1.5"));

    auto *sensorType = console.control<QComboBox>("sensor_type");
    sensorType->setCurrentIndex(10);  // RES
    QVERIFY(console.answered("Command26"));
    // What is written is the code of the sensor type, 0x1E, and not its list index, 10.
    QCOMPARE(module.registerValue(0x0007), quint16(0x1E));
    // A plain click instead of answered(), because the state before the reply matters: the command
    // clears the selection at once, so the RES seen afterwards must come from the module and not
    // from the earlier choice.
    console.click("Command27");
    QCOMPARE(sensorType->currentIndex(), -1);
    QTRY_COMPARE_WITH_TIMEOUT(sensorType->currentText(), QStringLiteral("RES"), kReplyDeadlineMs);
    QCOMPARE(sensorType->currentIndex(), 10);

    console.control<QLineEdit>("just1")->setText(QStringLiteral("1.5"));
    QVERIFY(console.answered("Command3"));
    // The field is in whole units and the register in tenths, so 1.5 is stored as 15.
    QCOMPARE(module.registerValue(0x01F4), quint16(15));
    module.setRegister(0x01F5, 99);  // the pair's other half must not leak into just1
    console.click("Command2");
    // Blanked by the click, again so that the old text cannot pass for the value read back.
    QCOMPARE(console.text("just1"), QStringLiteral(" "));
    QTRY_COMPARE_WITH_TIMEOUT(console.text("just1"), QStringLiteral("1.5"), kReplyDeadlineMs);

    console.control<QComboBox>("DACch")->setCurrentIndex(1);  // CH2
    auto *mode = console.control<QComboBox>("DAC_MODE");
    mode->setCurrentIndex(1);  // 4~20MA
    // Choosing a mode in the list writes nothing yet; the register changes with Command41. For CH2
    // that is 0x0245, next to 0x0244 for CH1.
    QCOMPARE(module.registerValue(0x0245), quint16(0));
    QVERIFY(console.answered("Command41"));
    QCOMPARE(module.registerValue(0x0245), quint16(1));
    QCOMPARE(module.registerValue(0x0244), quint16(1));  // CH1 as it was
    module.setRegister(0x0244, 0);  // so that a read of the wrong channel would show
    console.click("Command40");
    QCOMPARE(mode->currentIndex(), -1);
    QTRY_COMPARE_WITH_TIMEOUT(mode->currentIndex(), 1, kReplyDeadlineMs);
    QCOMPARE(mode->currentText(), QStringLiteral("4~20MA"));

    QVERIFY(console.messages.isEmpty());
}

void TestEndToEnd::deviceVanishes()
{
    // Both servers exist from the beginning, but the second is started only after the first has
    // gone, to stand for the device plugged in again.
    SimServer first(9600);
    SimServer second(9600);
    QString error;
    QVERIFY2(first.start(&error), qPrintable(error));
    Console console({{5, first.slavePath()}});
    QVERIFY(console.open(5));
    QVERIFY(console.answered("Command8"));

    first.closePty();
    // The CPU time is taken around a fixed wait of 2 s, before the wait for the port to close, so
    // that the span measured does not depend on how soon the loss is noticed. The limit of 0.5 s
    // is a quarter of one core.
    const double cpuBefore = cpuMs() / 1000.0;
    QTest::qWait(2000);
    const double cpuUsed = cpuMs() / 1000.0 - cpuBefore;
    QTRY_VERIFY_WITH_TIMEOUT(!console.window->comm().PortOpen(), kReplyDeadlineMs);
    QVERIFY(console.control("cmdOpenPort")->isEnabled());
    QVERIFY(console.control("ComboPort")->isEnabled());
    QVERIFY(!console.control("cmdClosePort")->isEnabled());
    // A sanity bound against a busy loop on the dead line, not a timing goal.
    QVERIFY2(cpuUsed < 0.5, qPrintable(QStringLiteral("%1 s of CPU in 2 s after the device vanished")
                                           .arg(cpuUsed)));

    // With the port closed, a command must give the message and leave the log as it was: nothing
    // is sent.
    const QString logged = console.log();
    console.click("Command8");
    QCOMPARE(console.messages, QStringList {QStringLiteral("串口未打开!")});
    QCOMPARE(console.log(), logged);

    // The device comes back on another pseudo-terminal under the same COM number.
    QVERIFY2(second.start(&error), qPrintable(error));
    second.module().setDrift(false);
    // 0x0123 is 291, shown as 29.1. It differs from the usual 25.3, so a value left from the first
    // module would not pass.
    second.module().setRegister(0x0028, 0x0123);
    console.ports = {{5, second.slavePath()}};
    // The backend reads the port table at most once a second.
    QTRY_VERIFY_WITH_TIMEOUT(console.open(5), kReplyDeadlineMs);
    QVERIFY(console.control("cmdClosePort")->isEnabled());
    QVERIFY(console.answered("Command8"));
    QCOMPARE(console.text("CH1"), QStringLiteral("29.1"));
    QCOMPARE(console.messages.size(), 1);
}

void TestEndToEnd::searchFindsModule()
{
    // 4800 makes the search pass the four lower rates, 300 to 2400, on the right port before it
    // gets an answer.
    SimServer sim(4800);
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    Console console({{5, sim.slavePath()}});
    QCOMPARE(console.control<QComboBox>("ComboPort")->currentIndex(), -1);

    console.click("Command1");
    // The button stays disabled while the search runs; its coming back is what tells the test that
    // the search has ended.
    QVERIFY(!console.control("Command1")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(console.control("Command1")->isEnabled(), kSearchDeadlineMs);

    const QString log = console.log();
    QCOMPARE(console.control<QComboBox>("ComboPort")->currentText(), QStringLiteral("COM5"));
    // COM1 to COM4 are not in the port table, yet each must be reported as timed out at 300.
    for (int port = 1; port <= 4; ++port)
        QVERIFY(log.contains(QStringLiteral("完成检测: COM-%1, 波特率 = 300, 通讯超时").arg(port)));
    for (int baud : {300, 600, 1200, 2400})
        QVERIFY(log.contains(QStringLiteral("完成检测: COM-5, 波特率 = %1, 通讯超时").arg(baud)));
    QVERIFY2(log.contains(QStringLiteral("完成检测: COM-5, 波特率 = 4800, 通讯正常")), qPrintable(log));
    // One success in the whole log: the module must not be reported a second time at another rate.
    QCOMPARE(log.count(QStringLiteral("通讯正常")), 1);
    // The count 0A announces ten data bytes, that is five registers.
    QVERIFY(log.contains(QStringLiteral("收到: \n    ") + hexWithCrc("01 03 0A 00 25 00 01 00 00 00 04 00 00")));
    QVERIFY(log.endsWith(QStringLiteral("检测完成!\n")));
    // The search selects the port it found but does not leave it open.
    QVERIFY(!console.window->comm().PortOpen());
    QVERIFY(console.messages.isEmpty());
}

void TestEndToEnd::portWithoutPermission()
{
    if (::geteuid() == 0)
        QSKIP("runs as root, whom file permissions do not stop; run it as another user to check this "
              "(e.g. runuser -u nobody -- tests/e2e/tst_e2e portWithoutPermission)");
    // Two modules, because access is refused at two moments: to the first before the list is made,
    // to the second after it is in the list.
    SimServer early(9600);
    SimServer late(9600);
    QString error;
    QVERIFY2(early.start(&error), qPrintable(error));
    QVERIFY2(late.start(&error), qPrintable(error));
    const QByteArray earlyPath = QFile::encodeName(early.slavePath());
    const QByteArray latePath = QFile::encodeName(late.slavePath());

    // Refused while the list is made: left out of it, and the monitor says why.
    QVERIFY(::chmod(earlyPath.constData(), 0) == 0);
    // The list is filled during construction, so the permission of COM5 has to be gone by now,
    // while COM6 must still be accessible to get in.
    Console console({{5, early.slavePath()}, {6, late.slavePath()}});
    auto *list = console.control<QComboBox>("ComboPort");
    QCOMPARE(list->count(), 1);
    QCOMPARE(list->itemText(0), QStringLiteral("COM6"));
    QVERIFY(console.log().startsWith(QStringLiteral("打开串口失败: COM5 (%1)\n").arg(early.slavePath())));
    QVERIFY(console.log().contains(QStringLiteral("dialout")));

    // Refused when clicked: one entry, no box, the port stays closed.
    QVERIFY(::chmod(latePath.constData(), 0) == 0);
    // Clears the log down to a single space, which is why the entry expected below begins with
    // one. Without it, the count of one failure would include COM5.
    console.click("Command23");
    QVERIFY(!console.open(6));
    const QString log = console.log();
    QVERIFY2(log.startsWith(QStringLiteral(" 打开串口失败: COM6 (%1)\n").arg(late.slavePath())), qPrintable(log));
    QCOMPARE(log.count(QStringLiteral("打开串口失败")), 1);
    QVERIFY(log.contains(QStringLiteral("sudo usermod -aG dialout $USER")));
    QVERIFY(console.messages.isEmpty());
    QVERIFY(console.control("cmdOpenPort")->isEnabled());

    // Once the permission is back, the same click opens it.
    QVERIFY(::chmod(latePath.constData(), 0600) == 0);
    // The same console is used without a restart, so the refusal must not have dropped COM6 from
    // the list or left the port half open. The read that follows shows that the line works.
    QVERIFY(console.open(6));
    QVERIFY(console.answered("Command8"));
}

QTEST_MAIN(TestEndToEnd)
#include "tst_e2e.moc"
