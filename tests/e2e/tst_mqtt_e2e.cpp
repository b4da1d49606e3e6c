// kv37ctl watch --mqtt against a mosquitto broker of the test's own and a line
// of 32 virtual modules: every reading arrives once with its own module's
// values; a broker away for 30 s loses none and keeps each module's order; a
// wrong password, a topic the broker denies and a broker that is not there
// each get a clear message and exit status 8, and the record is written all
// the same.

#include "kv37sim.h"
#include "plant_file.h"
#include "program_run.h"
#include "test_broker.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

// The command lines below spell the range out as 1-32; change them together with this.
constexpr int kModules = 32;
constexpr qint32 kBaud = 115200;

// Addresses 1 to kModules, without gaps.
QVector<quint8> rack()
{
    QVector<quint8> addresses;
    for (int a = 1; a <= kModules; ++a)
        addresses << quint8(a);
    return addresses;
}

// The readings kv37ctl printed with --json, by line, address and time.
QMap<QString, QJsonObject> printedReadings(const QString &out)
{
    // A line that is no complete JSON object parses to an empty one and is left out. So output cut
    // in the middle of a line does no harm: the caller parses the whole text again once the rest
    // has come. Two readings with the same address and time would share a key and count once.
    QMap<QString, QJsonObject> readings;
    for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        if (!o.isEmpty())
            readings.insert(QStringLiteral("%1 %2").arg(o.value("address").toInt()).arg(o.value("time").toString()), o);
    }
    return readings;
}

// Writes the user and password for --mqtt-auth, readable by the owner alone, and returns the path
// so that the call can stand inside an argument list. A second call in the same directory replaces
// the file.
QString writeAuth(const QString &dir, const QString &password)
{
    const QString path = QDir(dir).filePath(QStringLiteral("auth"));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(QStringLiteral("user=kv37\npassword=%1\n").arg(password).toUtf8());
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    return path;
}

// Rows without the heading: 25 line ends give 24 rows. A file that cannot be opened gives -1,
// which no expected count equals.
int csvRows(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return int(file.readAll().count('\n')) - 1;
}

} // namespace

class TestMqttEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyReadingArrivesOnce();
    void brokerAwayThirtySeconds();
    void refusalsAreClear_data();
    void refusalsAreClear();

private:
    QTemporaryDir m_dir;
};

void TestMqttEndToEnd::initTestCase()
{
    // A failure here keeps QtTest from running the other tests, which could only fail less
    // clearly.
    if (!TestBroker::available())
        QFAIL("mosquitto is needed (./test installs it)");
    QVERIFY(m_dir.isValid());
}

void TestMqttEndToEnd::everyReadingArrivesOnce()
{
    SimServer sim(kBaud, rack());
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    QTemporaryDir dir;
    TestBroker broker(dir.path());
    QVERIFY2(broker.start(&error), qPrintable(error));
    // Subscribed before the program starts, since a broker does not pass ordinary messages on to a
    // client that subscribes after them.
    TestSubscriber subscriber(broker.port(), {QStringLiteral("plant/#")});
    QVERIFY2(subscriber.start(&error), qPrintable(error));

    const Run run = runProgram(QStringLiteral(KV37CTL_PATH),
                               {"--port", sim.slavePath(), "--baud", QString::number(kBaud), "--json", "watch",
                                "--address", "1-32", "--interval", "0", "--count", "5", "--mqtt",
                                QStringLiteral("mqtt://127.0.0.1:%1/plant").arg(broker.port()), "--mqtt-auth",
                                writeAuth(dir.path(), TestBroker::kPublisherPassword), "--mqtt-spool",
                                dir.filePath(QStringLiteral("spool"))},
                               120000);
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const QMap<QString, QJsonObject> printed = printedReadings(run.out);
    // 5 rounds of 32 modules make 160 keys; fewer would mean a missed reading or two that share
    // address and time.
    QCOMPARE(printed.size(), 5 * kModules);

    // The program puts the line's name into its topics, so the test derives it from the same port
    // path: plant/<line>/<address>.
    const QString line = lineNameOfPort(sim.slavePath());
    QMap<QString, int> arrived;
    // Recounts from the start at each poll, so no message is added twice. A wrong value or topic
    // gives -1, which never equals the expected size, and the wait then runs out instead of
    // passing.
    const auto readingsArrived = [&] {
        arrived.clear();
        for (const TestSubscriber::Message &m : subscriber.messagesUnder(QStringLiteral("plant/") + line + '/')) {
            if (m.topic.endsWith(QStringLiteral("/state")))
                continue;
            const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
            const QString key = QStringLiteral("%1 %2").arg(o.value("address").toInt()).arg(o.value("time").toString());
            ++arrived[key];
            // The module's own values, under its own topic.
            const QJsonObject p = printed.value(key);
            // The published names differ from the printed ones, ch1_c against ch1. A key that was
            // never printed yields an empty object here, so its values do not match either.
            if (m.topic != QStringLiteral("plant/%1/%2").arg(line).arg(o.value("address").toInt())
                || o.value("ch1_c") != p.value("ch1") || o.value("ch2_c") != p.value("ch2")
                || o.value("module_c") != p.value("module-temp") || o.value("line").toString() != line)
                return -1;
        }
        return int(arrived.size());
    };
    QTRY_COMPARE_WITH_TIMEOUT(readingsArrived(), printed.size(), 30000);
    // With the sizes equal, each key being a printed one makes the two sets the same; a count of 1
    // rules out duplicates.
    for (auto it = arrived.constBegin(); it != arrived.constEnd(); ++it)
        QVERIFY2(it.value() == 1 && printed.contains(it.key()), qPrintable(it.key()));

    // Each module's state is kept on the broker, and the watcher said goodbye.
    int states = 0;
    // Later messages overwrite earlier ones, so what is compared is the last status sent.
    QString status;
    for (const TestSubscriber::Message &m : subscriber.messages()) {
        states += m.topic.endsWith(QStringLiteral("/state")) ? 1 : 0;
        if (m.topic == QLatin1String("plant/status"))
            status = QString::fromUtf8(m.payload);
    }
    // Messages are summed, not topics: a state published twice would fail here too.
    QCOMPARE(states, kModules);
    QCOMPARE(status, QStringLiteral("offline"));
}

void TestMqttEndToEnd::brokerAwayThirtySeconds()
{
    SimServer sim(kBaud, rack());
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    QTemporaryDir dir;
    TestBroker broker(dir.path());
    QVERIFY2(broker.start(&error), qPrintable(error));
    TestSubscriber subscriber(broker.port(), {QStringLiteral("plant/#")});
    QVERIFY2(subscriber.start(&error), qPrintable(error));
    const QString csv = dir.filePath(QStringLiteral("rack.csv"));

    // Started by hand, not through runProgram(), because the broker must go and return while it
    // runs. There is no --count, so it reads until the signal.
    QProcess ctl;
    ctl.start(QStringLiteral(KV37CTL_PATH),
              {"--port", sim.slavePath(), "--baud", QString::number(kBaud), "--json", "watch", "--address", "1-32",
               "--interval", "0.5", "--csv", csv, "--mqtt", QStringLiteral("mqtt://127.0.0.1:%1/plant").arg(broker.port()),
               "--mqtt-auth", writeAuth(dir.path(), TestBroker::kPublisherPassword), "--mqtt-spool",
               dir.filePath(QStringLiteral("spool"))});
    QString out;
    QString err;
    // Output piles up in out and err; call this before each look at them, as the waits below do
    // with the comma operator.
    const auto take = [&] {
        out += QString::fromUtf8(ctl.readAllStandardOutput());
        err += QString::fromUtf8(ctl.readAllStandardError());
    };
    // Two rounds, 64 readings, must be out before the broker goes, so the outage falls in a
    // running watch.
    QTRY_VERIFY_WITH_TIMEOUT((take(), printedReadings(out).size() >= 2 * kModules), 30000);
    broker.stop();
    // qWait keeps this process's event loop turning during the outage, which a plain sleep would
    // not.
    QTest::qWait(30000);
    take();
    const int duringOutage = printedReadings(out).size();
    QVERIFY2(broker.start(&error), qPrintable(error));
    // The subscriber lost its connection with the broker as well, and must be subscribed again
    // before arrivals are counted.
    QVERIFY2(subscriber.waitSubscribed(&error), qPrintable(error));
    // Two further rounds after the return, so that new readings follow those taken during the
    // outage.
    QTRY_VERIFY_WITH_TIMEOUT((take(), printedReadings(out).size() >= duringOutage + 2 * kModules), 30000);
    ::kill(pid_t(ctl.processId()), SIGINT);
    // SIGINT lets the program finish by itself and write its closing lines, which are checked
    // next; hence the last take() after it has ended.
    QTRY_COMPARE_WITH_TIMEOUT(ctl.state(), QProcess::NotRunning, 30000);
    take();
    // Delivered in the end: not the broker's status (a reading's own may show a module's miss).
    QVERIFY2(ctl.exitCode() != 8 && err.contains(QStringLiteral(" 0 waiting in the spool")), qPrintable(err));
    // The outage must also have been reported; either word will do, depending on how it was
    // noticed.
    QVERIFY2(err.contains(QStringLiteral("unreachable")) || err.contains(QStringLiteral("lost")), qPrintable(err));

    const QMap<QString, QJsonObject> printed = printedReadings(out);
    // Every reading printed arrived; a module's readings in the order taken.
    QMap<int, QStringList> times;
    QSet<QString> seen;
    // Built anew at each poll from all the messages so far. The first arrival fixes a reading's
    // place in its module's list.
    const auto arrivedAll = [&] {
        times.clear();
        seen.clear();
        for (const TestSubscriber::Message &m : subscriber.messages()) {
            const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
            // The status text is no JSON object and falls out here, as do the states, which would
            // otherwise count as readings.
            if (o.isEmpty() || m.topic.endsWith(QStringLiteral("/state")))
                continue;
            const int address = o.value("address").toInt();
            const QString time = o.value("time").toString();
            const QString key = QStringLiteral("%1 %2").arg(address).arg(time);
            // A reading in flight when the broker went may come twice: in its place.
            if (seen.contains(key))
                continue;
            seen.insert(key);
            times[address] << time;
        }
        return seen.size();
    };
    QTRY_COMPARE_WITH_TIMEOUT(arrivedAll(), printed.size(), 60000);
    for (const QString &key : printed.keys())
        QVERIFY2(seen.contains(key), qPrintable(key));
    // Order is asked within a module only, not between modules. Times are compared as text, which
    // relies on a format whose text order is the order of time.
    for (auto it = times.constBegin(); it != times.constEnd(); ++it) {
        QStringList sorted = it.value();
        std::sort(sorted.begin(), sorted.end());
        QVERIFY2(sorted == it.value(), qPrintable(QStringLiteral("module %1 out of order").arg(it.key())));
    }
    // The record does not depend on the broker: one row for each printed reading, those of the
    // outage included.
    QCOMPARE(csvRows(csv), printed.size());
}

void TestMqttEndToEnd::refusalsAreClear_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<bool>("brokerThere");
    QTest::addColumn<QString>("message");

    // Each row spoils one thing and leaves the others right, so the message can have only that
    // cause.
    QTest::newRow("wrong password") << "not-the-password" << "plant" << true << "not authorised (bad user name or password)";
    QTest::newRow("topic denied") << TestBroker::kPublisherPassword << "elsewhere" << true << "denied by the broker (ACL)";
    QTest::newRow("no broker") << TestBroker::kPublisherPassword << "plant" << false << "unreachable";
}

void TestMqttEndToEnd::refusalsAreClear()
{
    QFETCH(QString, password);
    QFETCH(QString, prefix);
    QFETCH(bool, brokerThere);
    QFETCH(QString, message);
    SimServer sim(kBaud, {1, 2, 3, 4});
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    QTemporaryDir dir;
    TestBroker broker(dir.path());
    // Without a start the broker still supplies the port for the URL below, where nothing of the
    // test's then listens.
    if (brokerThere)
        QVERIFY2(broker.start(&error), qPrintable(error));
    const QString csv = dir.filePath(QStringLiteral("rack.csv"));
    const Run run = runProgram(QStringLiteral(KV37CTL_PATH),
                               {"--port", sim.slavePath(), "--baud", QString::number(kBaud), "watch", "--address", "1-4",
                                "--interval", "0.5", "--count", "6", "--csv", csv, "--mqtt",
                                QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(broker.port()).arg(prefix), "--mqtt-auth",
                                writeAuth(dir.path(), password), "--mqtt-spool", dir.filePath(QStringLiteral("spool"))},
                               120000);
    // Status 8 comes although the run went through its full count: the failed delivery alone
    // decides it.
    QCOMPARE(run.status, 8);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    QVERIFY2(!run.err.contains(password), "the password shows");
    // The readings went on, and into the record.
    QCOMPARE(csvRows(csv), 6 * 4);
}

// No widgets here: a QCoreApplication is enough, and the test runs without a display.
QTEST_GUILESS_MAIN(TestMqttEndToEnd)
#include "tst_mqtt_e2e.moc"
