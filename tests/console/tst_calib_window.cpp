#include "bus_window.h"
#include "calib_window.h"
#include "certificate.h"
#include "fake_line.h"
#include "free_place.h"
#include "main_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Real time here is only the worker thread's: the run goes on the fake
// line's clock. Deadlines, not expectations.
constexpr int kDeadlineMs = 60000;

// The sensors that are off: module 3's CH1 reads 1.2 °C high, module 4's CH2 0.8 °C low.
double sensorError(int address, int channel)
{
    if (address == 3 && channel == 1)
        return 1.2;
    if (address == 4 && channel == 2)
        return -0.8;
    return 0.0;
}

// The main window over the scripted fake (COM1), and for each window that
// borrows the line a fake rack of modules in a bath on the line's own clock.
struct Rig {
    QTemporaryDir dir;
    QSettings settings{dir.filePath(QStringLiteral("kv37console.conf")), QSettings::IniFormat};
    FakeSio sio;
    FakeClock clock;
    QStringList messages;
    QStringList questions;
    bool answer = true;
    QString openPath;
    QString folderPath = dir.filePath(QStringLiteral("report"));
    std::unique_ptr<frmMain> window;
    QVector<quint8> addresses{1, 2, 3, 4, 5};
    double bathStart = 25.0;
    std::function<void(FakeLine &)> setUp;
    FakeLine *line = nullptr;
    std::shared_ptr<SimBath> bath;

    Rig()
    {
        sio.present = {1};
        window = std::make_unique<frmMain>(sio, clock.source(), settings,
                                           [this](const QString &text, const QString &, MessageIcon) {
                                               messages << text;
                                           });
        Dialogs dialogs;
        dialogs.savePath = [](QWidget *, const QString &, const QString &, const QString &) { return QString(); };
        // The technician brings the bath to the point asked for, then says yes.
        dialogs.confirm = [this](QWidget *, const QString &question) {
            questions << question;
            static const QRegularExpression reference(QStringLiteral("参考 (-?[0-9.]+) ℃"));
            const QRegularExpressionMatch match = reference.match(question);
            if (answer && bath && match.hasMatch())
                bath->step(match.captured(1).toDouble(), match.captured(1).toDouble());
            return answer;
        };
        dialogs.openPath = [this](QWidget *, const QString &, const QString &, const QString &) { return openPath; };
        dialogs.folder = [this](QWidget *, const QString &, const QString &) { return folderPath; };
        window->setDialogs(dialogs);
        window->setWorkerLineFactory([this] {
            auto fake = std::make_unique<FakeLine>(addresses);
            FakeLine *raw = fake.get();
            bath = std::make_shared<SimBath>(bathStart, bathStart, [raw] { return qint64(raw->clock.now); });
            for (Kv37Module &module : fake->modules) {
                module.setBath(bath);
                for (int channel : {1, 2}) {
                    module.setSensorError(channel, sensorError(module.address(), channel));
                    module.setSensorNoise(channel, 0.03);
                }
            }
            // Slow enough for the window to see the run go, in real time.
            fake->realSleepMs = 2;
            if (setUp)
                setUp(*fake);
            line = raw;
            const TickSource tick = fake->tick();
            return WorkerLine{std::move(fake), tick};
        });
        window->show();
        control<QComboBox>("ComboPort")->setCurrentIndex(0);
    }

    template<typename T = QWidget>
    T *control(const char *name) const { return window->control<T>(QString::fromLatin1(name)); }
    void click(const char *name) { QTest::mouseClick(control<QPushButton>(name), Qt::LeftButton); }
    frmCalib *calib() const { return window->calibWindow(); }
    template<typename T = QWidget>
    T *inCalib(const char *name) const { return calib()->findChild<T *>(QString::fromLatin1(name)); }
    void calibClick(const char *name) { QTest::mouseClick(inCalib<QPushButton>(name), Qt::LeftButton); }

    // The plan as a technician types it, with a rule short enough for a test.
    void typePlan(const QString &modules, const QString &points)
    {
        inCalib<QLineEdit>("txtModules")->setText(modules);
        inCalib<QLineEdit>("txtPoints")->setText(points);
        inCalib<QSpinBox>("spnStableFor")->setValue(2);
        inCalib<QSpinBox>("spnSamples")->setValue(3);
        inCalib<QLineEdit>("txtOperator")->setText(QStringLiteral("王工"));
        inCalib<QLineEdit>("txtInstrument")->setText(QStringLiteral("PT100 标准温度计 No. 17"));
        calibClick("cmdFolder");
    }
    bool finished() const { return calib() && !calib()->running(); }

    // The writes that went out on the line: function 06 or 10.
    int writes() const
    {
        int n = 0;
        for (const FakeLine::Sent &s : line->sent)
            n += s.bytes.size() > 1 && (quint8(s.bytes.at(1)) == 0x06 || quint8(s.bytes.at(1)) == 0x10) ? 1 : 0;
        return n;
    }
    Kv37Module &module(int address)
    {
        return *std::find_if(line->modules.begin(), line->modules.end(),
                             [address](const Kv37Module &m) { return m.address() == address; });
    }
    QString row(int address) const { return calib()->rowTexts(address).join(QLatin1Char('|')); }
};

const CalibChannel &channelOf(const CalibRun &run, int address, int channel)
{
    for (const CalibModule &m : run.modules) {
        if (m.address == address)
            return m.channels.at(channel - 1);
    }
    qFatal("no module %d", address);
}

QStringList pdfsIn(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.pdf")}, QDir::Files, QDir::Name);
}

} // namespace

class TestCalibWindow : public QObject
{
    Q_OBJECT

private slots:
    void buttonAndF5BorrowTheLine();
    void adjustBringsTheRackWithinTolerance();
    void checkWritesNothing();
    void aStoppedRunGoesOnFromItsRecord();
    void aPlanThatCannotRunSendsNothing_data();
    void aPlanThatCannotRunSendsNothing();
};

// Beside "多模块监测", reached by Tab after it, and by F5; the window has
// the line to itself and gives it back as it was; the addresses the bus view
// showed last are offered.
void TestCalibWindow::buttonAndF5BorrowTheLine()
{
    Rig rig;
    auto *button = rig.control<QPushButton>("cmdCalib");
    QCOMPARE(button->text(), QStringLiteral("校准与检验"));
    const QString fault = freePlaceFault(rig.window.get(), button, rig.control("cmdBus"));
    QVERIFY2(fault.isEmpty(), qPrintable(fault));

    rig.click("cmdBus");
    rig.window->busWindow()->findChild<QLineEdit *>("txtAddresses")->setText(QStringLiteral("1-3,5"));
    rig.window->busWindow()->startPolling();
    QTRY_VERIFY_WITH_TIMEOUT(rig.window->busWindow()->tileAddresses().size() == 4, kDeadlineMs);
    rig.window->busWindow()->stop();
    QTRY_VERIFY_WITH_TIMEOUT(!rig.window->busWindow()->running(), kDeadlineMs);
    rig.window->busWindow()->close();
    QTRY_VERIFY(!rig.window->busWindow());

    rig.control<QComboBox>("ComboPort")->setCurrentIndex(0);
    rig.click("cmdOpenPort");
    QVERIFY(rig.window->comm().PortOpen());
    rig.window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(rig.window.get()));
    QTest::keyClick(rig.control("CH1"), Qt::Key_F5);
    QVERIFY(rig.calib());
    QVERIFY(!rig.window->comm().PortOpen());
    QCOMPARE(rig.calib()->windowModality(), Qt::WindowModal);
    QVERIFY(rig.calib()->windowTitle().startsWith(QStringLiteral("校准与检验")));
    QCOMPARE(rig.inCalib<QLineEdit>("txtModules")->text(), QStringLiteral("1-3,5"));
    // The others that need the line wait until it is given back.
    rig.window->cmdBus_Click();
    rig.window->cmdDoctor_Click();
    QVERIFY(!rig.window->busWindow() && !rig.window->doctorWindow());
    rig.calib()->close();
    QTRY_VERIFY(!rig.calib());
    QVERIFY(rig.window->comm().PortOpen());

    // A port that was closed stays closed.
    rig.click("cmdClosePort");
    rig.click("cmdCalib");
    QVERIFY(rig.calib());
    rig.calib()->close();
    QTRY_VERIFY(!rig.calib());
    QVERIFY(!rig.window->comm().PortOpen());
    QVERIFY(rig.messages.isEmpty());
}

// Two points, the adjustment at the first: the technician is asked before
// each move of the bath; the offsets take the sensors' errors away, the
// silent module is said, and the folder holds a certificate per module
// measured, the summary and the run.
void TestCalibWindow::adjustBringsTheRackWithinTolerance()
{
    Rig rig;
    rig.setUp = [](FakeLine &line) { line.moduleFaults[5].silent = true; };
    rig.click("cmdCalib");
    QVERIFY(rig.calib());
    rig.typePlan(QStringLiteral("1-5"), QStringLiteral("25.0; 60"));
    QCOMPARE(rig.calib()->folder(), rig.folderPath);
    rig.calibClick("cmdAdjust");
    QVERIFY(rig.calib()->running());
    QVERIFY(!rig.inCalib<QPushButton>("cmdCheck")->isEnabled());
    QVERIFY(rig.inCalib<QPushButton>("cmdStop")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(rig.row(1).contains(QStringLiteral("等待稳定")), kDeadlineMs);
    QTRY_VERIFY_WITH_TIMEOUT(rig.finished(), kDeadlineMs);

    QVERIFY2(rig.messages.isEmpty(), qPrintable(rig.messages.join('\n')));
    const CalibRun &run = *rig.calib()->run();
    QVERIFY(run.complete());
    // As found at 60, then back to 25 for as left, then 60 again.
    QCOMPARE(rig.questions.size(), 3);
    QVERIFY(rig.questions.at(0).contains(QStringLiteral("测试点 2 (参考 60.0 ℃)")));
    QVERIFY(rig.questions.at(1).contains(QStringLiteral("测试点 1 (参考 25.0 ℃)")));
    QVERIFY(rig.questions.at(2).contains(QStringLiteral("测试点 2 (参考 60.0 ℃)")));

    // address | id | stage | CH1 found, result, offset, left, result | CH2 ...
    const QStringList three = rig.calib()->rowTexts(3);
    QCOMPARE(three.size(), 13);
    QCOMPARE(three.mid(0, 3), (QStringList{"3", "4099", "已测(调整后)"}));
    QCOMPARE(three.at(3), QStringLiteral("+1.20 / +1.20"));
    QCOMPARE(three.at(4), QStringLiteral("不合格"));
    QCOMPARE(three.at(5), QStringLiteral("0.0 → -1.2"));
    QCOMPARE(three.at(6), QStringLiteral("+0.00 / +0.00"));
    QCOMPARE(three.at(7), QStringLiteral("合格"));
    QCOMPARE(three.at(10), QStringLiteral("0.0"));  // CH2 was right: left alone
    const QStringList four = rig.calib()->rowTexts(4);
    QCOMPARE(four.at(8), QStringLiteral("-0.80 / -0.80"));
    QCOMPARE(four.at(10), QStringLiteral("0.0 → 0.8"));
    QCOMPARE(four.at(12), QStringLiteral("合格"));
    QCOMPARE(rig.calib()->rowTexts(5).at(2), QStringLiteral("不应答"));
    QCOMPARE(int(qint16(rig.module(3).registerValue(CalibOffset::registerOf(1)))), -12);
    QCOMPARE(int(qint16(rig.module(4).registerValue(CalibOffset::registerOf(2)))), 8);
    QCOMPARE(int(qint16(rig.module(1).registerValue(CalibOffset::registerOf(1)))), 0);
    QVERIFY(rig.calib()->trendPoints() > 2);
    QVERIFY2(rig.calib()->statusText().contains(QStringLiteral("4 个模块合格，0 个不合格，1 个不应答")),
             qPrintable(rig.calib()->statusText()));

    QCOMPARE(pdfsIn(rig.folderPath), (QStringList{"certificate_addr1_id4097.pdf", "certificate_addr2_id4098.pdf",
                                                  "certificate_addr3_id4099.pdf", "certificate_addr4_id4100.pdf"}));
    QFile summary(QDir(rig.folderPath).filePath(calibCsvFileName()));
    QVERIFY(summary.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(summary.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.first(), calibCsvHeader());
    QCOMPARE(lines.size(), 1 + 5 * 2 * 2);
    QString error;
    const std::optional<CalibRun> saved = CalibRun::load(QDir(rig.folderPath).filePath(calibRunFileName()), &error);
    QVERIFY2(saved, qPrintable(error));
    QVERIFY(saved->complete());
    QCOMPARE(saved->plan.operatorName, QStringLiteral("王工"));
    QCOMPARE(channelOf(*saved, 3, 1).newOffset, std::optional<int>(-12));
}

// A check measures and writes nothing, and reports what it found: a broken
// sensor, an error out of tolerance.
void TestCalibWindow::checkWritesNothing()
{
    Rig rig;
    rig.setUp = [](FakeLine &line) { line.modules.at(1).setRegister(0x0029, quint16(qint16(-2048))); };
    rig.click("cmdCalib");
    rig.typePlan(QStringLiteral("1-4"), QStringLiteral("25"));
    rig.calibClick("cmdCheck");
    QTRY_VERIFY_WITH_TIMEOUT(rig.finished(), kDeadlineMs);
    QVERIFY(rig.calib()->run()->complete());
    QCOMPARE(rig.writes(), 0);
    QVERIFY(rig.questions.isEmpty());
    // address | id | stage | CH1 error, result, offset | CH2 ...
    QCOMPARE(rig.calib()->rowTexts(1), (QStringList{"1", "4097", "已测(调整前)", "+0.00", "合格", "0.0", "+0.00", "合格", "0.0"}));
    QCOMPARE(rig.calib()->rowTexts(2).at(2), QStringLiteral("传感器故障"));
    QCOMPARE(rig.calib()->rowTexts(3).mid(3, 2), (QStringList{"+1.20", "不合格"}));
    QCOMPARE(pdfsIn(rig.folderPath).size(), 3);  // not the one with the broken sensor
    QVERIFY(QFileInfo::exists(QDir(rig.folderPath).filePath(calibCsvFileName())));
}

// Stopped at the second point, the window closed: a new one opens the record
// and "检验" measures only what was left, without asking to move the bath again.
void TestCalibWindow::aStoppedRunGoesOnFromItsRecord()
{
    Rig rig;
    // The bath takes a minute of the line's time to get to a new point: long enough to stop on the way.
    rig.setUp = [&rig](FakeLine &) { rig.bath->setSettleMs(60000); };
    rig.click("cmdCalib");
    rig.typePlan(QStringLiteral("1-4"), QStringLiteral("25; 60"));
    rig.calibClick("cmdCheck");
    QTRY_VERIFY_WITH_TIMEOUT(rig.calib()->statusText().contains(QStringLiteral("测试点 2/2")), kDeadlineMs);
    rig.calibClick("cmdStop");
    QTRY_VERIFY_WITH_TIMEOUT(rig.finished(), kDeadlineMs);
    QVERIFY(!rig.calib()->run()->complete());
    QVERIFY2(rig.calib()->statusText().contains(QStringLiteral("已停止")), qPrintable(rig.calib()->statusText()));
    QCOMPARE(rig.questions.size(), 1);
    const CalibMeasure first = channelOf(*rig.calib()->run(), 3, 1).found.at(0);
    QVERIFY(first.taken);
    QVERIFY(!channelOf(*rig.calib()->run(), 3, 1).found.at(1).taken);
    QVERIFY(pdfsIn(rig.folderPath).isEmpty());
    rig.calib()->close();
    QTRY_VERIFY(!rig.calib());

    // Later, the bath at the second point.
    rig.bathStart = 60;
    rig.setUp = nullptr;
    rig.click("cmdCalib");
    rig.openPath = QDir(rig.folderPath).filePath(calibRunFileName());
    rig.calibClick("cmdOpenRun");
    QVERIFY(rig.calib()->run());
    QCOMPARE(rig.inCalib<QLineEdit>("txtModules")->text(), QStringLiteral("1-4"));
    QStringList points;
    for (const QString &point : rig.inCalib<QLineEdit>("txtPoints")->text().split(QLatin1Char(';'))) {
        QString error;
        points << QString::number(*CalibReference::parse(point, &error)->celsius);
    }
    QCOMPARE(points, (QStringList{"25", "60"}));
    QCOMPARE(rig.calib()->rowTexts(3).at(3), QStringLiteral("+1.20 / -"));
    rig.calibClick("cmdCheck");
    QTRY_VERIFY_WITH_TIMEOUT(rig.finished(), kDeadlineMs);
    const CalibRun &run = *rig.calib()->run();
    QVERIFY(run.complete());
    QCOMPARE(rig.questions.size(), 1);
    QCOMPARE(channelOf(run, 3, 1).found.at(0).mean, first.mean);
    QCOMPARE(rig.calib()->rowTexts(3).at(3), QStringLiteral("+1.20 / +1.20"));
    QCOMPARE(rig.calib()->rowTexts(1).at(2), QStringLiteral("已测(调整前)"));
    QCOMPARE(rig.writes(), 0);
    QCOMPARE(pdfsIn(rig.folderPath).size(), 4);
    QVERIFY(rig.messages.isEmpty());
}

void TestCalibWindow::aPlanThatCannotRunSendsNothing_data()
{
    QTest::addColumn<QString>("modules");
    QTest::addColumn<QString>("points");
    QTest::addColumn<bool>("channels");
    QTest::addColumn<int>("adjustPoint");
    QTest::addColumn<QString>("said");

    QTest::newRow("no reference") << "1-4" << "" << true << 1 << "请输入参考";
    QTest::newRow("the reference among the modules") << "1-4" << "25; 3:1" << true << 1 << "模块 3 是参考";
    QTest::newRow("no module") << "" << "25" << true << 1 << "请输入要检验的模块站地址";
    QTest::newRow("an address beyond 247") << "1-300" << "25" << true << 1 << "1 到 247";
    QTest::newRow("a point that is none") << "1-4" << "25; warm" << true << 1 << "测试点 \"warm\"";
    QTest::newRow("no channel") << "1-4" << "25" << false << 1 << "至少选择一个通道";
    QTest::newRow("the adjustment at a point not given") << "1-4" << "25" << true << 2 << "调整点应为 1 到 1";
}

void TestCalibWindow::aPlanThatCannotRunSendsNothing()
{
    QFETCH(QString, modules);
    QFETCH(QString, points);
    QFETCH(bool, channels);
    QFETCH(int, adjustPoint);
    QFETCH(QString, said);
    Rig rig;
    rig.click("cmdCalib");
    rig.typePlan(modules, points);
    rig.inCalib<QCheckBox>("chkCh1")->setChecked(channels);
    rig.inCalib<QCheckBox>("chkCh2")->setChecked(channels);
    rig.inCalib<QSpinBox>("spnAdjustPoint")->setValue(adjustPoint);
    rig.calibClick("cmdAdjust");
    QVERIFY(!rig.calib()->running());
    QCOMPARE(rig.messages.size(), 1);
    QVERIFY2(rig.messages.first().contains(said), qPrintable(rig.messages.first()));
    QCOMPARE(rig.calib()->statusText(), rig.messages.first());
    QTest::qWait(100);
    QVERIFY(rig.line->sent.isEmpty());
    QVERIFY(!rig.line->open);
    QVERIFY(!QFileInfo::exists(rig.folderPath));
}

QTEST_MAIN(TestCalibWindow)
#include "tst_calib_window.moc"
