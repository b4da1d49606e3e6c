/*
 * Drives the diagnosis window through the real main window, by mouse and key, over simulated
 * modules. A Rig holds two separate fakes: the port the main window opens, whose recorded calls
 * show the settings used, and the line the worker thread examines. A test sets up the line, clicks
 * cmdDoctor, waits for the report and reads the finding, then closes the window or takes the
 * settings and checks how the port was reopened. The line must be described before the click,
 * because it is built when the window asks for one.
 */
#include "doctor_window.h"
#include "fake_line.h"
#include "free_place.h"
#include "main_window.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Real time here is only the worker thread's: the doctor itself runs on the
// fake line's clock. Deadlines, not expectations.
constexpr int kDeadlineMs = 30000;

using Parity = SimFraming::Parity;

// The main window over the scripted fake (COM1), and a fake line of modules
// for the doctor's worker thread, made fresh for each doctor window.
struct Rig {
    // Declared before settings, whose initializer uses its path. Each Rig has its own directory,
    // so no settings carry over from one test to the next.
    QTemporaryDir dir;
    QSettings settings{dir.filePath(QStringLiteral("kv37console.conf")), QSettings::IniFormat};
    FakeSio sio;
    FakeClock clock;
    QStringList messages;
    // Works on sio, settings and messages by reference. Being declared after them, it is destroyed
    // before them.
    std::unique_ptr<frmMain> window;
    // How each new line is made, and the last one made.
    std::function<void(FakeLine &)> setUp;
    // The factory reads addresses, framing and setUp each time it runs, so a change made after the
    // line exists has no effect on it.
    QVector<quint8> addresses{17};
    SimFraming framing{4800, Parity::Even, 2};
    // Not owned: the WorkerLine handed to the window owns the object. Each run of the factory
    // points this to the newer line.
    FakeLine *line = nullptr;

    Rig()
    {
        // COM1 is the only port, so position 0 of ComboPort is COM1 in all tests.
        sio.present = {1};
        // Messages go into a list that the tests can compare, so no message box waits for a click.
        window = std::make_unique<frmMain>(sio, clock.source(), settings,
                                           [this](const QString &text, const QString &, MessageIcon) {
                                               messages << text;
                                           });
        window->setWorkerLineFactory([this] {
            auto fake = std::make_unique<FakeLine>(addresses, framing);
            if (setUp)
                setUp(*fake);
            line = fake.get();
            // Has to be taken before the move below, after which fake is null.
            const TickSource tick = fake->tick();
            return WorkerLine{std::move(fake), tick};
        });
        window->show();
    }

    template<typename T = QWidget>
    T *control(const char *name) const { return window->control<T>(QString::fromLatin1(name)); }
    void click(const char *name) { QTest::mouseClick(control<QPushButton>(name), Qt::LeftButton); }
    void openCom1()
    {
        control<QComboBox>("ComboPort")->setCurrentIndex(0);
        click("cmdOpenPort");
    }
    frmDoctor *doctor() const { return window->doctorWindow(); }
    // Use it only while the doctor window exists, since doctor() is not checked here. After the
    // window has closed, doctor() is null.
    template<typename T = QWidget>
    T *inDoctor(const char *name) const { return doctor()->findChild<T *>(QString::fromLatin1(name)); }
    QString finding() const { return inDoctor<QLabel>("lblFinding")->text(); }
    bool examined() const { return doctor() && doctor()->report().has_value(); }
    QString log() const { return control<QPlainTextEdit>("txtMonitor")->toPlainText(); }
};

} // namespace

// Each test builds its own Rig, so the tests do not depend on their order.
class TestDoctorWindow : public QObject
{
    Q_OBJECT

private slots:
    void buttonInAFreePlace();
    void findsOpensAtTheSettingsFound();
    void closingReopensTheLineAsItWas_data();
    void closingReopensTheLineAsItWas();
    void findingInWords_data();
    void findingInWords();
    void rescueThenOpenAt9600();
    void rescueCancelled();
    void noPortSelected();
};

// Beside the controls of the window, where none of them is, reached by Tab
// after "连续监测", and by F3 from anywhere in the window.
void TestDoctorWindow::buttonInAFreePlace()
{
    Rig rig;
    auto *button = rig.control<QPushButton>("cmdDoctor");
    QCOMPARE(button->text(), QStringLiteral("通讯诊断"));
    // An empty text means that the place is free; otherwise the text says what is wrong and
    // becomes the failure message.
    const QString fault = freePlaceFault(rig.window.get(), button, rig.control("cmdMonitor"));
    QVERIFY2(fault.isEmpty(), qPrintable(fault));

    rig.openCom1();
    // The key goes to a field and not to the button, which shows that F3 works wherever the focus
    // is.
    QTest::keyClick(rig.control("CH1"), Qt::Key_F3);
    QVERIFY(rig.doctor());
    QTRY_VERIFY_WITH_TIMEOUT(rig.examined(), kDeadlineMs);
}

// EVEN parity, 2 stop bits, address 17, 4800 bit/s: found, and the console
// opens the port so, with the address it must name.
void TestDoctorWindow::findsOpensAtTheSettingsFound()
{
    Rig rig;
    // Differs from the module's address 17, so the finding has to name both and taking the
    // settings has to replace this one.
    rig.control<QLineEdit>("Slaveaddr")->setText(QStringLiteral("5"));
    rig.openCom1();
    QCOMPARE(rig.sio.callsNamed("sio_ioctl").last(), QStringLiteral("sio_ioctl(1,12,3)"));
    rig.click("cmdDoctor");
    // The click has returned and the window is still open, so it does not block its caller. That
    // lets the test go on and drive it.
    QVERIFY(rig.doctor());
    // The doctor has the line to itself.
    QVERIFY(!rig.window->comm().PortOpen());
    QCOMPARE(rig.doctor()->windowModality(), Qt::WindowModal);
    // QTRY keeps the event loop running while it waits, which results from the worker thread need
    // in order to reach the window.
    QTRY_VERIFY_WITH_TIMEOUT(rig.examined(), kDeadlineMs);
    QCOMPARE(rig.finding(),
             QStringLiteral("模块波特率为 4800，校验方式 偶校验，停止位 2，站地址 17；当前为 9600, 无校验, 1, 5。可按此设置打开串口。"));
    const QString evidence = rig.inDoctor<QPlainTextEdit>("txtEvidence")->toPlainText();
    QVERIFY2(evidence.contains(QStringLiteral("4800 8E2 模块应答")), qPrintable(evidence));
    QVERIFY(evidence.contains(QStringLiteral("9600 8N1 无应答")));
    // Each step was shown as it ran.
    const QString steps = rig.inDoctor<QPlainTextEdit>("txtSteps")->toPlainText();
    QVERIFY(steps.startsWith(QStringLiteral("监听线路")));
    // One trial got the answer, and each of the others leaves one line of this kind.
    QCOMPARE(steps.count(QStringLiteral(": 无应答")), rig.doctor()->report()->trials.size() - 1);
    auto *bar = rig.inDoctor<QProgressBar>("barDoctor");
    QCOMPARE(bar->value(), bar->maximum());

    // From here on only the calls made by reopening the port are recorded.
    rig.sio.clearCalls();
    QVERIFY(rig.inDoctor("cmdTakeSettings")->isEnabled());
    QTest::mouseClick(rig.inDoctor<QPushButton>("cmdTakeSettings"), Qt::LeftButton);
    // The window may go away a little after the click, so wait for that before looking at the
    // port.
    QTRY_VERIFY(!rig.doctor());
    QVERIFY(rig.window->comm().PortOpen());
    QCOMPARE(rig.sio.callsNamed("sio_ioctl"), QStringList{"sio_ioctl(1,10,31)"});  // 4800, 8 bits, even, 2 stop bits
    QCOMPARE(rig.control<QLineEdit>("Slaveaddr")->text(), QStringLiteral("17"));
    QVERIFY(rig.log().contains(QStringLiteral("通讯参数: COM1, 4800, EVEN, 2.0, 站地址 17")));
    // "打开" keeps the settings taken.
    rig.click("cmdClosePort");
    rig.sio.clearCalls();
    rig.click("cmdOpenPort");
    QCOMPARE(rig.sio.callsNamed("sio_ioctl"), QStringList{"sio_ioctl(1,10,31)"});
    // A read goes out to the address found.
    rig.click("Command12");
    // The first six bytes leave out the CRC. 11 is 17 in hex, the address taken over, and the rest
    // asks for two registers from 0028.
    QCOMPARE(GetHEXString(rig.sio.written.last().left(6)), QStringLiteral("11 03 00 28 00 02"));
}

void TestDoctorWindow::closingReopensTheLineAsItWas_data()
{
    QTest::addColumn<bool>("wasOpen");
    QTest::newRow("open before") << true;
    QTest::newRow("closed before") << false;
}

// Closed without taking settings: the port as it was, and "打开" still at 9600 8N1.
void TestDoctorWindow::closingReopensTheLineAsItWas()
{
    QFETCH(bool, wasOpen);
    Rig rig;
    if (wasOpen)
        rig.openCom1();
    else
        rig.control<QComboBox>("ComboPort")->setCurrentIndex(0);
    // Drops the calls of the first opening, so that what is counted below comes from closing the
    // doctor window.
    rig.sio.clearCalls();
    rig.click("cmdDoctor");
    QTRY_VERIFY_WITH_TIMEOUT(rig.examined(), kDeadlineMs);
    // Settings were found, 4800 8E2 at address 17. The checks below show that finding them changes
    // nothing unless they are taken.
    QVERIFY(rig.doctor()->report()->found);
    QTest::mouseClick(rig.inDoctor<QPushButton>("cmdCloseDoctor"), Qt::LeftButton);
    QTRY_VERIFY(!rig.doctor());
    QCOMPARE(rig.window->comm().PortOpen(), wasOpen);
    // An open port is set up again exactly once, at 9600 8N1; one that was closed is not touched.
    QCOMPARE(rig.sio.callsNamed("sio_ioctl"), wasOpen ? QStringList{"sio_ioctl(1,12,3)"} : QStringList());
    // The button for opening is enabled exactly when the port is closed.
    QVERIFY(rig.control("cmdOpenPort")->isEnabled() != wasOpen);
    QCOMPARE(rig.window->lineFraming(), LineFraming{});
    // Matters for the row that was open: both rows then start the next opening from a closed port.
    rig.click("cmdClosePort");
    rig.sio.clearCalls();
    rig.click("cmdOpenPort");
    QCOMPARE(rig.sio.callsNamed("sio_ioctl"), QStringList{"sio_ioctl(1,12,3)"});
    QCOMPARE(rig.control<QLineEdit>("Slaveaddr")->text(), QStringLiteral("0"));
}

void TestDoctorWindow::findingInWords_data()
{
    QTest::addColumn<QVector<quint8>>("addresses");
    QTest::addColumn<SimFraming>("framing");
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("words");
    QTest::addColumn<bool>("canOpen");

    // findingInWords compares these as the plain numbers 1 to 6. A new fault belongs at the end,
    // or the later numbers shift and rows test the wrong fault.
    enum { None, Echo, Chatter, Noise, Swapped, Slow, TwoSpeeds };
    // The default framing is 9600, no parity, 1 stop bit, the same as the console's own, so these
    // modules answer at the current settings.
    const SimFraming plain;
    QTest::newRow("answers") << QVector<quint8>{1} << plain << int(None)
                             << QStringLiteral("模块按当前设置应答正常 (站地址 1，波特率 9600，无校验，停止位 1)") << true;
    QTest::newRow("wrong speed") << QVector<quint8>{1} << SimFraming{19200, Parity::None, 1} << int(None)
                                 << QStringLiteral("模块 (站地址 1) 波特率为 19200；当前为 9600") << true;
    QTest::newRow("echoing adapter") << QVector<quint8>{1} << plain << int(Echo)
                                     << QStringLiteral("适配器回送发出的数据 (回显)，已忽略回显") << true;
    QTest::newRow("second master") << QVector<quint8>{1} << plain << int(Chatter)
                                   << QStringLiteral("另一主站正在通讯，轮询站地址 5") << true;
    QTest::newRow("noise") << QVector<quint8>{1} << plain << int(Noise)
                           << QStringLiteral("线路上有干扰: 4 个字节无法组成数据帧") << true;
    QTest::newRow("several modules") << QVector<quint8>{3, 9} << plain << int(None)
                                     << QStringLiteral("线路上有 2 个模块，对站地址 0 同时应答而互相干扰: 站地址 3, 9")
                                     << true;
    // The words are looked for inside the finding, so stopping after the 3 leaves room for the
    // measured time to differ a little from the 300 ms set below.
    QTest::newRow("slow module") << QVector<quint8>{1} << plain << int(Slow)
                                 << QStringLiteral("模块应答很慢，约 3") << true;
    QTest::newRow("modules at two speeds") << QVector<quint8>{1, 2} << plain << int(TwoSpeeds)
                                           << QStringLiteral("线路上有 2 个模块，通讯参数各不相同: 站地址 1 (波特率 9600，无校验，停止位 1)；"
                                                             "站地址 2 (波特率 4800，偶校验，停止位 1)")
                                           << true;
    // No settings come out of this case or the next, so there is nothing to open the port with.
    QTest::newRow("swapped wires") << QVector<quint8>{1} << plain << int(Swapped)
                                   << QStringLiteral("A/B 线是否接反") << false;
    QTest::newRow("nothing connected") << QVector<quint8>{} << plain << int(None)
                                       << QStringLiteral("线路上没有任何数据。请依次检查: 模块电源") << false;
}

void TestDoctorWindow::findingInWords()
{
    QFETCH(QVector<quint8>, addresses);
    QFETCH(SimFraming, framing);
    QFETCH(int, fault);
    QFETCH(QString, words);
    QFETCH(bool, canOpen);
    Rig rig;
    rig.addresses = addresses;
    rig.framing = framing;
    // Runs inside the factory, before the line is handed over, so the worker never sees it half
    // set up.
    rig.setUp = [fault](FakeLine &line) {
        line.echo = fault == 1;
        if (fault == 2) {
            // The first byte is the station, so the finding has to name address 5 as the one being
            // polled.
            line.chatter = frameWithCrc(QStringLiteral("05 03 00 28 00 02"));
            line.chatterEveryMs = 200;
        }
        // Four bytes that form no frame, which is the count the finding reports.
        if (fault == 3)
            line.noiseBefore = QByteArray::fromHex("00ff5a11");
        line.swapped = fault == 4;
        if (fault == 5)
            line.lateMs = 300;
        if (fault == 6) {
            // The line is built with one framing for all its modules, so the second one is
            // replaced to get its own. This needs a row with at least one address.
            line.modules.back() = Kv37Module(2, SimFraming{4800, Parity::Even, 1});
            line.modules.back().setDrift(false);
        }
    };
    rig.control<QComboBox>("ComboPort")->setCurrentIndex(0);
    rig.click("cmdDoctor");
    QTRY_VERIFY_WITH_TIMEOUT(rig.examined(), kDeadlineMs);
    QVERIFY2(rig.finding().contains(words), qPrintable(rig.finding()));
    QCOMPARE(rig.inDoctor("cmdTakeSettings")->isEnabled(), canOpen);
    // Rescue is offered whatever the examination found, even when the module answers normally.
    QVERIFY(rig.inDoctor("cmdRescue")->isEnabled());
}

// A module whose settings are lost comes back at 9600 8N1, address 1, and
// the console opens the port at 9600.
void TestDoctorWindow::rescueThenOpenAt9600()
{
    Rig rig;
    rig.addresses.clear();  // the doctor finds nothing: the settings are lost
    rig.control<QComboBox>("ComboPort")->setCurrentIndex(0);
    rig.click("cmdDoctor");
    QTRY_VERIFY_WITH_TIMEOUT(rig.examined(), kDeadlineMs);
    QVERIFY(!rig.inDoctor("cmdTakeSettings")->isEnabled());
    // The module was there all along, at 4800 8E2, address 17, and is switched off and on.
    FakeLine *line = rig.line;
    // Wait until the worker has let go of the line; changing its modules from this thread earlier
    // would race with it.
    QTRY_VERIFY(!line->open);
    line->modules.emplace_back(17, SimFraming{4800, Parity::Even, 2});
    // Counted on the line's own clock, not in real time, so the wait of 2.5 seconds costs the test
    // little.
    line->powerCycleAtMs = line->clock.now + 2500;
    QTest::mouseClick(rig.inDoctor<QPushButton>("cmdRescue"), Qt::LeftButton);
    QVERIFY(rig.inDoctor("cmdCancelRescue")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(rig.doctor()->rescueReport().has_value(), kDeadlineMs);
    QCOMPARE(rig.finding(), QStringLiteral("通讯参数已恢复，现为 1, 9600, NONE, 1.0 (站地址，波特率，校验，停止位)。可按 9600 打开串口。"));
    // The module restarts 2500 ms after the rescue could begin, so the progress must have reached
    // at least that far.
    QVERIFY(rig.inDoctor<QProgressBar>("barRescue")->value() >= 2500);
    rig.sio.clearCalls();
    QTest::mouseClick(rig.inDoctor<QPushButton>("cmdTakeSettings"), Qt::LeftButton);
    QTRY_VERIFY(!rig.doctor());
    // The rescued module is at 9600 8N1, so the port opens with that and not with the 4800 8E2 it
    // had before.
    QCOMPARE(rig.sio.callsNamed("sio_ioctl"), QStringList{"sio_ioctl(1,12,3)"});
    QVERIFY(rig.window->comm().PortOpen());
}

void TestDoctorWindow::rescueCancelled()
{
    Rig rig;
    rig.addresses.clear();
    // The fake clock could run through the whole rescue before the test gets to click. A real
    // pause keeps it going long enough to be cancelled.
    rig.setUp = [](FakeLine &line) { line.realSleepMs = 2; };
    rig.control<QComboBox>("ComboPort")->setCurrentIndex(0);
    rig.click("cmdDoctor");
    QTRY_VERIFY_WITH_TIMEOUT(rig.examined(), kDeadlineMs);
    QTest::mouseClick(rig.inDoctor<QPushButton>("cmdRescue"), Qt::LeftButton);
    auto *bar = rig.inDoctor<QProgressBar>("barRescue");
    // Progress above zero proves that the rescue is running, so the cancel below stops a rescue in
    // progress.
    QTRY_VERIFY_WITH_TIMEOUT(bar->value() > 0, kDeadlineMs);
    QVERIFY(!rig.inDoctor("cmdRescue")->isEnabled());
    QTest::mouseClick(rig.inDoctor<QPushButton>("cmdCancelRescue"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(rig.doctor()->rescueReport().has_value(), kDeadlineMs);
    QCOMPARE(rig.doctor()->rescueReport()->outcome, RescueReport::Outcome::Stopped);
    QCOMPARE(rig.finding(), QStringLiteral("已取消。"));
    // After a cancel the rescue can be tried again, but there are still no settings to take, since
    // the examination found no module.
    QVERIFY(rig.inDoctor("cmdRescue")->isEnabled());
    QVERIFY(!rig.inDoctor("cmdTakeSettings")->isEnabled());
}

void TestDoctorWindow::noPortSelected()
{
    Rig rig;
    rig.click("cmdDoctor");
    // Unlike in the other tests, nothing was picked in ComboPort. The click gives one message and
    // opens no window.
    QVERIFY(!rig.doctor());
    QCOMPARE(rig.messages, QStringList{QStringLiteral("请先选择串口")});
}

// Widgets need an application object, which this macro creates.
QTEST_MAIN(TestDoctorWindow)
#include "tst_doctor_window.moc"
