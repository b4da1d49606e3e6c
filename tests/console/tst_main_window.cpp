/*
 * Drives the main window over a fake serial layer and a fake clock, and checks its port list,
 * buttons, fields and monitor box. A test prepares ports, refusals or stored settings on a Rig and
 * then calls start(), because the window lists the ports while it is being built. From there a
 * click on a read button puts a request in sio.written, receive() delivers the reply, and
 * delayEnds() fires the handler that evaluates it. Message boxes are recorded instead of shown.
 * The baud rate search is the exception: it runs on real timers.
 */
#include "fake_sio.h"
#include "main_window.h"
#include "qt_sio.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

// Needed for the tool tip test's data column. The alias below gives the map a name without a
// comma, because QFETCH is a macro and would read QMap<int, int> as two arguments.
Q_DECLARE_METATYPE(SioPortInfo)
using PortResults = QMap<int, int>;

namespace {

struct Message {
    QString text;
    QString title;
};

// Construction and start() are separate steps, so a test can change sio and settings in between.
// The members that go through window need start() first, as window is null until then.
struct Rig {
    QTemporaryDir dir;
    FakeSio sio;
    FakeClock clock;
    // Held by pointer so that restart() can replace it with a new object on the same file.
    std::unique_ptr<QSettings> settings;
    QList<Message> messages;
    // Declared last and so destroyed first, while the settings and fakes it was built on still
    // exist.
    std::unique_ptr<frmMain> window;

    // The two default ports leave a gap and sort differently as numbers and as text, so a position
    // can't be mistaken for a port number: position 0 is COM3 and position 1 is COM12.
    explicit Rig(QSet<int> ports = {3, 12})
    {
        sio.present = ports;
        settings = std::make_unique<QSettings>(dir.filePath("kv37console.conf"), QSettings::IniFormat);
    }
    // The callback stores messages in the order they come. It keeps this, so a Rig must not move.
    frmMain &start()
    {
        window = std::make_unique<frmMain>(sio, clock.source(), *settings,
                                           [this](const QString &text, const QString &title, MessageIcon) {
                                               messages << Message{text, title};
                                           });
        return *window;
    }
    // Stands for closing the program and starting it again. The window goes first, because it
    // works on the settings about to be replaced. sio and messages carry over, so messages from
    // before the restart stay in the list.
    void restart()
    {
        window.reset();
        settings = std::make_unique<QSettings>(dir.filePath("kv37console.conf"), QSettings::IniFormat);
        start();
    }
    QComboBox *ports() { return window->control<QComboBox>("ComboPort"); }
    template<typename T = QWidget>
    T *control(const char *name) { return window->control<T>(name); }
    void openFirstPort()
    {
        ports()->setCurrentIndex(0);
        click("cmdOpenPort");
    }
    // Bytes arrive; the poll finds the gap and starts the reply delay.
    void receive(const QByteArray &bytes) { arriveAsFrame(sio, clock, window->comm(), bytes); }
    // Calls the timer's handler directly, so no test has to wait for the real delay.
    void delayEnds() { window->engine().Timer1_Timer(); }
    // Every text box's text and every list's position and text.
    QStringList fields()
    {
        // A snapshot to compare before and after a reply. The monitor box is a QPlainTextEdit and
        // is not included, so the log may grow without making two snapshots differ.
        QStringList out;
        for (QLineEdit *edit : window->findChildren<QLineEdit *>()) {
            // An editable list has a line edit of its own inside. It is skipped here because the
            // loop below records that text with the list's position.
            if (!qobject_cast<QComboBox *>(edit->parent()))
                out << edit->objectName() + "='" + edit->text() + "'";
        }
        // Position and text are both kept, since typed text can differ from the entry selected.
        for (QComboBox *box : window->findChildren<QComboBox *>())
            out << box->objectName() + "@" + QString::number(box->currentIndex()) + "'" + box->currentText() + "'";
        return out;
    }
    // A real mouse event, which a disabled button ignores, so a click also respects the button
    // states.
    void click(const char *name) { QTest::mouseClick(window->control<QPushButton>(name), Qt::LeftButton); }
    bool enabled(const char *name) { return window->control(name)->isEnabled(); }
};

} // namespace

// Each test builds its own Rig with its own folder, so the tests share no ports, settings or
// messages. A slot ending in _data supplies the rows for the slot of the same name.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void listsAndOpensPorts();
    void storedPortComesBack_data();
    void storedPortComesBack();
    void noPortFound();
    void buttonStates();
    void clearLeavesOneBlank();
    void vanishedPortShowsClosed();
    void speedListRefuses43000();
    void windowAndTabOrder();
    void searchHoldsCommandsUntilItEnds();
    void readsThatDoNotAnswerChangeNoField_data();
    void readsThatDoNotAnswerChangeNoField();
    void lateReplyNeverFillsTheNextField();
    void typedListTextIsNoChoice_data();
    void typedListTextIsNoChoice();
    void controlsWithoutFontTakeTheWindows();
    void nothingCoversTheMonitorBox();
    void failedOpenSaysWhy_data();
    void failedOpenSaysWhy();
    void portToolTips_data();
    void portToolTips();
    void refusedPortsAtStart_data();
    void refusedPortsAtStart();
    void portNamedAtStartThatIsRefused_data();
    void portNamedAtStartThatIsRefused();
    void openedPortIsKeptByNameAndDevice();
};

void TestMainWindow::listsAndOpensPorts()
{
    Rig rig;
    rig.start();
    // The ports come from a QSet, which has no order, so the list has to sort them, and by number:
    // as text, COM12 would come before COM3.
    QCOMPARE(rig.ports()->count(), 2);
    QCOMPARE(rig.ports()->itemText(0), QStringLiteral("COM3"));
    QCOMPARE(rig.ports()->itemText(1), QStringLiteral("COM12"));
    QCOMPARE(rig.ports()->currentIndex(), -1);  // first start: nothing stored
    rig.ports()->setCurrentIndex(1);
    // Drops the calls made while the window started, so that first() below is the open caused by
    // the click.
    rig.sio.clearCalls();
    rig.click("cmdOpenPort");
    QCOMPARE(rig.sio.calls.first(), QStringLiteral("sio_open(12)"));
    QVERIFY(rig.window->comm().PortOpen());
    // The key 12 is the port and the value 12 is the code for the speed; that they are equal means
    // nothing.
    QCOMPARE(rig.sio.openPorts.value(12), 12);  // 9600
}

// The stored position counts from 1 and the list from 0, so "1" selects 0 and "2" selects 1. With
// two ports "3" is out of range, and whatever is no valid position selects nothing.
void TestMainWindow::storedPortComesBack_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("selected");
    QTest::newRow("first") << "1" << 0;
    QTest::newRow("second") << "2" << 1;
    QTest::newRow("beyond the list") << "3" << -1;
    QTest::newRow("zero") << "0" << -1;
    QTest::newRow("negative") << "-1" << -1;
    QTest::newRow("not a number") << "COM3" << -1;
}

void TestMainWindow::storedPortComesBack()
{
    QFETCH(QString, stored);
    QFETCH(int, selected);
    Rig rig;
    rig.settings->setValue("Config/ComPort", stored);
    rig.start();
    QCOMPARE(rig.ports()->currentIndex(), selected);

    // Opening stores the position, even when the open fails.
    rig.ports()->setCurrentIndex(0);
    // The list still shows COM3, but the port is gone when the click tries to open it.
    rig.sio.present.clear();
    rig.click("cmdOpenPort");
    QVERIFY(!rig.window->comm().PortOpen());
    // The ports return before the restart, so the new list is the same and position 1 means COM3
    // again.
    rig.sio.present = {3, 12};
    rig.restart();
    QCOMPARE(rig.settings->value("Config/ComPort").toString(), QStringLiteral("1"));
    QCOMPARE(rig.ports()->currentText(), QStringLiteral("COM3"));
}

void TestMainWindow::noPortFound()
{
    Rig rig(QSet<int>{});
    rig.start();
    // The warning comes during start(), before anything is clicked.
    QCOMPARE(rig.messages.size(), 1);
    QCOMPARE(rig.messages.first().text, QStringLiteral("未发现串口!"));
    QCOMPARE(rig.messages.first().title, QStringLiteral("警告"));
    QCOMPARE(rig.ports()->count(), 0);
    rig.click("cmdOpenPort");  // nothing selected: nothing happens
    rig.click("Command8");
    // Only the last message is read, because the warning from the start is still in the list.
    QCOMPARE(rig.messages.last().text, QStringLiteral("串口未打开!"));
}

void TestMainWindow::buttonStates()
{
    Rig rig;
    rig.start();
    QVERIFY(rig.enabled("ComboPort") && rig.enabled("cmdOpenPort") && !rig.enabled("cmdClosePort"));
    rig.ports()->setCurrentIndex(0);
    rig.click("cmdOpenPort");
    // Open and close are never enabled together, and the port list is locked while a port is open.
    QVERIFY(!rig.enabled("ComboPort") && !rig.enabled("cmdOpenPort") && rig.enabled("cmdClosePort"));
    rig.click("cmdClosePort");
    QVERIFY(rig.enabled("ComboPort") && rig.enabled("cmdOpenPort") && !rig.enabled("cmdClosePort"));
    QVERIFY(!rig.window->comm().PortOpen());
}

void TestMainWindow::clearLeavesOneBlank()
{
    Rig rig;
    rig.start();
    rig.ports()->setCurrentIndex(0);
    rig.click("cmdOpenPort");
    rig.click("Command8");
    QVERIFY(rig.window->control<QPlainTextEdit>("txtMonitor")->toPlainText().startsWith("发送: "));
    rig.click("Command23");
    // One blank is left, not an empty text, so a comparison with an empty string would fail after
    // a clear.
    QCOMPARE(rig.window->control<QPlainTextEdit>("txtMonitor")->toPlainText(), QStringLiteral(" "));
}

void TestMainWindow::vanishedPortShowsClosed()
{
    Rig rig;
    rig.start();
    rig.ports()->setCurrentIndex(0);
    rig.click("cmdOpenPort");
    rig.sio.readResult = SioGone;
    // One direct call of the poll handler is enough for the window to notice the lost port and
    // switch its buttons.
    rig.window->comm().oTimer_Timer();
    QVERIFY(!rig.window->comm().PortOpen());
    QVERIFY(rig.enabled("cmdOpenPort") && !rig.enabled("cmdClosePort"));
    rig.click("Command8");
    QCOMPARE(rig.messages.last().text, QStringLiteral("串口未打开!"));
    // With reads working again, the same window opens the port without a restart.
    rig.sio.readResult = 0;
    rig.click("cmdOpenPort");
    QVERIFY(rig.window->comm().PortOpen());
}

void TestMainWindow::speedListRefuses43000()
{
    Rig rig;
    rig.start();
    auto *bt = rig.window->control<QComboBox>("bt");
    // Position 8 is refused: the list must end up showing 9600 instead.
    bt->setCurrentIndex(8);
    QCOMPARE(bt->currentText(), QStringLiteral("9600"));
}

void TestMainWindow::windowAndTabOrder()
{
    Rig rig;
    frmMain &w = rig.start();
    w.show();
    // The focus checks below need a window that is really on screen.
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.size(), QSize(476, 518));
    QVERIFY(w.windowTitle().startsWith(QStringLiteral("KV37 调试软件 WWW.")));
    QVERIFY(!(w.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    // Retried, because focus arrives through the event loop some time after the window appears.
    QTRY_COMPARE(QApplication::focusWidget(), w.control("txtMonitor"));

    // Hidden controls exist beyond the right edge and are never shown.
    for (const char *name : {"Command13", "just2", "Slaveaddr", "bt", "usart_PS", "fhGPRSaddr"}) {
        // These controls must still be found by name although they are never shown, because other
        // code reads and sets their values; Slaveaddr, for one, holds "0".
        QWidget *hidden = w.control(name);
        QVERIFY2(hidden, name);
        QVERIFY(!hidden->isVisible());
    }
    QCOMPARE(w.control<QLineEdit>("Slaveaddr")->text(), QStringLiteral("0"));
    QCOMPARE(w.control<QComboBox>("sensor_type")->currentText(), QStringLiteral("请选择"));
    QCOMPARE(w.control("CH1")->toolTip(), QStringLiteral("传感器探测到的温度"));
    QCOMPARE(w.control("Command1")->geometry(), QRect(272, 15, 97, 49));

    // Tab walks the window's order from the monitor box, typing no tab.
    const QStringList order = {"txtMonitor", "cmdClosePort", "cmdOpenPort", "ComboPort", "just1",
                               "Command2", "Command3", "CH1", "Command8", "Command1", "Command9"};
    QStringList walked;
    for (int i = 0; i < order.size(); ++i) {
        // The focus is noted before the key is pressed, so the first entry is where the walk
        // began. A missing focus widget is noted as an empty name.
        QWidget *focus = QApplication::focusWidget();
        walked << (focus ? focus->objectName() : QString());
        QTest::keyClick(focus, Qt::Key_Tab);
    }
    // cmdClosePort is disabled while the port is closed, so Tab passes it.
    QStringList expected = order;
    expected.removeAll("cmdClosePort");
    // Eleven steps were walked but ten names are expected once cmdClosePort is taken out. The
    // eleventh step is wherever Tab went next, so it is cut off before comparing.
    QCOMPARE(walked.mid(0, expected.size()), expected);
    // Still empty, which shows that Tab left the box each time instead of writing a tab character
    // into it.
    QCOMPARE(w.control<QPlainTextEdit>("txtMonitor")->toPlainText(), QString());
}

void TestMainWindow::searchHoldsCommandsUntilItEnds()
{
    Rig rig(QSet<int>{});
    frmMain &w = rig.start();
    // A value from an earlier read, which the start of the search must clear.
    w.control<QLineEdit>("CH1")->setText("25.3");
    rig.click("Command1");
    // -1 means that no request is waiting for a reply. The field is cleared to one blank, the
    // speed list goes to its first entry, and reading and opening are locked.
    QCOMPARE(w.engine().PendingRequest, -1);
    QCOMPARE(w.control<QLineEdit>("CH1")->text(), QStringLiteral(" "));
    QCOMPARE(w.control<QComboBox>("bt")->currentIndex(), 0);
    QVERIFY(!rig.enabled("Command1") && !rig.enabled("Command8") && !rig.enabled("cmdOpenPort"));

    // Runs on real timers: the window's Timer1 handler stops the timer on
    // every tick, so the search only ends if the detector's handler runs after it.
    auto *monitor = w.control<QPlainTextEdit>("txtMonitor");
    // Waits for the button to be enabled again, which marks the end of the search.
    QTRY_VERIFY_WITH_TIMEOUT(rig.enabled("Command1"), 30000);
    const QStringList log = monitor->toPlainText().split('\n', Qt::SkipEmptyParts);
    // Sixteen addresses at 300 baud give a start line and an end line each, so 32 lines at
    // positions 0 to 31. The closing line at 32 and the pointer to the doctor at 33 make 34.
    QCOMPARE(log.size(), 34);
    QCOMPARE(log.first(), QStringLiteral("开始检测: COM-1, 波特率 = 300"));
    QCOMPARE(log.at(1), QStringLiteral("完成检测: COM-1, 波特率 = 300, 通讯超时"));
    QCOMPARE(log.at(31), QStringLiteral("完成检测: COM-16, 波特率 = 300, 通讯超时"));
    QCOMPARE(log.at(32), QStringLiteral("检测完成!"));
    // Nothing answered anywhere: the last line points to the doctor.
    QVERIFY2(log.last().contains(QStringLiteral("\"通讯诊断\"")), qPrintable(log.last()));
    QVERIFY(rig.enabled("Command8") && rig.enabled("cmdOpenPort") && !rig.enabled("cmdClosePort"));
    // Retried because the detector may go only after the buttons have been enabled again.
    QTRY_VERIFY(!w.detector());
}

void TestMainWindow::readsThatDoNotAnswerChangeNoField_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("shape");
    // Fifteen read buttons with five reply shapes each make 75 rows. A new read button belongs in
    // this list, so that its field is covered as well.
    for (const char *button : {"Command8", "Command9", "Command12", "Command2", "Command27", "Command25", "Command50",
                               "Command52", "Command18", "Command40", "Command14", "Command22", "Command36",
                               "Command55", "Command65"}) {
        for (const char *shape : {"echo", "wrong function", "wrong byte count", "longer than its count",
                                  "shorter than its count"})
            QTest::addRow("%s, %s", button, shape) << QString(button) << QString(shape);
    }
}

void TestMainWindow::readsThatDoNotAnswerChangeNoField()
{
    QFETCH(QString, button);
    QFETCH(QString, shape);
    Rig rig;
    rig.start();
    rig.openFirstPort();
    rig.control<QComboBox>("DACch")->setCurrentIndex(1);
    // Uses the button's own click(), which needs no mouse position and so works wherever the
    // button lies.
    rig.window->findChild<QPushButton *>(button)->click();
    QCOMPARE(rig.sio.written.size(), 1);
    const QByteArray request = rig.sio.written.last();
    // Taken after the click and not before it, because the click itself clears the field it will
    // fill. Whatever differs later was caused by the reply.
    const QStringList before = rig.fields();

    // Built from the request itself: registers asked for, and what a reply would carry.
    const int registers = quint8(request.at(5));
    QByteArray body = QByteArray(1, char(1)) + QByteArray(1, char(0x03));
    QByteArray reply;
    if (shape == "echo")
        reply = request;
    else {
        // The filler is not zero, so a field wrongly filled would show a value: two bytes of 0x21
        // make 8481. For one register the shapes are 01 04 02 21 21, then 01 03 04 21 21 21 21,
        // then 01 03 02 21 21 21, and last 01 03 02 21. The third of these differs from a right
        // answer only by its extra byte.
        QByteArray data(2 * registers, char(0x21));
        if (shape == "wrong function")
            reply = body.left(1) + QByteArray(1, char(0x04)) + char(data.size()) + data;
        else if (shape == "wrong byte count")
            reply = body + char(data.size() + 2) + data + QByteArray(2, char(0x21));
        else if (shape == "longer than its count")
            reply = body + char(data.size()) + data + char(0x21);
        else
            reply = body + char(data.size()) + data.left(data.size() - 1);
        // These replies get a valid checksum, so they are refused for their content and not for a
        // bad CRC. The echo needs none, because the request already ends with its own.
        AppendCRC(reply);
    }
    rig.receive(reply);
    rig.delayEnds();
    QCOMPARE(rig.fields(), before);
    // The frame still appears in the monitor box, so the technician can see that something came
    // back.
    QVERIFY(rig.control<QPlainTextEdit>("txtMonitor")->toPlainText().contains("接收: "));
}

void TestMainWindow::lateReplyNeverFillsTheNextField()
{
    Rig rig;
    rig.start();
    rig.openFirstPort();
    // Records each text the offset field passes through, since a wrong value that is overwritten
    // at once would not show in the final text.
    QStringList offsetTexts;
    connect(rig.control<QLineEdit>("just1"), &QLineEdit::textChanged, [&](const QString &t) { offsetTexts << t; });

    rig.click("Command8");
    // 00 FD is 253, shown in tenths as 25.3.
    rig.receive(frameWithCrc("01 03 02 00 FD"));
    QVERIFY(rig.window->engine().Timer1.isActive());
    // The click must first finish the waiting channel reply, while CH1 is still its target, and
    // then clear just1 for the new request. Handled later, the 25.3 would land in just1.
    rig.click("Command2");  // before the channel reply's delay ended
    QCOMPARE(rig.control<QLineEdit>("CH1")->text(), QStringLiteral("25.3"));
    QCOMPARE(rig.control<QLineEdit>("just1")->text(), QStringLiteral(" "));

    // FF F1 is -15 as a signed 16-bit number, shown as -1.5.
    rig.receive(frameWithCrc("01 03 02 FF F1"));
    rig.delayEnds();
    QCOMPARE(rig.control<QLineEdit>("just1")->text(), QStringLiteral("-1.5"));
    // Just the clearing and the new value: 25.3 never appeared here, not even for a moment.
    QCOMPARE(offsetTexts, (QStringList{" ", "-1.5"}));
    QCOMPARE(rig.control<QLineEdit>("CH1")->text(), QStringLiteral("25.3"));

    // The same read again before the delay ends: the earlier reply is handled
    // first, then the click clears the field for the new reply.
    rig.click("Command8");
    rig.receive(frameWithCrc("01 03 02 00 FE"));
    QVERIFY(rig.window->engine().Timer1.isActive());
    rig.click("Command8");
    QCOMPARE(rig.control<QLineEdit>("CH1")->text(), QStringLiteral(" "));
    // The field was cleared, so the log is the place that shows the earlier reply was not lost.
    QVERIFY(rig.control<QPlainTextEdit>("txtMonitor")->toPlainText().contains(GetHEXString(frameWithCrc("01 03 02 00 FE"))));
}

void TestMainWindow::typedListTextIsNoChoice_data()
{
    // Each row pairs a list with the button that writes it and the button that reads it. The
    // unknown positions are 2 for the output mode and 5 for the sensor type.
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("write");
    QTest::addColumn<QString>("read");
    QTest::addColumn<QString>("unknownReply"); // a position the list does not have
    QTest::newRow("output mode") << "DAC_MODE" << "Command41" << "Command40" << "01 03 02 00 02";
    QTest::newRow("sensor type") << "sensor_type" << "Command26" << "Command27" << "01 03 02 00 05";
}

void TestMainWindow::typedListTextIsNoChoice()
{
    QFETCH(QString, list);
    QFETCH(QString, write);
    QFETCH(QString, read);
    QFETCH(QString, unknownReply);
    Rig rig;
    frmMain &w = rig.start();
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    rig.openFirstPort();
    // Given a choice so that the refusal below is about the list under test and not about this
    // one.
    rig.control<QComboBox>("DACch")->setCurrentIndex(0);
    auto *box = w.control<QComboBox>(list);
    // An editable QComboBox adds typed text as a new entry on Return by default, so the count is
    // compared again after typing and after the read.
    const int items = box->count();

    box->setCurrentIndex(1);  // a choice, then typed over
    box->lineEdit()->selectAll();
    QTest::keyClicks(box->lineEdit(), "abc");
    QTest::keyClick(box->lineEdit(), Qt::Key_Return);
    QCOMPARE(box->count(), items);
    w.findChild<QPushButton *>(write)->click();
    QCOMPARE(rig.messages.size(), 1);
    QCOMPARE(rig.messages.first().text, QStringLiteral("请先选择\r\n"));
    // A refused write must send nothing at all, since the old choice no longer matches the text on
    // screen.
    QVERIFY(rig.sio.written.isEmpty());

    // A read of a position the list does not have leaves no selection.
    w.findChild<QPushButton *>(read)->click();
    rig.receive(frameWithCrc(unknownReply));
    rig.delayEnds();
    // Keeping the old entry selected would show the technician a setting the module did not
    // report.
    QCOMPARE(box->currentIndex(), -1);
    QVERIFY(box->currentText().isEmpty());
    QCOMPARE(box->count(), items);
}

// Qt passes a parent's font down to its children, so a control without a font of its own would
// take over the 9 or 10.5 pt of its frame. These controls must have the window's 14.25 pt instead.
void TestMainWindow::controlsWithoutFontTakeTheWindows()
{
    Rig rig;
    frmMain &w = rig.start();
    // Inside frames of 9 and 10.5 pt, and on the window itself.
    for (const char *name : {"CH1", "Command8", "just1", "NtcTemp", "ADCOUT1_H", "DAC_FULL", "Command1", "Command23"})
        QCOMPARE(w.control(name)->font().pointSizeF(), 14.25);
    // These two differ from the window's size and must keep their own.
    QCOMPARE(w.control("Command12")->font().pointSizeF(), 10.5);
    QCOMPARE(w.control("Command41")->font().pointSizeF(), 9.0);
    // Long entries wrap instead of needing a horizontal scroll bar.
    QCOMPARE(w.control<QPlainTextEdit>("txtMonitor")->lineWrapMode(), QPlainTextEdit::WidgetWidth);
}

// "CLR" and the buttons beside it end where the monitor box begins.
void TestMainWindow::nothingCoversTheMonitorBox()
{
    Rig rig;
    frmMain &w = rig.start();
    QWidget *monitor = w.control("txtMonitor");
    // A control's geometry is relative to its parent, so rectangles from different frames are
    // first mapped to the window before they are compared.
    const QRect box(monitor->mapTo(&w, QPoint(0, 0)), monitor->size());
    for (const char *name : {"Command23", "cmdMonitor", "cmdBus"}) {
        QWidget *control = w.control(name);
        const QRect area(control->mapTo(&w, QPoint(0, 0)), control->size());
        QVERIFY2(!area.intersects(box), name);
    }
}

void TestMainWindow::failedOpenSaysWhy_data()
{
    QTest::addColumn<QString>("call");      // the sio call that fails
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("device");    // what the backend names as COM12's device
    QTest::addColumn<QStringList>("advice"); // what the entry must tell the technician

    const QString usb = QStringLiteral("/dev/ttyUSB0");
    // The path lies in the Rig's temporary folder and is unknown when the rows are made, so the
    // test puts it in later.
    const QString settings = QStringLiteral("SETTINGS");  // stands for the settings file's path
    QTest::newRow("permission") << "sio_open" << int(SioDenied) << usb
                                << QStringList{"没有权限", "dialout", "重新登录", "sudo usermod -aG dialout $USER"};
    QTest::newRow("held by another program") << "sio_open" << int(SioBusy) << usb
                                             << QStringList{"其他程序占用", "关闭"};
    QTest::newRow("unplugged") << "sio_open" << int(SioNoDevice) << usb
                               << QStringList{"拔出", "连接线"};
    QTest::newRow("not a serial device") << "sio_open" << int(SioNotSerial) << "/home/u/notes.txt"
                                         << QStringList{"不是串口", "[Ports]", settings};
    // Without a device the first line ends after the port's name, with no brackets.
    QTest::newRow("number without a device") << "sio_open" << int(SioNoPort) << QString()
                                             << QStringList{"没有对应的设备", "[Ports]", settings};
    QTest::newRow("refused") << "sio_open" << int(SioRefused) << usb << QStringList{"拒绝"};
    // A code outside the known results must fall back to the general refusal text and not leave
    // the reason out.
    QTest::newRow("a result the layer never gave") << "sio_open" << -99 << usb << QStringList{"拒绝"};
    // Here and in the next row sio_open succeeds and a later step of the setup fails, so the port
    // must still end up closed.
    QTest::newRow("line settings refused") << "sio_ioctl" << int(SioRefused) << usb << QStringList{"拒绝"};
    QTest::newRow("gone while set up") << "sio_DTR" << int(SioGone) << usb << QStringList{"断开", "连接线"};
}

void TestMainWindow::failedOpenSaysWhy()
{
    QFETCH(QString, call);
    QFETCH(int, result);
    QFETCH(QString, device);
    QFETCH(QStringList, advice);
    Rig rig;
    if (!device.isEmpty())
        rig.sio.infos[12].device = device;
    rig.start();
    // Position 1 is COM12, the port the row's device was given to.
    rig.ports()->setCurrentIndex(1);
    rig.sio.results[call] = result;
    rig.click("cmdOpenPort");

    QVERIFY(!rig.window->comm().PortOpen());
    QVERIFY(rig.enabled("cmdOpenPort") && !rig.enabled("cmdClosePort"));
    // A failed open is explained in the monitor box alone; no message box appears.
    QVERIFY(rig.messages.isEmpty());
    const QString log = rig.window->control<QPlainTextEdit>("txtMonitor")->toPlainText();
    const QStringList lines = log.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.first(), device.isEmpty() ? QStringLiteral("打开串口失败: COM12")
                                             : QStringLiteral("打开串口失败: COM12 (%1)").arg(device));
    // One failure makes one entry, even when the port was opened and failed further on.
    QCOMPARE(log.count(QStringLiteral("打开串口失败")), 1);
    for (const QString &line : lines.mid(1))
        QVERIFY2(line.startsWith("    "), qPrintable(line));  // the rest belongs to the same entry
    for (QString text : advice) {
        if (text == QLatin1String("SETTINGS"))
            text = rig.settings->fileName();
        QVERIFY2(log.contains(text), qPrintable(text + " missing in:\n" + log));
    }

    // A second try that works adds only its own frames.
    rig.sio.results.remove(call);
    rig.click("cmdOpenPort");
    QVERIFY(rig.window->comm().PortOpen());
    // Opening a port writes nothing to the monitor box, so the text is the same as after the
    // failure.
    QCOMPARE(rig.window->control<QPlainTextEdit>("txtMonitor")->toPlainText(), log);
}

void TestMainWindow::portToolTips_data()
{
    QTest::addColumn<SioPortInfo>("info");
    QTest::addColumn<QString>("tip");
    // Each known part gets its own line, and an empty part drops its line together with its label.
    QTest::newRow("USB adapter") << SioPortInfo{"/dev/ttyUSB0", "FTDI", "FT232R USB UART", "A50285BI"}
                                 << "设备: /dev/ttyUSB0\n厂商: FTDI\n产品: FT232R USB UART\n序列号: A50285BI";
    QTest::newRow("no serial number") << SioPortInfo{"/dev/ttyACM0", "Arduino", "Uno", ""}
                                      << "设备: /dev/ttyACM0\n厂商: Arduino\n产品: Uno";
    QTest::newRow("built-in port") << SioPortInfo{"/dev/ttyS0", "", "", ""} << "设备: /dev/ttyS0";
    QTest::newRow("nothing known") << SioPortInfo{} << QString();
}

void TestMainWindow::portToolTips()
{
    QFETCH(SioPortInfo, info);
    QFETCH(QString, tip);
    Rig rig;
    // Set before start(), because the tool tips are made along with the list.
    rig.sio.infos[12] = info;
    rig.start();
    QCOMPARE(rig.ports()->itemText(1), QStringLiteral("COM12"));
    QCOMPARE(rig.ports()->itemData(1, Qt::ToolTipRole).toString(), tip);
    // COM3 was given no information and must have no tip, so COM12's text must not spill over to
    // its neighbour.
    QCOMPARE(rig.ports()->itemData(0, Qt::ToolTipRole).toString(), QString());
}

void TestMainWindow::refusedPortsAtStart_data()
{
    QTest::addColumn<QSet<int>>("present");
    QTest::addColumn<PortResults>("refusals");  // port -> sio_open result
    QTest::addColumn<QStringList>("heads");        // first line of each entry, in order
    QTest::addColumn<QStringList>("advice");
    QTest::addColumn<int>("restartHints");         // entries that ask for a new start

    QTest::newRow("adapters without permission")
        << QSet<int>{3, 12} << PortResults{{1, SioDenied}, {2, SioDenied}}
        << QStringList{"打开串口失败: COM1 (/dev/ttyUSB1), COM2 (/dev/ttyUSB2)"}
        << QStringList{"sudo usermod -aG dialout $USER", "重新登录"} << 0;
    // Ports refused for the same reason share an entry, and the entries follow their lowest port:
    // COM1 with COM7, then COM5, then COM9. Two of the three ask for a new start; the permission
    // entry asks for a new login, as the row above shows with its 0.
    QTest::newRow("one entry per reason, in port order")
        << QSet<int>{3} << PortResults{{7, SioBusy}, {1, SioBusy}, {5, SioDenied}, {9, SioNotSerial}}
        << QStringList{"打开串口失败: COM1 (/dev/ttyUSB1), COM7 (/dev/ttyUSB7)",
                       "打开串口失败: COM5 (/dev/ttyUSB5)", "打开串口失败: COM9 (/dev/ttyUSB9)"}
        << QStringList{"其他程序占用", "dialout", "[Ports]"} << 2;
    QTest::newRow("only refused ports") << QSet<int>{} << PortResults{{1, SioDenied}}
                                        << QStringList{"打开串口失败: COM1 (/dev/ttyUSB1)"}
                                        << QStringList{"dialout"} << 0;
    // No entry is expected for these results, since a technician can't do anything about them and
    // each start would repeat them.
    QTest::newRow("numbers without a device and dead devices are no news")
        << QSet<int>{3} << PortResults{{1, SioNoPort}, {2, SioRefused}, {4, -99}} << QStringList{}
        << QStringList{} << 0;
}

void TestMainWindow::refusedPortsAtStart()
{
    QFETCH(QSet<int>, present);
    QFETCH(PortResults, refusals);
    QFETCH(QStringList, heads);
    QFETCH(QStringList, advice);
    QFETCH(int, restartHints);
    Rig rig(present);
    // Refusals and device names must be in place before start(), which tries the ports while it
    // builds the list.
    rig.sio.openResults = refusals;
    for (int port : refusals.keys())
        rig.sio.infos[port].device = QStringLiteral("/dev/ttyUSB%1").arg(port);
    rig.start();

    QStringList listed;
    for (int i = 0; i < rig.ports()->count(); ++i)
        listed << rig.ports()->itemText(i);
    QStringList expectedList;
    for (int port : {3, 12}) {
        if (present.contains(port))
            expectedList << QStringLiteral("COM%1").arg(port);
    }
    QCOMPARE(listed, expectedList);  // still only the ports that open
    // The warning box stays exactly as it was: only when nothing opened.
    QCOMPARE(rig.messages.size(), present.isEmpty() ? 1 : 0);

    const QString log = rig.window->control<QPlainTextEdit>("txtMonitor")->toPlainText();
    QStringList logHeads;
    for (const QString &line : log.split('\n', Qt::SkipEmptyParts)) {
        // Lines indented by four blanks continue an entry, so what is left is one head for each
        // entry.
        if (!line.startsWith("    "))
            logHeads << line;
    }
    QCOMPARE(logHeads, heads);
    // The cast gives both sides of QCOMPARE the same type, as it does not compare different ones.
    QCOMPARE(int(log.count(QStringLiteral("重新启动"))), restartHints);
    for (const QString &text : advice)
        QVERIFY2(log.contains(text), qPrintable(text + " missing in:\n" + log));
}

// As the command line's --port opens it: whatever the list showed, it never
// names another port than the one the monitor box says was refused.
void TestMainWindow::portNamedAtStartThatIsRefused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");  // the list's text after the refusal
    QTest::newRow("not in the list") << "COM14" << "";
    QTest::newRow("in the list, busy now") << "COM12" << "COM12";
}

void TestMainWindow::portNamedAtStartThatIsRefused()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    Rig rig;
    rig.settings->setValue("Config/ComPort", "1");  // COM3 was opened last
    rig.start();
    QCOMPARE(rig.ports()->currentText(), QStringLiteral("COM3"));
    // Set after start(), so COM12 is already in the list and only now turns busy. mid(3) drops
    // "COM", which makes "COM14" port 14.
    rig.sio.openResults[name.mid(3).toInt()] = SioBusy;
    QVERIFY(!rig.window->openPortNamed(name));
    // The list showed COM3 before the attempt. For COM14 it must now be empty, because leaving
    // COM3 would pair its name with another port's refusal.
    QCOMPARE(rig.ports()->currentText(), shown);
    QVERIFY(rig.control<QPlainTextEdit>("txtMonitor")->toPlainText().contains(name));
    QVERIFY(!rig.window->comm().PortOpen());
}

// Beside the list position, the name of the port opened and the device it
// named, for programs that take it up later; a failed open changes neither.
void TestMainWindow::openedPortIsKeptByNameAndDevice()
{
    Rig rig;
    rig.sio.infos[3].device = QStringLiteral("/dev/ttyUSB3");
    rig.sio.infos[5].device = QStringLiteral("/dev/ttyACM0");
    rig.start();
    rig.openFirstPort();
    QVERIFY(rig.window->comm().PortOpen());
    // Name and device are stored together by the successful open and must describe the same port.
    QCOMPARE(storedOpenedPort(*rig.settings).name, QStringLiteral("COM3"));
    QCOMPARE(storedOpenedPort(*rig.settings).device, QStringLiteral("/dev/ttyUSB3"));
    rig.click("cmdClosePort");

    rig.ports()->setCurrentIndex(1);
    // COM12 stays in the list but can no longer be opened.
    rig.sio.present.remove(12);
    rig.click("cmdOpenPort");
    QVERIFY(!rig.window->comm().PortOpen());
    // The position moves to 2 with the attempt, while the stored name remains COM3. After a failed
    // open the two can therefore point to different ports.
    QCOMPARE(rig.settings->value("Config/ComPort").toString(), QStringLiteral("2"));
    QCOMPARE(storedOpenedPort(*rig.settings).name, QStringLiteral("COM3"));

    // A port the list made at start lacks, as the unattended start opens it.
    rig.sio.present.insert(5);
    QVERIFY(rig.window->openPortNamed(QStringLiteral("COM5")));
    QCOMPARE(storedOpenedPort(*rig.settings).name, QStringLiteral("COM5"));
    // The device is replaced along with the name, so nothing of COM3 is left in the entry.
    QCOMPARE(storedOpenedPort(*rig.settings).device, QStringLiteral("/dev/ttyACM0"));
}

// Supplies main() with the QApplication that widgets need.
QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
