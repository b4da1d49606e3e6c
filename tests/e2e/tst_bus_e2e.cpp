#include "bus_window.h"
#include "console_rig.h"
#include "kv37sim.h"

#include <QLineEdit>
#include <QProcess>
#include <QtTest>

namespace {

// Deadlines for real time, not expectations.
constexpr int kDeadlineMs = 60000;
constexpr int kSilent = 5;

QVector<quint8> thirtyTwo()
{
    QVector<quint8> addresses;
    for (int a = 1; a <= 32; ++a)
        addresses << quint8(a);
    return addresses;
}

// A bus of 32 virtual modules on a pseudo-terminal, module 5 silent.
struct Bus {
    SimServer server;

    explicit Bus(qint32 baud)
        : server(baud, thirtyTwo())
    {
        server.line().setModuleFault(quint8(kSilent), SimLine::Fault::Silent);
    }
};

// A value taken under `address` is that module's: its address in whole
// degrees above the lone module's, within the drift.
bool isModules(int address, int channel, double value)
{
    const int centre = channel == 0 ? SimLine::busModuleTenths(quint8(address))
                                    : SimLine::busChannelTenths(quint8(address), channel);
    return qAbs(qRound(value * 10) - centre) <= SimLine::kBusDriftSpan;
}

struct Rows {
    QMap<int, int> good;    // address -> rows with values
    QMap<int, int> missed;  // address -> "no reply" rows
    QStringList wrong;      // rows whose values are not their module's
};

// Reads a bus record: every row's values must be its own module's.
Rows readRecord(const QString &path)
{
    Rows rows;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return rows;
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    if (lines.isEmpty() || lines.takeFirst() != QStringLiteral("time,address,ch1_c,ch2_c,module_c,status"))
        rows.wrong << QStringLiteral("no bus header");
    for (const QString &line : std::as_const(lines)) {
        const QStringList f = line.split(QLatin1Char(','));
        if (f.size() != 6) {
            rows.wrong << line;
            continue;
        }
        const int address = f.at(1).toInt();
        if (f.at(5) == QLatin1String("no reply") && f.at(2).isEmpty()) {
            ++rows.missed[address];
            continue;
        }
        const bool own = f.at(5) == QLatin1String("ok") && isModules(address, 1, f.at(2).toDouble())
            && isModules(address, 2, f.at(3).toDouble()) && isModules(address, 0, f.at(4).toDouble());
        if (own)
            ++rows.good[address];
        else
            rows.wrong << line;
    }
    return rows;
}

// The others each had at least `least` readings, the silent one a few.
// allowedMisses: the no-reply rows each answering module may have where a
// loaded machine may delay the virtual module past a deadline.
void verifyBus(const Rows &rows, int least, int leastSilent, int mostSilent, int allowedMisses = 0)
{
    QVERIFY2(rows.wrong.isEmpty(), qPrintable(rows.wrong.mid(0, 5).join('\n')));
    for (int a = 1; a <= 32; ++a) {
        if (a == kSilent)
            continue;
        QVERIFY2(rows.good.value(a) >= least, qPrintable(QStringLiteral("%1: %2 rows").arg(a).arg(rows.good.value(a))));
        QVERIFY2(rows.missed.value(a) <= allowedMisses,
                 qPrintable(QStringLiteral("%1: %2 missed").arg(a).arg(rows.missed.value(a))));
    }
    QVERIFY(!rows.good.contains(kSilent));
    const int silent = rows.missed.value(kSilent);
    QVERIFY2(silent >= leastSilent && silent <= mostSilent, qPrintable(QString::number(silent)));
}

} // namespace

class TestBusEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void kv37ctlWatchesTheBus();
    void consoleWatchesTheBusUnattended();
    void windowScansAndWatches();
};

// Three rounds as fast as the line allows at 115200 bit/s: 31 modules three
// times each, the silent one once or twice, then left to its slower retries.
void TestBusEndToEnd::kv37ctlWatchesTheBus()
{
    Bus bus(115200);
    QVERIFY(bus.server.start());
    QTemporaryDir dir;
    const QString csv = dir.filePath("rack.csv");
    QProcess process;
    process.start(QStringLiteral(KV37CTL_PATH), {"--port", bus.server.slavePath(), "--baud", "115200", "watch",
                                                 "--address", "1-32", "--interval", "0", "--count", "3", "--csv", csv});
    QVERIFY(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, kDeadlineMs));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitCode(), 3);  // a module did not answer
    const QStringList lines = QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    // The silent module is asked again once its late answer can no longer come:
    // within three quick rounds, once or twice.
    QVERIFY2(lines.size() == 31 * 3 + 1 || lines.size() == 31 * 3 + 2, qPrintable(QString::number(lines.size())));
    QVERIFY2(err.contains(QStringLiteral("3 round(s), %1 reading(s)").arg(lines.size())), qPrintable(err));
    const Rows rows = readRecord(csv);
    verifyBus(rows, 3, 1, 2);
    for (int a = 1; a <= 32; ++a)
        QVERIFY(a == kSilent || rows.good.value(a) == 3);
}

// kv37console --port COM1 --bus 1-32 --record: no click, no box; every row its
// module's, the silent module marked and asked rarely while the others go on.
void TestBusEndToEnd::consoleWatchesTheBusUnattended()
{
    Bus bus(9600);
    QVERIFY(bus.server.start());
    QTemporaryDir home;
    QSettings settings(home.filePath("kv37console/kv37console.conf"), QSettings::IniFormat);
    settings.setValue("Ports/COM1", bus.server.slavePath());
    settings.sync();
    const QString record = home.filePath("rack.csv");
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", home.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral(KV37CONSOLE_PATH), {"--port", "COM1", "--bus", "1-32", "--record", record});
    QElapsedTimer clock;
    clock.start();
    // Waits for the rows it counts, whatever the machine's pace: five of every answering module.
    const auto fiveEach = [&] {
        const Rows rows = readRecord(record);
        for (int a = 1; a <= 32; ++a) {
            if (a != kSilent && rows.good.value(a) < 5)
                return false;
        }
        return true;
    };
    QVERIFY(QTest::qWaitFor(fiveEach, kDeadlineMs));
    const qint64 seconds = clock.elapsed() / 1000;
    process.kill();
    process.waitForFinished(5000);
    // Two misses, then one try every few seconds: far fewer than the others' five.
    verifyBus(readRecord(record), 5, 2, 2 + int(seconds * 1000 / BusPoller::kSilentRetryMs) + 1, 2);
}

// "扫描" finds the 31 modules that answer; then the whole list is watched and
// the silent module's tile is marked while every other keeps being read.
void TestBusEndToEnd::windowScansAndWatches()
{
    Bus bus(9600);
    QVERIFY(bus.server.start());
    ConsoleRig console({{1, bus.server.slavePath()}});
    console.window->setWorkerLineFactory([&console] {
        const PortTable table = console.ports;
        return WorkerLine{std::make_unique<QtSioBackend>([table] { return table; }), systemTickCount};
    });
    Dialogs dialogs;
    dialogs.confirm = [](QWidget *, const QString &) { return true; };
    console.window->setDialogs(dialogs);
    console.window->show();
    console.control<QComboBox>("ComboPort")->setCurrentIndex(0);
    console.click("cmdBus");
    frmBus *view = console.window->busWindow();
    QVERIFY(view);
    auto *addresses = view->findChild<QLineEdit *>("txtAddresses");
    addresses->setText(QStringLiteral("1-32"));
    QTest::mouseClick(view->findChild<QPushButton *>("cmdScan"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(view->polling(), kDeadlineMs);
    QCOMPARE(addresses->text(), QStringLiteral("1-4,6-32"));
    QCOMPARE(view->tileAddresses().size(), 31);
    const auto enough = [view](int least) {
        for (int a : view->tileAddresses()) {
            const SeriesStore *store = view->series().store(a);
            if (!store || store->size(SeriesStore::Ch1) < least)
                return false;
        }
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(enough(2), kDeadlineMs);
    for (int a : view->tileAddresses()) {
        const QString text = view->tile(a)->text();
        const QString id = QStringLiteral("ID %1").arg(bus.server.moduleAt(quint8(a))->registerValue(0x0021));
        QVERIFY2(text.contains(id), qPrintable(text));
        const SeriesStore::Stats ch1 = view->series().store(a)->stats(SeriesStore::Ch1, 0);
        const SeriesStore::Stats ch2 = view->series().store(a)->stats(SeriesStore::Ch2, 0);
        QVERIFY2(isModules(a, 1, ch1.min) && isModules(a, 1, ch1.max) && isModules(a, 2, ch2.max),
                 qPrintable(QStringLiteral("%1: %2").arg(a).arg(text)));
    }
    QTest::mouseClick(view->findChild<QPushButton *>("cmdStop"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!view->running(), kDeadlineMs);

    // The typed list with the silent module in it.
    addresses->setText(QStringLiteral("1-32"));
    QTest::mouseClick(view->findChild<QPushButton *>("cmdStart"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(view->tile(kSilent) && view->tile(kSilent)->state() == BusState::NotAnswering, kDeadlineMs);
    const int before = view->series().store(32)->size(SeriesStore::Ch1);
    QTRY_VERIFY_WITH_TIMEOUT(view->series().store(32)->size(SeriesStore::Ch1) >= before + 3, kDeadlineMs);
    QCOMPARE(view->tile(kSilent)->state(), BusState::NotAnswering);
    QVERIFY(view->tile(kSilent)->text().contains(QStringLiteral("无应答")));
    for (int a : {1, 16, 31})
        QCOMPARE(view->tile(a)->state(), BusState::Ok);
    QVERIFY(view->figuresText().contains(QStringLiteral("不应答模块 1 个")));
    view->close();
    QTRY_VERIFY(!console.window->busWindow());
}

QTEST_MAIN(TestBusEndToEnd)
#include "tst_bus_e2e.moc"
