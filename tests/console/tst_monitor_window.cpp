/*
 * Drives the main window and its monitor window against a fake serial port and a fake clock, and
 * checks what is sent, shown, logged and recorded. Simple tests push a reply and advance time by
 * hand through Rig. Tests about overlapping requests use LineRig, which moves a scripted module,
 * the port, the request engine and the scheduler forward in fixed steps of the same clock. Polls
 * and button clicks share one line, so much of the checking is about who may send next and which
 * field a reply ends up in.
 */
#include "fake_console_rig.h"
#include "monitor_window.h"
#include "scripted_module.h"

#include <QCheckBox>
#include <QChartView>
#include <QComboBox>
#include <QGraphicsTextItem>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The reply to "读取所有" with CH1 25.3 and CH2 31.7.
QByteArray channelsReply()
{
    // Unit 01, function 03, then 4 data bytes holding two registers: 0x00FD is 253, shown as 25.3,
    // and 0x013D is 317, shown as 31.7. frameWithCrc adds the check bytes, so a changed value
    // needs no new checksum here.
    return frameWithCrc("01 03 04 00 FD 01 3D");
}

// Replaces the window's dialogs with answers a test sets in advance, so no modal box can block the
// run. The handlers read nextPath and answer when they are called, which lets a test change them
// between two clicks, and every confirmation asked is kept in questions.
struct Rig : FakeConsoleRig {
    QStringList questions;
    bool answer = true;
    QString nextPath;

    Rig()
    {
        // The handlers capture this, so the rig has to stay where it was built for as long as the
        // window can call them.
        Dialogs dialogs;
        dialogs.savePath = [this](QWidget *, const QString &, const QString &, const QString &) { return nextPath; };
        dialogs.confirm = [this](QWidget *, const QString &question) {
            questions << question;
            return answer;
        };
        window->setDialogs(dialogs);
    }
    template<typename T = QWidget>
    T *monitorControl(const char *name) { return window->monitorWindow()->findChild<T *>(name); }
    void openPort()
    {
        control<QComboBox>("ComboPort")->setCurrentIndex(0);
        control<QPushButton>("cmdOpenPort")->click();
    }
    // The button creates the window, and the reference is taken only after the click because
    // monitorWindow() is null until then.
    frmMonitor &openMonitor()
    {
        control<QPushButton>("cmdMonitor")->click();
        return *window->monitorWindow();
    }
    // The reply arrives; after the frame gap, Timer1's delay ends.
    void reply(const QByteArray &bytes)
    {
        arriveAsFrame(sio, clock, window->comm(), bytes);
        // Timer1 is ended by hand, so the reply is fully handled when this returns and a test can
        // check fields, rows and any follow-up request on its next line.
        window->engine().Timer1_Timer();
    }
    // Moves the clock and services the scheduler alone. A click that is waiting for the line needs
    // its own ServiceLine() call, as the flooding test makes.
    void nextTick(quint32 ms)
    {
        clock.now += ms;
        window->monitorWindow()->scheduler().service();
    }
};

// The window polling a scripted module, in steps of 50 ms of the fake clock:
// the module hears and answers, the poll tick reads, and Timer1, the line's
// timer and the scheduler's run out when their time has come.
struct LineRig : Rig {
    ScriptedModule module{sio, clock};
    // Fake time of the latest OnComm. step() measures Timer1's delay from here, so the delay
    // follows the fake clock and not the real one.
    quint32 onCommAt = 0;
    QList<PollRow> rows;

    LineRig()
    {
        // Connected before the port opens, so that no OnComm goes untimed.
        QObject::connect(&window->comm(), &cComm::OnComm, [this] { onCommAt = clock.now; });
        openPort();
        openMonitor();
        // Has to follow openMonitor(), because the scheduler is reached through the monitor
        // window.
        QObject::connect(&scheduler(), &PollScheduler::rowFinished, [this](const PollRow &row) { rows << row; });
    }
    PollScheduler &scheduler() { return window->monitorWindow()->scheduler(); }
    // The order matters. Time moves first, the module answers what was written in earlier steps,
    // the port then reads those bytes, and only afterwards may timers run out. ServiceLine comes
    // before the scheduler, so a waiting click is looked at before a new poll is considered. A
    // request the scheduler sends at the end of one step is heard by the module in the next, 50 ms
    // later.
    void step()
    {
        clock.now += 50;
        module.step();
        window->comm().oTimer_Timer();
        RequestEngine &engine = window->engine();
        // The subtraction is unsigned, so the elapsed time stays right even if the clock wraps
        // past its 32-bit limit.
        if (engine.Timer1.isActive() && clock.now - onCommAt >= quint32(engine.Timer1.interval()))
            engine.Timer1_Timer();
        engine.ServiceLine();
        scheduler().service();
    }
    // Rounds up to whole steps: run(2500) makes 50 steps, while run(120) would make 3 and advance
    // 150 ms.
    void run(quint32 ms)
    {
        for (quint32 t = 0; t < ms; t += 50)
            step();
    }
    template<typename Condition>
    bool runUntil(Condition condition)
    {
        for (int i = 0; i < 200 && !condition(); ++i)
            step();
        return condition();
    }
    QString text(const char *name) { return control<QLineEdit>(name)->text(); }
};

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name. Each test builds its own rig, so nothing carries over from one to the
// next.
class TestMonitorWindow : public QObject
{
    Q_OBJECT

private slots:
    void opensFromButtonAndF2();
    void pollsThroughTheEngineWithoutFlooding();
    void polledFramesLoggedWhenAsked();
    void closedPortStopsWithALine();
    void recordsRowsAndAsksBeforeReplacing();
    void recordThatCannotBeWritten();
    void savesLogAndPicture();
    void closingWhileRunningAsks();
    void axisLabelsAreWhole();
    void clickAsThePollSendsItsSecondRead_data();
    void clickAsThePollSendsItsSecondRead();
    void clickDuringAPolledReply_data();
    void clickDuringAPolledReply();
};

void TestMonitorWindow::opensFromButtonAndF2()
{
    Rig rig;
    frmMain &w = *rig.window;
    w.show();
    // Keyboard focus can be checked only once the window is really on screen.
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto *button = rig.control<QPushButton>("cmdMonitor");
    QCOMPARE(button->text(), QStringLiteral("连续监测"));
    // In the band between the frames and the monitor box, left of CLR.
    const QRect clr = rig.control("Command23")->geometry();
    QVERIFY(button->geometry().right() < clr.left());
    QVERIFY(button->geometry().bottom() < rig.control("txtMonitor")->geometry().top());
    QVERIFY(button->geometry().top() > rig.control("Frame6")->geometry().bottom());
    // After the last control of before in the tab order, then "通讯诊断", "多模块监测" and "校准与检验", then round to the first.
    rig.control("Command28")->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), rig.control("Command28"));
    QTest::keyClick(rig.control("Command28"), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), button);
    QTest::keyClick(button, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), rig.control("cmdDoctor"));
    QTest::keyClick(rig.control("cmdDoctor"), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), rig.control("cmdBus"));
    QTest::keyClick(rig.control("cmdBus"), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), rig.control("cmdCalib"));
    QTest::keyClick(rig.control("cmdCalib"), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), rig.control("txtMonitor"));
    QCOMPARE(w.size(), QSize(476, 518));

    QVERIFY(!w.monitorWindow());
    rig.control("txtMonitor")->setFocus();
    // The key is sent to the text box and not to the window, so this also shows that F2 works
    // while another control has the focus.
    QTest::keyClick(rig.control("txtMonitor"), Qt::Key_F2);
    QVERIFY(w.monitorWindow());
    QTRY_VERIFY(w.monitorWindow()->isVisible());
    QCOMPARE(w.monitorWindow()->windowTitle().left(4), QStringLiteral("连续监测"));
}

void TestMonitorWindow::pollsThroughTheEngineWithoutFlooding()
{
    Rig rig;
    rig.openPort();
    frmMonitor &m = rig.openMonitor();
    rig.monitorControl<QPushButton>("cmdStart")->click();
    QVERIFY(m.scheduler().running());
    // Start sends the first read at once, without waiting for an interval: function 03, two
    // registers from 0x28, which matches the 4 data bytes of channelsReply().
    QCOMPARE(rig.sio.written, QList<QByteArray>{frameWithCrc("00 03 00 28 00 02")});
    rig.reply(channelsReply());
    // The fields fill as a manual read fills them; the monitor box stays quiet.
    QCOMPARE(rig.control<QLineEdit>("CH1")->text(), QStringLiteral("25.3"));
    QCOMPARE(rig.control<QLineEdit>("CH2")->text(), QStringLiteral("31.7"));
    QCOMPARE(rig.log(), QString());
    QCOMPARE(m.store().size(SeriesStore::Ch1), 1);
    QCOMPARE(rig.monitorControl<QLabel>("stat_0_0")->text(), QStringLiteral("25.3"));
    QCOMPARE(rig.monitorControl<QLabel>("stat_1_3")->text(), QStringLiteral("31.7"));

    // No reply at the next tick: the row is missed and the fields are left blank.
    rig.nextTick(1000);
    QCOMPARE(rig.sio.written.size(), 2);
    rig.nextTick(RequestEngine::kReplyWaitMs);
    QCOMPARE(m.scheduler().counters().noReply, 1);
    // A single space is how a blanked field reads, not an empty string.
    QCOMPARE(rig.control<QLineEdit>("CH1")->text(), QStringLiteral(" "));
    QVERIFY(rig.monitorControl<QLabel>("labCounters")->text().contains(QStringLiteral("无应答 1")));

    // A click while the next tick's read waits for its reply goes out when
    // that exchange is over, and logs as always.
    QCOMPARE(rig.sio.written.size(), 3);
    rig.control<QPushButton>("Command25")->click();
    QCOMPARE(rig.sio.written.size(), 3);
    rig.clock.now += RequestEngine::kReplyWaitMs;
    rig.window->engine().ServiceLine();
    // Only the engine is serviced here, not the scheduler, so the fourth frame is the click's. The
    // log was empty until now, and its first entry is therefore the click's as well.
    QCOMPARE(rig.sio.written.size(), 4);
    QVERIFY(rig.log().startsWith(QStringLiteral("发送: ")));
    QVERIFY(rig.messages.isEmpty());
}

void TestMonitorWindow::polledFramesLoggedWhenAsked()
{
    Rig rig;
    rig.openPort();
    rig.openMonitor();
    rig.monitorControl<QCheckBox>("chkLogPolled")->setChecked(true);
    rig.monitorControl<QCheckBox>("chkModule")->setChecked(true);
    rig.monitorControl<QPushButton>("cmdStart")->click();
    rig.reply(channelsReply());
    // The follow-up read leaves while the first reply is being handled, with no clock tick in
    // between. Its answer carries 0x00F8, which is 248 and shown as 24.8.
    QCOMPARE(rig.sio.written.last(), frameWithCrc("00 03 00 05 00 01"));
    rig.reply(frameWithCrc("01 03 02 00 F8"));
    QCOMPARE(rig.control<QLineEdit>("NtcTemp")->text(), QStringLiteral("24.8"));
    QCOMPARE(rig.log().count(QStringLiteral("发送: ")), 2);
    QCOMPARE(rig.log().count(QStringLiteral("接收: ")), 2);
}

void TestMonitorWindow::closedPortStopsWithALine()
{
    Rig rig;
    frmMonitor &m = rig.openMonitor();
    // Starting without an open port is reported in the window's status line and leaves the
    // scheduler stopped.
    rig.monitorControl<QPushButton>("cmdStart")->click();
    QVERIFY(!m.scheduler().running());
    QCOMPARE(rig.monitorControl<QLabel>("labStatus")->text(), QStringLiteral("串口未打开，无法开始监测"));

    rig.openPort();
    rig.monitorControl<QPushButton>("cmdStart")->click();
    QVERIFY(m.scheduler().running());
    rig.reply(channelsReply());
    // The device vanishes: one line in the window, no message box, nothing more sent.
    rig.sio.readResult = SioGone;
    // The poll tick meets the lost device, and the port's closing is what stops the scheduler.
    rig.window->comm().oTimer_Timer();
    QVERIFY(!m.scheduler().running());
    QCOMPARE(rig.monitorControl<QLabel>("labStatus")->text(), QStringLiteral("串口已关闭，监测已停止"));
    const int written = int(rig.sio.written.size());
    // Five seconds of ticks: a scheduler that was only paused would send again here.
    for (int i = 0; i < 5; ++i)
        rig.nextTick(1000);
    QCOMPARE(int(rig.sio.written.size()), written);
    QVERIFY(rig.messages.isEmpty());
    QVERIFY(rig.monitorControl<QPushButton>("cmdStart")->isEnabled());

    // A search takes the port: polling stops and says why.
    rig.window->comm().oTimer_Timer();
    // The fake device has to read normally again before the port is reopened, or the next poll
    // tick would find it gone once more.
    rig.sio.readResult = 0;
    rig.openPort();
    rig.monitorControl<QPushButton>("cmdStart")->click();
    QVERIFY(m.scheduler().running());
    rig.control<QPushButton>("Command1")->click();
    QVERIFY(!m.scheduler().running());
    QCOMPARE(rig.monitorControl<QLabel>("labStatus")->text(), QStringLiteral("自动查找开始，监测已停止"));
    QVERIFY(rig.messages.isEmpty());
}

void TestMonitorWindow::recordsRowsAndAsksBeforeReplacing()
{
    Rig rig;
    rig.openPort();
    frmMonitor &m = rig.openMonitor();
    rig.nextPath = rig.dir.filePath("run.csv");
    rig.monitorControl<QPushButton>("cmdRecord")->click();
    QVERIFY(m.record().isOpen());
    QVERIFY(rig.questions.isEmpty());
    rig.monitorControl<QPushButton>("cmdStart")->click();
    rig.reply(channelsReply());
    // The first tick sends the second read, and the wait after it runs out unanswered. That gives
    // the second row, the one with no values.
    rig.nextTick(1000);
    rig.nextTick(RequestEngine::kReplyWaitMs);
    QCOMPARE(m.record().rows(), 2);
    // Read while recording is still on, so each row must have reached the file by now and not only
    // when the record is closed.
    QFile file(rig.nextPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    // One header line and two rows. The empty place between 31.7 and ok is the module temperature,
    // which was not polled because chkModule is not ticked.
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines.at(1).endsWith(",25.3,31.7,,ok"));
    QVERIFY(lines.at(2).endsWith(",,,,no reply"));
    file.close();

    // Again into the same file: asked, and a "no" leaves it as it is.
    rig.monitorControl<QPushButton>("cmdRecord")->click();  // stops recording
    QVERIFY(!m.record().isOpen());
    rig.answer = false;
    rig.monitorControl<QPushButton>("cmdRecord")->click();
    // The first recording went to a new path and asked nothing, so this is the only question so
    // far.
    QCOMPARE(rig.questions.size(), 1);
    QVERIFY(!m.record().isOpen());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts), lines);
}

void TestMonitorWindow::recordThatCannotBeWritten()
{
    Rig rig;
    rig.openPort();
    frmMonitor &m = rig.openMonitor();
    // The folders are missing, so the file cannot be created and no record is left open.
    rig.nextPath = rig.dir.filePath("no/such/folder/run.csv");
    rig.monitorControl<QPushButton>("cmdRecord")->click();
    QVERIFY(!m.record().isOpen());
    QVERIFY(rig.monitorControl<QLabel>("labStatus")->text().startsWith(QStringLiteral("无法创建或写入记录文件")));

    // A device is no file to record to: refused at once, without asking to replace it.
#ifdef Q_OS_WIN
    rig.nextPath = "NUL";
#else
    rig.nextPath = "/dev/full";
#endif
    rig.monitorControl<QPushButton>("cmdRecord")->click();
    QVERIFY(rig.questions.isEmpty());
    QVERIFY(!m.record().isOpen());
    QVERIFY(rig.monitorControl<QLabel>("labStatus")->text().startsWith(QStringLiteral("不是普通文件")));
    rig.monitorControl<QPushButton>("cmdStart")->click();
    rig.reply(channelsReply());
    // A refused recording does not hold back the polling.
    QVERIFY(m.scheduler().running());
    QVERIFY(rig.messages.isEmpty());
}

void TestMonitorWindow::savesLogAndPicture()
{
    Rig rig;
    rig.openPort();
    rig.control<QPushButton>("Command8")->click();
    rig.nextPath = rig.dir.filePath("log.txt");
    rig.window->saveLog();
    QFile log(rig.nextPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    // The file is opened without text mode, so its bytes are compared as they are, line ends
    // included.
    QCOMPARE(QString::fromUtf8(log.readAll()), rig.log());
    QVERIFY(rig.log().contains(QStringLiteral("发送: ")));

    frmMonitor &m = rig.openMonitor();
    m.show();
    rig.nextPath = rig.dir.filePath("chart.png");
    rig.monitorControl<QPushButton>("cmdSavePicture")->click();
    QImage image(rig.nextPath);
    QVERIFY(!image.isNull());
    // The picture is in device pixels: a view 600 wide on a screen with ratio 2 gives an image
    // 1200 wide.
    QCOMPARE(image.size(), m.chartView()->size() * m.chartView()->devicePixelRatio());
}

void TestMonitorWindow::closingWhileRunningAsks()
{
    Rig rig;
    rig.openPort();
    frmMonitor &m = rig.openMonitor();
    rig.monitorControl<QPushButton>("cmdStart")->click();
    rig.answer = false;
    // close() returns false when the question is answered with no, and the polling goes on. The
    // second attempt asks afresh, which makes two questions in all.
    QVERIFY(!m.close());
    QVERIFY(m.scheduler().running());
    rig.answer = true;
    QVERIFY(m.close());
    QVERIFY(!m.scheduler().running());
    QCOMPARE(rig.questions.size(), 2);
}

// The empty chart at the window's first size: its lowest label used to be cut to "-2…".
void TestMonitorWindow::axisLabelsAreWhole()
{
    Rig rig;
    frmMonitor &m = rig.openMonitor();
    QVERIFY(QTest::qWaitForWindowExposed(&m));
    QStringList labels;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            // The lambda runs again on each retry, so labels from an earlier, unfinished layout
            // have to be dropped. The label 0.0 is taken as the sign that the axis has been laid
            // out.
            labels.clear();
            for (QGraphicsItem *item : m.chartView()->scene()->items()) {
                if (auto *text = dynamic_cast<QGraphicsTextItem *>(item); text && item->isVisible())
                    labels << text->toPlainText();
            }
            return labels.contains(QStringLiteral("0.0"));
        }(),
        10000);
    // 0x2026 is the ellipsis character; three plain dots at the end are refused too.
    for (const QString &label : std::as_const(labels))
        QVERIFY2(!label.contains(QChar(0x2026)) && !label.endsWith(QStringLiteral("...")), qPrintable(labels.join('|')));
    QVERIFY2(labels.contains(QStringLiteral("-20.0")), qPrintable(labels.join('|')));
}

// "读取" of the offset, clicked in the instant the scheduler sends its
// module-temperature read: the offset box never gets the module temperature.
void TestMonitorWindow::clickAsThePollSendsItsSecondRead_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<quint32>("replyAfterMs");
    QTest::addColumn<QString>("offset");
    QTest::addColumn<QString>("module");
    QTest::addColumn<bool>("channels");  // the row has the channels' values
    QTest::addColumn<QString>("status");
    using F = ScriptedModule::Fault;
    QTest::newRow("answers") << int(F::None) << quint32(20) << "1.5" << "24.8" << true << "ok";
    QTest::newRow("answers late") << int(F::None) << quint32(600) << "1.5" << "24.8" << true << "ok";
    QTest::newRow("answers the first of glued requests") << int(F::FirstOfBurst) << quint32(20) << "1.5" << "24.8"
                                                         << true << "ok";
    // The one answer goes to the channels read, so the row keeps those values while the module
    // temperature and the offset both stay blank.
    QTest::newRow("answers once, then falls silent") << int(F::OnceThenSilent) << quint32(20) << " " << " " << true
                                                     << "no reply";
    // Both copies in one frame: its check bytes fail.
    QTest::newRow("answers twice") << int(F::Twice) << quint32(20) << " " << " " << false << "bad crc";
}

void TestMonitorWindow::clickAsThePollSendsItsSecondRead()
{
    QFETCH(int, fault);
    QFETCH(quint32, replyAfterMs);
    QFETCH(QString, offset);
    QFETCH(QString, module);
    QFETCH(bool, channels);
    QFETCH(QString, status);
    LineRig rig;
    rig.module.fault = ScriptedModule::Fault(fault);
    rig.module.replyAfterMs = replyAfterMs;
    // A second tick inside the run would add another frame and another row, and the counts below
    // would no longer hold.
    rig.monitorControl<QComboBox>("cboInterval")->setCurrentIndex(2);  // 5 s: no second tick
    rig.monitorControl<QCheckBox>("chkModule")->setChecked(true);
    rig.monitorControl<QPushButton>("cmdStart")->click();
    // Stops in the step that sent the module read, so the click lands before the module has heard
    // that request.
    QVERIFY(rig.runUntil([&] { return rig.sio.written.size() == 2; }));
    QCOMPARE(rig.sio.written.last(), frameWithCrc("00 03 00 05 00 01"));
    rig.control<QPushButton>("Command2")->click();
    rig.run(2500);

    QCOMPARE(rig.text("just1"), offset);
    QCOMPARE(rig.text("NtcTemp"), module);
    QCOMPARE(rig.module.gluedBursts, 0);
    // Channels, module temperature, then the offset at register 0x01F4: the click is sent once,
    // and only after the poll's second read is over.
    QCOMPARE(rig.sio.written.size(), 3);
    QCOMPARE(rig.sio.written.last(), frameWithCrc("00 03 01 F4 00 01"));
    QCOMPARE(rig.rows.size(), 1);
    QCOMPARE(rig.rows.first().ch1, channels ? std::optional<double>(25.3) : std::optional<double>());
    // A blank box has to go with an empty value in the row, not with a zero.
    QCOMPARE(rig.rows.first().module, module == " " ? std::optional<double>() : std::optional<double>(24.8));
    QCOMPARE(rig.rows.first().status, status);
    QVERIFY(rig.messages.isEmpty());
}

// A click while a polled reply is in its frame gap or in Timer1's delay:
// the reading is handled and recorded first, and the click still gets its answer.
void TestMonitorWindow::clickDuringAPolledReply_data()
{
    QTest::addColumn<bool>("inDelay");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    // Two phases times two buttons give four rows. One button asks for what the poll has just
    // read, the other for a different register.
    for (bool inDelay : {false, true}) {
        const char *phase = inDelay ? "in Timer1's delay" : "in the frame gap";
        QTest::addRow("%s, the same read", phase) << inDelay << "Command12" << "CH2" << "31.7";
        QTest::addRow("%s, the offset", phase) << inDelay << "Command2" << "just1" << "1.5";
    }
}

void TestMonitorWindow::clickDuringAPolledReply()
{
    QFETCH(bool, inDelay);
    QFETCH(QString, button);
    QFETCH(QString, field);
    QFETCH(QString, value);
    LineRig rig;
    rig.monitorControl<QComboBox>("cboInterval")->setCurrentIndex(2);  // 5 s: no second tick
    rig.monitorControl<QCheckBox>("chkModule")->setChecked(true);
    rig.monitorControl<QPushButton>("cmdStart")->click();
    RequestEngine &engine = rig.window->engine();
    // Bytes waiting in the port mark the frame gap; a running Timer1 marks the delay after it.
    QVERIFY(rig.runUntil([&] { return inDelay ? engine.Timer1.isActive() : rig.window->comm().DataLen() > 0; }));
    // Makes sure the first phase was really caught, since bytes could still be there once Timer1
    // has started.
    QVERIFY(inDelay || !engine.Timer1.isActive());
    rig.control<QPushButton>(button.toLatin1().constData())->click();
    rig.run(1500);

    QCOMPARE(rig.module.gluedBursts, 0);
    QCOMPARE(rig.rows.size(), 1);
    const PollRow row = rig.rows.first();
    QCOMPARE(row.ch1, std::optional<double>(25.3));
    QCOMPARE(row.ch2, std::optional<double>(31.7));
    // The module's read gave its turn to the click.
    QCOMPARE(row.status, QStringLiteral("skipped"));
    const PollCounters &counters = rig.scheduler().counters();
    QCOMPARE(counters.noReply, 0);
    QCOMPARE(counters.good, 1);
    QCOMPARE(counters.skipped, 1);
    QCOMPARE(rig.text("CH1"), QStringLiteral("25.3"));
    QCOMPARE(rig.text(field.toLatin1().constData()), value);
}

QTEST_MAIN(TestMonitorWindow)
#include "tst_monitor_window.moc"
