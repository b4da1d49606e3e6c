#include "bus_window.h"
#include "fake_line.h"
#include "free_place.h"
#include "main_window.h"
#include "trend_chart.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Real time here is only the worker thread's: the bus runs on the fake
// line's clock. Deadlines, not expectations.
constexpr int kDeadlineMs = 30000;

// Each module's temperatures tell its address (tenths): CH1 200 + 10a, CH2 300 + 10a.
qint16 ch1Of(int address) { return qint16(200 + 10 * address); }
qint16 ch2Of(int address) { return qint16(300 + 10 * address); }

// The main window over the scripted fake (COM1), and a fake bus for the bus
// view's worker thread, made fresh for each bus window.
struct Rig {
    QTemporaryDir dir;
    QSettings settings{dir.filePath(QStringLiteral("kv37console.conf")), QSettings::IniFormat};
    FakeSio sio;
    FakeClock clock;
    QStringList messages;
    QStringList questions;
    bool answer = true;
    QString savePath;
    std::unique_ptr<frmMain> window;
    QVector<quint8> addresses{3, 4, 7, 12};
    std::function<void(FakeLine &)> setUp;
    FakeLine *line = nullptr;

    Rig()
    {
        sio.present = {1};
        window = std::make_unique<frmMain>(sio, clock.source(), settings,
                                           [this](const QString &text, const QString &, MessageIcon) {
                                               messages << text;
                                           });
        Dialogs dialogs;
        dialogs.savePath = [this](QWidget *, const QString &, const QString &, const QString &) { return savePath; };
        dialogs.confirm = [this](QWidget *, const QString &question) {
            questions << question;
            return answer;
        };
        window->setDialogs(dialogs);
        window->setWorkerLineFactory([this] {
            auto fake = std::make_unique<FakeLine>(addresses);
            for (Kv37Module &module : fake->modules) {
                module.setRegister(0x0028, quint16(ch1Of(module.address())));
                module.setRegister(0x0029, quint16(ch2Of(module.address())));
            }
            // The worker must not outrun the window by hours of fake time.
            fake->realSleepMs = 1;
            if (setUp)
                setUp(*fake);
            line = fake.get();
            const TickSource tick = fake->tick();
            return WorkerLine{std::move(fake), tick};
        });
        window->show();
        // The bus view borrows the port the list names, open or not.
        control<QComboBox>("ComboPort")->setCurrentIndex(0);
    }

    template<typename T = QWidget>
    T *control(const char *name) const { return window->control<T>(QString::fromLatin1(name)); }
    void click(const char *name) { QTest::mouseClick(control<QPushButton>(name), Qt::LeftButton); }
    void openCom1()
    {
        control<QComboBox>("ComboPort")->setCurrentIndex(0);
        click("cmdOpenPort");
    }
    frmBus *bus() const { return window->busWindow(); }
    template<typename T = QWidget>
    T *inBus(const char *name) const { return bus()->findChild<T *>(QString::fromLatin1(name)); }
    void busClick(const char *name) { QTest::mouseClick(inBus<QPushButton>(name), Qt::LeftButton); }
    // Readings of a tile's module the window has taken so far.
    int readingsOf(int address) const
    {
        const SeriesStore *store = bus()->series().store(address);
        return store ? store->size(SeriesStore::Ch1) : 0;
    }
};

// Each of a tile's temperatures is its own module's.
void verifyTile(frmBus *bus, int address)
{
    BusTile *tile = bus->tile(address);
    QVERIFY(tile);
    const QString text = tile->text();
    QVERIFY2(text.contains(QStringLiteral("CH1 %1").arg(ch1Of(address) / 10.0, 0, 'f', 1)), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("CH2 %1").arg(ch2Of(address) / 10.0, 0, 'f', 1)), qPrintable(text));
}

QStringList linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

} // namespace

class TestBusWindow : public QObject
{
    Q_OBJECT

private slots:
    void buttonInAFreePlace();
    void scanFindsTheModulesThenReadsThem();
    void scanStops();
    void typedListMarksTheSilentModule();
    void tileTakesItsModuleToTheMainWindow();
    void closingAsksWhileRunning();
    void refusesAListThatIsNoList();
    void portThatDoesNotOpenIsSaid();
};

// Beside the controls of the window, where none of them is, reached by Tab
// after "通讯诊断", and by F4; the bus view has the line to itself and gives
// it back as it was.
void TestBusWindow::buttonInAFreePlace()
{
    Rig rig;
    auto *button = rig.control<QPushButton>("cmdBus");
    QCOMPARE(button->text(), QStringLiteral("多模块监测"));
    const QString fault = freePlaceFault(rig.window.get(), button, rig.control("cmdDoctor"));
    QVERIFY2(fault.isEmpty(), qPrintable(fault));

    rig.openCom1();
    QVERIFY(rig.window->comm().PortOpen());
    QTest::keyClick(rig.control("CH1"), Qt::Key_F4);
    QVERIFY(rig.bus());
    QVERIFY(!rig.window->comm().PortOpen());
    QCOMPARE(rig.bus()->windowModality(), Qt::WindowModal);
    QVERIFY(rig.bus()->windowTitle().startsWith(QStringLiteral("多模块监测")));
    rig.bus()->close();
    QTRY_VERIFY(!rig.bus());
    QVERIFY(rig.window->comm().PortOpen());
}

// "扫描" asks 1-16 with a progress bar, finds 3, 4 and 12 (7 is silent),
// and reads them at once, each tile with its own module's values.
void TestBusWindow::scanFindsTheModulesThenReadsThem()
{
    Rig rig;
    rig.setUp = [](FakeLine &line) { line.moduleFaults[7].silent = true; };
    rig.click("cmdBus");
    QVERIFY(rig.bus());
    rig.inBus<QLineEdit>("txtAddresses")->setText(QStringLiteral("1-16"));
    rig.busClick("cmdScan");
    QTRY_VERIFY_WITH_TIMEOUT(rig.bus()->polling(), kDeadlineMs);
    QCOMPARE(rig.inBus<QProgressBar>("barScan")->maximum(), 16);
    QCOMPARE(rig.inBus<QProgressBar>("barScan")->value(), 16);
    QCOMPARE(rig.bus()->tileAddresses(), (QList<int>{3, 4, 12}));
    QCOMPARE(rig.inBus<QLineEdit>("txtAddresses")->text(), QStringLiteral("3-4,12"));
    QTRY_VERIFY_WITH_TIMEOUT(rig.readingsOf(3) >= 3 && rig.readingsOf(12) >= 3, kDeadlineMs);
    for (int address : {3, 4, 12}) {
        verifyTile(rig.bus(), address);
        const QString id = QStringLiteral("ID %1").arg(0x1000 + address);
        QVERIFY2(rig.bus()->tile(address)->text().contains(id), qPrintable(rig.bus()->tile(address)->text()));
        QCOMPARE(rig.bus()->tile(address)->state(), BusState::Ok);
    }
    QTRY_VERIFY_WITH_TIMEOUT(rig.bus()->figuresText().contains(QStringLiteral("每秒读数")), kDeadlineMs);
    rig.busClick("cmdStop");
    QTRY_VERIFY_WITH_TIMEOUT(!rig.bus()->running(), kDeadlineMs);
}

void TestBusWindow::scanStops()
{
    Rig rig;
    rig.setUp = [](FakeLine &line) { line.realSleepMs = 20; };
    rig.click("cmdBus");
    rig.busClick("cmdScan");  // 1-247
    QTRY_VERIFY_WITH_TIMEOUT(rig.inBus<QProgressBar>("barScan")->value() >= 2, kDeadlineMs);
    rig.busClick("cmdStop");
    QTRY_VERIFY_WITH_TIMEOUT(!rig.bus()->running(), kDeadlineMs);
    QVERIFY(rig.inBus<QProgressBar>("barScan")->value() < 247);
    QVERIFY2(rig.bus()->statusText().contains(QStringLiteral("扫描已停止")), qPrintable(rig.bus()->statusText()));
    QVERIFY(!rig.bus()->polling());
}

// A typed list with a module that never answers: its tile is marked, the
// others keep being read, and every row of the record is its module's.
void TestBusWindow::typedListMarksTheSilentModule()
{
    Rig rig;
    rig.setUp = [](FakeLine &line) { line.moduleFaults[7].silent = true; };
    rig.savePath = rig.dir.filePath(QStringLiteral("rack.csv"));
    rig.click("cmdBus");
    rig.inBus<QLineEdit>("txtAddresses")->setText(QStringLiteral("3,4,7,12"));
    rig.busClick("cmdRecord");
    QVERIFY(rig.bus()->record().isOpen());
    rig.busClick("cmdStart");
    QTRY_VERIFY_WITH_TIMEOUT(rig.bus()->tile(7)->state() == BusState::NotAnswering, kDeadlineMs);
    const int before = rig.readingsOf(3);
    QTRY_VERIFY_WITH_TIMEOUT(rig.readingsOf(3) >= before + 20, kDeadlineMs);
    QCOMPARE(rig.bus()->tile(7)->state(), BusState::NotAnswering);
    QVERIFY(rig.bus()->tile(7)->text().contains(QStringLiteral("无应答")));
    for (int address : {3, 4, 12})
        verifyTile(rig.bus(), address);
    rig.busClick("cmdStop");
    QTRY_VERIFY_WITH_TIMEOUT(!rig.bus()->running(), kDeadlineMs);
    rig.busClick("cmdRecord");  // stops the record
    QVERIFY(!rig.bus()->record().isOpen());

    const QStringList lines = linesOf(rig.savePath);
    QCOMPARE(lines.first(), QStringLiteral("time,address,ch1_c,ch2_c,module_c,status"));
    QVERIFY(lines.size() > 40);
    int silentRows = 0;
    for (const QString &line : lines.mid(1)) {
        const QStringList f = line.split(QLatin1Char(','));
        QCOMPARE(f.size(), 6);
        const int address = f.at(1).toInt();
        if (address == 7) {
            QCOMPARE(f.at(5), QStringLiteral("no reply"));
            ++silentRows;
            continue;
        }
        QCOMPARE(f.at(5), QStringLiteral("ok"));
        QCOMPARE(qRound(f.at(2).toDouble() * 10), int(ch1Of(address)));
        QCOMPARE(qRound(f.at(3).toDouble() * 10), int(ch2Of(address)));
    }
    // Two misses, then one try every kSilentRetryMs of the bus's time.
    const int most = 2 + int(rig.line->clock.now / BusPoller::kSilentRetryMs) + 1;
    QVERIFY2(silentRows >= 2 && silentRows <= most, qPrintable(QStringLiteral("%1 of %2").arg(silentRows).arg(most)));
    QVERIFY(rig.readingsOf(3) >= 10 * silentRows);
}

// A tile opens its module's trend; from there the module goes to the main
// window: the bus view ends, the port opens again, the address is selected.
void TestBusWindow::tileTakesItsModuleToTheMainWindow()
{
    Rig rig;
    rig.openCom1();
    rig.click("cmdBus");
    rig.inBus<QLineEdit>("txtAddresses")->setText(QStringLiteral("3-4"));
    rig.busClick("cmdStart");
    QTRY_VERIFY_WITH_TIMEOUT(rig.readingsOf(4) >= 3, kDeadlineMs);
    QTest::mouseClick(rig.bus()->tile(4), Qt::LeftButton);
    frmBusTrend *trend = rig.bus()->trendWindow();
    QVERIFY(trend);
    QCOMPARE(trend->address(), 4);
    QTRY_VERIFY(trend->isVisible());
    QVERIFY(trend->findChild<TrendChart *>());
    QTRY_VERIFY_WITH_TIMEOUT(trend->findChild<QLabel *>("labStats")->text().contains(QStringLiteral("CH1: 最新 24.0")),
                             kDeadlineMs);
    QTest::mouseClick(trend->findChild<QPushButton *>("cmdConfigure"), Qt::LeftButton);
    QTRY_VERIFY(!rig.bus());
    QCOMPARE(rig.control<QLineEdit>("Slaveaddr")->text(), QStringLiteral("4"));
    QVERIFY(rig.window->comm().PortOpen());
    QVERIFY(rig.control<QPlainTextEdit>("txtMonitor")->toPlainText().contains(QStringLiteral("站地址 4")));
    QVERIFY(rig.messages.isEmpty());
}

void TestBusWindow::closingAsksWhileRunning()
{
    Rig rig;
    rig.click("cmdBus");
    rig.inBus<QLineEdit>("txtAddresses")->setText(QStringLiteral("3"));
    rig.busClick("cmdStart");
    QTRY_VERIFY_WITH_TIMEOUT(rig.readingsOf(3) >= 1, kDeadlineMs);
    rig.answer = false;
    QVERIFY(!rig.bus()->close());
    QVERIFY(rig.bus()->running());
    rig.answer = true;
    QVERIFY(rig.bus()->close());
    QTRY_VERIFY(!rig.bus());
    QCOMPARE(rig.questions.size(), 2);
}

void TestBusWindow::refusesAListThatIsNoList()
{
    Rig rig;
    rig.click("cmdBus");
    rig.inBus<QLineEdit>("txtAddresses")->setText(QStringLiteral("1-300"));
    rig.busClick("cmdStart");
    QVERIFY(!rig.bus()->running());
    QVERIFY(rig.bus()->statusText().contains(QStringLiteral("1 到 247")));
    QVERIFY(rig.bus()->tileAddresses().isEmpty());
}

// The worker opens the line: its failure comes back in words, also to the
// unattended start, and the view is ready for another try.
void TestBusWindow::portThatDoesNotOpenIsSaid()
{
    Rig rig;
    rig.setUp = [](FakeLine &line) { line.openResult = SioBusy; };
    rig.click("cmdBus");
    QSignalSpy failed(rig.bus(), &frmBus::runFailed);
    QString why;
    QVERIFY(rig.bus()->startUnattended(QStringLiteral("1-4"), QString(), &why));
    QTRY_VERIFY_WITH_TIMEOUT(!rig.bus()->running(), kDeadlineMs);
    QCOMPARE(failed.size(), 1);
    const QString reason = failed.first().first().toString();
    QVERIFY2(reason.contains(QStringLiteral("COM1")), qPrintable(reason));
    QVERIFY(rig.bus()->statusText().contains(QStringLiteral("COM1")));
    QVERIFY(rig.inBus<QPushButton>("cmdStart")->isEnabled());
    QVERIFY(rig.messages.isEmpty());
}

QTEST_MAIN(TestBusWindow)
#include "tst_bus_window.moc"
