#include "bus_window.h"
#include "fake_line.h"
#include "line_dialog.h"
#include "main_window.h"
#include "mqtt_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Real time here is only the worker threads': each line runs on its fake
// line's clock. Deadlines, not expectations.
constexpr int kDeadlineMs = 30000;

// A module's CH1 tells its line and its address (tenths): 100 × (line + 1) + address.
int ch1Of(int line, int address) { return 100 * (line + 1) + address; }

// A line whose adapter can be unplugged and plugged in again while a worker uses it.
class PluggableLine : public FakeLine
{
public:
    using FakeLine::FakeLine;
    std::atomic_bool unplugged{false};
    int sio_open(int port) override { return unplugged ? SioNoDevice : FakeLine::sio_open(port); }
};

// The main window over the scripted fake (COM1 and COM2), and a fake line of
// modules for each line a bus view makes, in the order it makes them.
struct Rig {
    QTemporaryDir dir;
    QSettings settings{dir.filePath(QStringLiteral("kv37console.conf")), QSettings::IniFormat};
    FakeSio sio;
    FakeClock clock;
    QStringList messages;
    QString savePath;
    std::unique_ptr<frmMain> window;
    // By the order the lines are made: their modules, and how their adapters start.
    QList<QVector<quint8>> modules;
    QList<bool> unplugged;
    QList<PluggableLine *> lines;

    Rig()
    {
        sio.present = {1, 2};
        window = std::make_unique<frmMain>(sio, clock.source(), settings,
                                           [this](const QString &text, const QString &, MessageIcon) {
                                               messages << text;
                                           });
        Dialogs dialogs;
        dialogs.savePath = [this](QWidget *, const QString &, const QString &, const QString &) { return savePath; };
        dialogs.confirm = [](QWidget *, const QString &) { return true; };
        window->setDialogs(dialogs);
        window->setWorkerLineFactory([this] {
            const int index = int(lines.size());
            auto fake = std::make_unique<PluggableLine>(modules.value(index, {1, 2, 3, 4}));
            for (Kv37Module &module : fake->modules)
                module.setRegister(0x0028, quint16(ch1Of(index, module.address())));
            fake->unplugged = unplugged.value(index, false);
            // The worker must not outrun the window by hours of fake time.
            fake->realSleepMs = 1;
            lines << fake.get();
            const TickSource tick = fake->tick();
            return WorkerLine{std::move(fake), tick};
        });
        window->show();
        window->control<QComboBox>(QStringLiteral("ComboPort"))->setCurrentIndex(0);
    }

    frmBus *bus() const { return window->busWindow(); }
    template<typename T = QWidget>
    T *inBus(const char *name) const { return bus()->findChild<T *>(QString::fromLatin1(name)); }
    void busClick(const char *name) { QTest::mouseClick(inBus<QPushButton>(name), Qt::LeftButton); }
    // Readings of a module of a line the view has taken so far.
    int readingsOf(int line, int address) const
    {
        const SeriesStore *store = bus()->series(line).store(address);
        return store ? store->size(SeriesStore::Ch1) : 0;
    }
    // The bus view of COM1 from the main window, reading modules 1 to 4.
    void watchCom1()
    {
        window->cmdBus_Click();
        QVERIFY(bus());
        inBus<QLineEdit>("txtAddresses")->setText(QStringLiteral("1-4"));
        busClick("cmdStart");
        QTRY_VERIFY_WITH_TIMEOUT(readingsOf(0, 4) >= 2, kDeadlineMs);
    }
    frmAddLine *askForLine(const QString &port, const QString &name, const QString &addresses, bool scan = false)
    {
        busClick("cmdAddLine");
        frmAddLine *dialog = bus()->lineDialog();
        if (!dialog)
            return nullptr;
        dialog->findChild<QComboBox *>(QStringLiteral("cboLinePort"))->setEditText(port);
        if (!name.isNull())
            dialog->findChild<QLineEdit *>(QStringLiteral("txtLineName"))->setText(name);
        dialog->findChild<QLineEdit *>(QStringLiteral("txtLineAddresses"))->setText(addresses);
        dialog->findChild<QCheckBox *>(QStringLiteral("chkLineScan"))->setChecked(scan);
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("ok")), Qt::LeftButton);
        return dialog;
    }
    frmMqtt *askForBroker(const QString &url, const QString &ca, bool insecure, const QString &auth)
    {
        busClick("cmdMqtt");
        frmMqtt *dialog = bus()->mqttDialog();
        if (!dialog)
            return nullptr;
        dialog->findChild<QLineEdit *>(QStringLiteral("txtMqttUrl"))->setText(url);
        dialog->findChild<QLineEdit *>(QStringLiteral("txtMqttCa"))->setText(ca);
        dialog->findChild<QCheckBox *>(QStringLiteral("chkMqttInsecure"))->setChecked(insecure);
        dialog->findChild<QLineEdit *>(QStringLiteral("txtMqttAuth"))->setText(auth);
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("ok")), Qt::LeftButton);
        return dialog;
    }
    QString file(const QString &name, const QByteArray &text, QFileDevice::Permissions permissions)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
            return QString();
        f.close();
        f.setPermissions(permissions);
        return path;
    }
};

QList<PlantLine> plant(const QStringList &names, const QStringList &ports)
{
    QList<PlantLine> lines;
    for (int i = 0; i < names.size(); ++i)
        lines.append({names.at(i), ports.at(i), LineFraming{}, {1, 2, 3, 4}});
    return lines;
}

QStringList linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

} // namespace

class TestPlantWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void plantLinesEachInTheirGroup();
    void lineThatDoesNotOpenIsMarkedAndTriedAgain();
    void lineAddedToARunningView();
    void lineRefused_data();
    void lineRefused();
    void gatewayGetsAComNumberOnce();
    void brokerRefused_data();
    void brokerRefused();
    void brokerChoiceKeptWithoutSecrets();
};

void TestPlantWindow::initTestCase()
{
    // The spool goes to the test's own data folder.
    QStandardPaths::setTestModeEnabled(true);
    qunsetenv(MqttTarget::kUserVariable);
    qunsetenv(MqttTarget::kPasswordVariable);
}

void TestPlantWindow::init()
{
    QDir(QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)).filePath(QStringLiteral("mqtt-spool")))
        .removeRecursively();
}

// Three lines, each in a group under its name with its figures, each tile
// with its own line's module's values, one record with the line column.
void TestPlantWindow::plantLinesEachInTheirGroup()
{
    Rig rig;
    const QStringList names{"chamber1", "chamber2", "gateway"};
    const QStringList ports{"COM1", "COM2", "modbus-tcp://127.0.0.1:5020"};
    rig.window->openPlant(plant(names, ports), {1, 2, 101});
    QVERIFY(rig.bus());
    QCOMPARE(rig.bus()->lineCount(), 3);
    QVERIFY(rig.bus()->windowTitle().contains(QStringLiteral("chamber1, chamber2, gateway")));
    QCOMPARE(rig.inBus<QLineEdit>("txtAddresses")->text(), QStringLiteral("1-4"));
    QString why;
    const QString record = rig.dir.filePath(QStringLiteral("plant.csv"));
    QVERIFY2(rig.bus()->startAll(record, &why), qPrintable(why));
    QTRY_VERIFY_WITH_TIMEOUT(rig.readingsOf(0, 4) >= 3 && rig.readingsOf(1, 4) >= 3 && rig.readingsOf(2, 4) >= 3,
                             kDeadlineMs);
    QTRY_VERIFY_WITH_TIMEOUT(rig.bus()->lineHeaderText(2).contains(QStringLiteral("每秒读数")), kDeadlineMs);
    for (int line = 0; line < 3; ++line) {
        const QString header = rig.bus()->lineHeaderText(line);
        QVERIFY2(header.startsWith(names.at(line)) && header.contains(ports.at(line)), qPrintable(header));
        QVERIFY(!rig.bus()->lineDown(line));
        QCOMPARE(rig.bus()->tileAddresses(line), (QList<int>{1, 2, 3, 4}));
        for (int address = 1; address <= 4; ++address) {
            const QString text = rig.bus()->tile(line, address)->text();
            QVERIFY2(text.contains(QStringLiteral("CH1 %1").arg(ch1Of(line, address) / 10.0, 0, 'f', 1)), qPrintable(text));
        }
    }
    QVERIFY(rig.bus()->figuresText().startsWith(QStringLiteral("3 条线路")));
    // No module of a plant goes to the main window: it has lent it no port.
    QVERIFY(!rig.bus()->tile(0, 1)->toolTip().contains(QStringLiteral("在主窗口中配置")));
    rig.busClick("cmdStop");
    QTRY_VERIFY_WITH_TIMEOUT(!rig.bus()->running(), kDeadlineMs);
    rig.busClick("cmdRecord");  // stops the record
    rig.bus()->close();
    QTRY_VERIFY(!rig.bus());

    const QStringList rows = linesOf(record);
    QCOMPARE(rows.first(), QStringLiteral("time,line,address,ch1_c,ch2_c,module_c,status"));
    QSet<QString> seen;
    for (const QString &row : rows.mid(1)) {
        const QStringList f = row.split(QLatin1Char(','));
        QCOMPARE(f.size(), 7);
        const int line = int(names.indexOf(f.at(1)));
        QVERIFY2(line >= 0, qPrintable(row));
        QCOMPARE(f.at(6), QStringLiteral("ok"));
        QCOMPARE(qRound(f.at(3).toDouble() * 10), ch1Of(line, f.at(2).toInt()));
        seen << f.at(1);
    }
    QCOMPARE(seen.size(), 3);
}

// A line whose adapter is unplugged is marked in its header while the
// others go on; it is tried again and read once the adapter is back.
void TestPlantWindow::lineThatDoesNotOpenIsMarkedAndTriedAgain()
{
    Rig rig;
    rig.unplugged = {false, true, false};
    rig.window->openPlant(plant({"chamber1", "chamber2", "chamber3"}, {"COM1", "COM2", "/dev/ttyUSB7"}), {1, 2, 101});
    QSignalSpy changes(rig.bus(), &frmBus::lineChanged);
    QString why;
    QVERIFY2(rig.bus()->startAll(QString(), &why), qPrintable(why));
    QTRY_VERIFY_WITH_TIMEOUT(rig.bus()->lineDown(1), kDeadlineMs);
    const int first = rig.readingsOf(0, 1);
    const int third = rig.readingsOf(2, 1);
    QTRY_VERIFY_WITH_TIMEOUT(rig.readingsOf(0, 1) >= first + 5 && rig.readingsOf(2, 1) >= third + 5, kDeadlineMs);
    QVERIFY(rig.bus()->lineDown(1));
    const QString header = rig.bus()->lineHeaderText(1);
    QVERIFY2(header.contains(QStringLiteral("线路断开")) && header.contains(QStringLiteral("COM2"))
                 && header.contains(QStringLiteral("设备不存在")),
             qPrintable(header));
    QVERIFY(!rig.bus()->lineDown(0) && !rig.bus()->lineDown(2));
    QCOMPARE(rig.readingsOf(1, 1), 0);
    QVERIFY(rig.bus()->running());
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes.first().at(0).toString(), QStringLiteral("chamber2"));
    QCOMPARE(changes.first().at(1).toBool(), false);

    rig.lines.at(1)->unplugged = false;
    QTRY_VERIFY_WITH_TIMEOUT(rig.readingsOf(1, 4) >= 2, kDeadlineMs);
    QVERIFY(!rig.bus()->lineDown(1));
    QCOMPARE(changes.size(), 2);
    QCOMPARE(changes.last().at(1).toBool(), true);
    QTRY_VERIFY_WITH_TIMEOUT(rig.bus()->lineHeaderText(1).contains(QStringLiteral("每秒读数")), kDeadlineMs);
    QVERIFY(rig.messages.isEmpty());
}

// "添加线路…" while the main window's line is read: a port of the list, its
// modules found by a scan, read beside the first line, each under its name.
void TestPlantWindow::lineAddedToARunningView()
{
    Rig rig;
    rig.modules = {{1, 2, 3, 4}, {2, 5}};
    rig.watchCom1();
    QCOMPARE(rig.bus()->lineHeaderText(0), QString());  // one line: no header
    rig.busClick("cmdAddLine");
    frmAddLine *dialog = rig.bus()->lineDialog();
    QVERIFY(dialog);
    auto *ports = dialog->findChild<QComboBox *>(QStringLiteral("cboLinePort"));
    QCOMPARE(ports->currentText(), QStringLiteral("COM2"));  // the port watched already is not offered
    QCOMPARE(ports->findText(QStringLiteral("COM1")), -1);
    QCOMPARE(dialog->findChild<QLineEdit *>(QStringLiteral("txtLineName"))->text(), QStringLiteral("COM2"));
    dialog->findChild<QLineEdit *>(QStringLiteral("txtLineAddresses"))->setText(QStringLiteral("1-8"));
    dialog->findChild<QCheckBox *>(QStringLiteral("chkLineScan"))->setChecked(true);
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("ok")), Qt::LeftButton);
    QTRY_VERIFY(!rig.bus()->lineDialog());

    QCOMPARE(rig.bus()->lineCount(), 2);
    QCOMPARE(rig.bus()->lineName(1), QStringLiteral("COM2"));
    QTRY_VERIFY_WITH_TIMEOUT(rig.bus()->tileAddresses(1) == (QList<int>{2, 5}), kDeadlineMs);
    QTRY_VERIFY_WITH_TIMEOUT(rig.readingsOf(1, 5) >= 3, kDeadlineMs);
    const QString tile = rig.bus()->tile(1, 5)->text();
    QVERIFY2(tile.contains(QStringLiteral("CH1 %1").arg(ch1Of(1, 5) / 10.0, 0, 'f', 1)), qPrintable(tile));
    const int first = rig.readingsOf(0, 4);
    QTRY_VERIFY_WITH_TIMEOUT(rig.readingsOf(0, 4) >= first + 3, kDeadlineMs);
    QVERIFY(rig.bus()->lineHeaderText(0).startsWith(QStringLiteral("COM1")));
    QVERIFY(rig.bus()->lineHeaderText(1).startsWith(QStringLiteral("COM2")));
    QVERIFY(rig.bus()->windowTitle().contains(QStringLiteral("COM1, COM2")));
    // Only the main window's own line hands a module over.
    QVERIFY(rig.bus()->tile(0, 4)->toolTip().contains(QStringLiteral("在主窗口中配置")));
    QVERIFY(!rig.bus()->tile(1, 5)->toolTip().contains(QStringLiteral("在主窗口中配置")));
    rig.busClick("cmdStop");
    QTRY_VERIFY_WITH_TIMEOUT(!rig.bus()->running(), kDeadlineMs);
}

void TestPlantWindow::lineRefused_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("name");  // null: the one the port suggests
    QTest::addColumn<QString>("addresses");
    QTest::addColumn<bool>("recording");
    QTest::addColumn<QString>("says");

    QTest::newRow("the port another line watches") << "COM1" << QString() << "1-4" << false << "COM1 已由线路 COM1 监测";
    QTest::newRow("the name another line has") << "COM2" << "com1" << "1-4" << false << "线路名称 COM1 已有";
    QTest::newRow("a name with a space") << "COM2" << "oven 2" << "1-4" << false << "线路名称应为 1 到 64 个字符";
    QTest::newRow("a name with a slash") << "COM2" << "oven/2" << "1-4" << false << "线路名称应为 1 到 64 个字符";
    QTest::newRow("addresses beyond 247") << "COM2" << QString() << "1-300" << false << "1 到 247";
    QTest::newRow("no port at all") << "ttyS0" << "oven" << "1-4" << false << "端口应为端口列表中的 COMn";
    QTest::newRow("a gateway's address cut short") << "modbus-tcp://[::1" << "oven" << "1-4" << false
                                                   << "网关地址格式错误";
    QTest::newRow("a record without a line column") << "COM2" << QString() << "1-4" << true << "请先停止记录";
}

// Each refusal is said in the dialog, which stays open; nothing is added and
// no port is mapped.
void TestPlantWindow::lineRefused()
{
    QFETCH(QString, port);
    QFETCH(QString, name);
    QFETCH(QString, addresses);
    QFETCH(bool, recording);
    QFETCH(QString, says);
    Rig rig;
    rig.watchCom1();
    if (recording) {
        rig.savePath = rig.dir.filePath(QStringLiteral("rack.csv"));
        rig.busClick("cmdRecord");
        QVERIFY(rig.bus()->record().isOpen());
    }
    frmAddLine *dialog = rig.askForLine(port, name, addresses);
    QVERIFY(dialog);
    QCOMPARE(rig.bus()->lineDialog(), dialog);
    QVERIFY(dialog->isVisible());
    QVERIFY2(dialog->status().contains(says), qPrintable(dialog->status()));
    QCOMPARE(rig.bus()->lineCount(), 1);
    QCOMPARE(rig.lines.size(), 1);
    QVERIFY(rig.settings.childGroups().indexOf(QStringLiteral("Ports")) < 0);
    QCOMPARE(rig.bus()->lineHeaderText(0), QString());
    dialog->reject();
}

// A gateway typed in the dialog gets a COM number in the port table and the
// port list, as "添加网络端口…" gives one; the same gateway is not added twice.
void TestPlantWindow::gatewayGetsAComNumberOnce()
{
    Rig rig;
    rig.watchCom1();
    const QString gateway = QStringLiteral("modbus-tcp://127.0.0.1:5020");
    rig.askForLine(gateway, QString(), QStringLiteral("1-4"));
    QTRY_VERIFY(!rig.bus()->lineDialog());
    QCOMPARE(rig.bus()->lineCount(), 2);
    QCOMPARE(rig.bus()->lineName(1), QStringLiteral("127.0.0.1_5020"));
    rig.settings.sync();
    QCOMPARE(rig.settings.value(QStringLiteral("Ports/COM20")).toString(), gateway);
    auto *ports = rig.window->control<QComboBox>(QStringLiteral("ComboPort"));
    QVERIFY(ports->findText(QStringLiteral("COM20")) >= 0);
    // The main window's selection still names the port it lent.
    QCOMPARE(ports->currentText(), QStringLiteral("COM1"));
    QTRY_VERIFY_WITH_TIMEOUT(rig.readingsOf(1, 4) >= 2, kDeadlineMs);
    QVERIFY(rig.bus()->lineHeaderText(1).contains(gateway));

    frmAddLine *again = rig.askForLine(gateway, QStringLiteral("again"), QStringLiteral("1-4"));
    QVERIFY(again && again->isVisible());
    QVERIFY2(again->status().contains(QStringLiteral("已由线路 127.0.0.1_5020 监测")), qPrintable(again->status()));
    QCOMPARE(rig.bus()->lineCount(), 2);
    again->reject();
    rig.settings.sync();
    rig.settings.beginGroup(QStringLiteral("Ports"));
    QCOMPARE(rig.settings.childKeys(), QStringList{QStringLiteral("COM20")});
    rig.settings.endGroup();
}

void TestPlantWindow::brokerRefused_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("ca");  // "ca.pem": a file made for the row
    QTest::addColumn<bool>("insecure");
    QTest::addColumn<QString>("auth");  // "auth": a file readable by all
    QTest::addColumn<QString>("says");

    QTest::newRow("not an MQTT address") << "http://broker/plant" << "" << false << "" << "服务器地址有误";
    QTest::newRow("no topic prefix") << "mqtt://broker" << "" << false << "" << "no topic prefix";
    QTest::newRow("a password in the address") << "mqtt://me:secret@broker/plant" << "" << false << ""
                                               << "must not hold a user name or password";
    QTest::newRow("mqtts without a CA") << "mqtts://broker/plant" << "" << false << "" << "CA 证书文件";
    QTest::newRow("a CA that is not there") << "mqtts://broker/plant" << "missing.pem" << false << ""
                                            << "无法读取 CA 证书文件";
#ifdef Q_OS_UNIX
    // Windows has no mode bits to check.
    QTest::newRow("credentials all can read") << "mqtt://broker/plant" << "" << false << "auth" << "chmod 600";
#endif
}

void TestPlantWindow::brokerRefused()
{
    QFETCH(QString, url);
    QFETCH(QString, ca);
    QFETCH(bool, insecure);
    QFETCH(QString, auth);
    QFETCH(QString, says);
    Rig rig;
    rig.watchCom1();
    const QString authFile = auth.isEmpty() ? QString()
                                            : rig.file(QStringLiteral("auth"), "user=kv37\npassword=x\n",
                                                       kOwnerOnly | QFileDevice::ReadOther);
    frmMqtt *dialog = rig.askForBroker(url, ca.isEmpty() ? QString() : rig.dir.filePath(ca), insecure, authFile);
    QVERIFY(dialog);
    QCOMPARE(rig.bus()->mqttDialog(), dialog);
    QVERIFY2(dialog->status().contains(says), qPrintable(dialog->status()));
    QVERIFY(!rig.bus()->publishing());
    rig.settings.sync();
    QVERIFY(!rig.settings.childGroups().contains(QStringLiteral("Mqtt")));
    QVERIFY2(!dialog->status().contains(QStringLiteral("secret")), qPrintable(dialog->status()));
    dialog->reject();
}

// An accepted broker: its address and the paths of its CA and credentials
// are kept, the user name and password nowhere; a broker that is away is
// said in the view while every line goes on reading and recording.
void TestPlantWindow::brokerChoiceKeptWithoutSecrets()
{
    Rig rig;
    rig.watchCom1();
    rig.savePath = rig.dir.filePath(QStringLiteral("rack.csv"));
    rig.busClick("cmdRecord");
    const QString ca = rig.file(QStringLiteral("ca.pem"), "not checked before a connection\n", kOwnerOnly);
    const QString auth = rig.file(QStringLiteral("auth"), "user=kv37-tester\npassword=s3cret-Pa55\n", kOwnerOnly);
    // Port 1 of this machine: nobody listens there.
    const QString url = QStringLiteral("mqtts://127.0.0.1:1/plant");
    frmMqtt *dialog = rig.askForBroker(url, ca, false, auth);
    QVERIFY(dialog);
    if (!MqttTarget::tlsAvailable()) {
        // The Windows build's MQTT library has no TLS: the dialog says so and stays.
        QTRY_VERIFY(dialog->status().contains(QStringLiteral("mqtts is not available")));
        dialog->reject();
        QSKIP("the rest takes mqtts, which this build's MQTT library cannot speak");
    }
    QTRY_VERIFY(!rig.bus()->mqttDialog());
    QVERIFY(rig.bus()->publishing());
    QCOMPARE(rig.inBus<QPushButton>("cmdMqtt")->text(), QStringLiteral("停止发布"));

    rig.settings.sync();
    QCOMPARE(rig.settings.value(QStringLiteral("Mqtt/Url")).toString(), url);
    QCOMPARE(rig.settings.value(QStringLiteral("Mqtt/CaFile")).toString(), ca);
    QCOMPARE(rig.settings.value(QStringLiteral("Mqtt/AuthFile")).toString(), auth);
    QCOMPARE(rig.settings.value(QStringLiteral("Mqtt/Insecure")).toBool(), false);
    QFile stored(rig.settings.fileName());
    QVERIFY(stored.open(QIODevice::ReadOnly));
    const QByteArray kept = stored.readAll();
    QVERIFY(!kept.contains("s3cret-Pa55"));
    QVERIFY(!kept.contains("kv37-tester"));

    QTRY_VERIFY_WITH_TIMEOUT(rig.bus()->brokerText().contains(QStringLiteral("排队")), kDeadlineMs);
    const QString broker = rig.inBus<QLabel>("labMqtt")->text();
    QVERIFY2(broker.startsWith(QStringLiteral("MQTT mqtts://127.0.0.1:1/plant: 未连接")), qPrintable(broker));
    QVERIFY(!broker.contains(QStringLiteral("s3cret")) && !rig.bus()->statusText().contains(QStringLiteral("s3cret")));
    const int before = rig.readingsOf(0, 1);
    const int rows = rig.bus()->record().rows();
    QTRY_VERIFY_WITH_TIMEOUT(rig.readingsOf(0, 1) >= before + 5, kDeadlineMs);
    QVERIFY(rig.bus()->polling());
    QVERIFY(rig.bus()->record().isOpen() && rig.bus()->record().rows() > rows);

    rig.busClick("cmdMqtt");  // stops publishing
    QVERIFY(!rig.bus()->publishing());
    QCOMPARE(rig.inBus<QLabel>("labMqtt")->text(), QString());
    // Asked again: the choice as it was kept.
    rig.busClick("cmdMqtt");
    frmMqtt *again = rig.bus()->mqttDialog();
    QVERIFY(again);
    QCOMPARE(again->choice().url, url);
    QCOMPARE(again->choice().caFile, ca);
    QCOMPARE(again->choice().authFile, auth);
    again->reject();
    rig.busClick("cmdStop");
    QTRY_VERIFY_WITH_TIMEOUT(!rig.bus()->running(), kDeadlineMs);
}

QTEST_MAIN(TestPlantWindow)
#include "tst_plant_window.moc"
