#include "bus_poller.h"
#include "fake_line.h"

#include <QtTest>
#include <cmath>

Q_DECLARE_METATYPE(BusState)

namespace {

// Each module's temperatures tell its address: CH1 20.0 + a, CH2 30.0 + a,
// the module 10.0 + a / 10 (tenths of a degree in the registers).
qint16 ch1Of(int address) { return qint16(200 + 10 * address); }
qint16 ch2Of(int address) { return qint16(300 + 10 * address); }
qint16 moduleOf(int address) { return qint16(100 + address); }

// A bus at 9600 bit/s whose modules misbehave as modules in the field do.
struct Bus {
    FakeLine line;
    ModbusLink link{line, line.tick()};
    BusPoller poller{link, line.tick(), [this] { return QDateTime::fromMSecsSinceEpoch(line.clock.now); }};
    QList<BusReading> readings;

    explicit Bus(const QVector<quint8> &addresses)
        : line(addresses)
    {
        for (Kv37Module &module : line.modules) {
            module.setRegister(0x0028, quint16(ch1Of(module.address())));
            module.setRegister(0x0029, quint16(ch2Of(module.address())));
            module.setRegister(0x0005, quint16(moduleOf(module.address())));
        }
        link.open(1, 9600);
        QVector<int> list;
        for (quint8 a : addresses)
            list << a;
        poller.setAddresses(list);
        poller.setObserver([this](const BusReading &r) { readings << r; });
    }

    // Rounds until the fake clock has passed ms.
    void runFor(quint32 ms)
    {
        const quint32 end = line.clock.now + ms;
        while (line.clock.now < end) {
            if (poller.round() == 0)
                line.clock.now += quint32(qMax(1, poller.msUntilDue()));
        }
    }

    QList<BusReading> of(int address) const
    {
        QList<BusReading> list;
        for (const BusReading &r : readings) {
            if (r.address == address)
                list << r;
        }
        return list;
    }

    // Requests sent to one station.
    int requestsTo(int address) const
    {
        int n = 0;
        for (const FakeLine::Sent &sent : line.sent)
            n += quint8(sent.bytes.at(0)) == address ? 1 : 0;
        return n;
    }
};

// Every value a reading carries is its own module's: a mix-up of addresses shows.
void verifyOwnValues(const BusReading &r)
{
    if (r.row.ch1)
        QCOMPARE(qRound(*r.row.ch1 * 10), int(ch1Of(r.address)));
    if (r.row.ch2)
        QCOMPARE(qRound(*r.row.ch2 * 10), int(ch2Of(r.address)));
    if (r.row.module)
        QCOMPARE(qRound(*r.row.module * 10), int(moduleOf(r.address)));
}

} // namespace

class TestBusPoller : public QObject
{
    Q_OBJECT

private slots:
    void roundReadsEachModuleAsFastAsTheLineAllows();
    void misbehavingModules_data();
    void misbehavingModules();
    void silentModuleDoesNotSlowTheOthers();
    void moduleThatComesBackIsPickedUpAgain();
    void lateAnswerIsNeverTakenForTheNextModule();
    void steadyValuesKeepTheRate();
    void answersSentTwiceStayWithTheirModule();
    void idsAreReadOnce();
    void endsWhenThePortGoes();
};

// One request at a time, each exchange ending when its answer is complete:
// a round costs the wire times and the modules' turnaround, no deadline.
void TestBusPoller::roundReadsEachModuleAsFastAsTheLineAllows()
{
    Bus bus({1, 2, 3, 4});
    QCOMPARE(bus.poller.round(), 4);
    QCOMPARE(bus.readings.size(), 4);
    for (int i = 0; i < 4; ++i) {
        const BusReading &r = bus.readings.at(i);
        QCOMPARE(r.address, i + 1);
        QCOMPARE(r.row.status, QStringLiteral("ok"));
        QVERIFY(r.row.ch1 && r.row.ch2 && r.row.module && r.row.modulePolled);
        verifyOwnValues(r);
        QCOMPARE(r.module.state, BusState::Ok);
        QCOMPARE(r.module.counters.good, 1);
    }
    // Per reading: 8 + 9 and 8 + 7 bytes at 9600 bit/s (each rounded up to
    // the millisecond as the fake line delivers it), 5 ms turnaround twice,
    // and after each answer the 3.5 characters of silence that end an RTU frame.
    const auto wire = [](int bytes) { return int(std::ceil(bytes * 10000.0 / 9600)); };
    const int perReading = wire(8) + 5 + wire(9) + wire(8) + 5 + wire(7) + 2 * bus.link.silenceMs();
    QVERIFY2(bus.line.clock.now <= quint32(4 * (perReading + 2)), qPrintable(QString::number(bus.line.clock.now)));
    // Never a second request before the answer to the first had come.
    for (int i = 1; i < bus.line.sent.size(); ++i)
        QVERIFY(bus.line.sent.at(i).at - bus.line.sent.at(i - 1).at >= quint32(wire(8) + 5));
    const BusFigures f = bus.readings.last().figures;
    QCOMPARE(f.readings, 4);
    QCOMPARE(f.misses, 0);
    QVERIFY(f.readingsPerSecond > 0.9 * 1000.0 / perReading);
    QVERIFY(f.lineShare > 0.6 && f.lineShare <= 1.0);
}

void TestBusPoller::misbehavingModules_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<BusState>("state");
    QTest::addColumn<QString>("status");    // of its latest reading
    QTest::addColumn<bool>("values");       // its latest reading has CH1 and CH2
    QTest::newRow("well") << 1 << BusState::Ok << "ok" << true;
    QTest::newRow("silent") << 3 << BusState::NotAnswering << "no reply" << false;
    QTest::newRow("late") << 5 << BusState::Late << "ok" << true;
    QTest::newRow("answers for another") << 6 << BusState::BadReply << "bad reply" << false;
    QTest::newRow("the other") << 7 << BusState::Ok << "ok" << true;
    QTest::newRow("sensor fault") << 8 << BusState::SensorFault << "sensor fault" << false;
}

// A bus of eight: 3 never answers, 5 answers 150 ms late, 6 answers under
// 7's address, 8 has a broken sensor on CH1. After a minute each is named for
// what it does, and no reading carries another module's values.
void TestBusPoller::misbehavingModules()
{
    QFETCH(int, address);
    QFETCH(BusState, state);
    QFETCH(QString, status);
    QFETCH(bool, values);

    Bus bus({1, 2, 3, 4, 5, 6, 7, 8});
    bus.line.moduleFaults[3].silent = true;
    bus.line.moduleFaults[5].lateMs = 150;
    bus.line.moduleFaults[6].answersAs = 7;
    bus.line.modules.at(7).setRegister(0x0028, quint16(kSensorFault));
    bus.runFor(60000);

    for (const BusReading &r : std::as_const(bus.readings))
        verifyOwnValues(r);
    const QList<BusReading> own = bus.of(address);
    QVERIFY(!own.isEmpty());
    const BusReading &last = own.last();
    QCOMPARE(last.module.state, state);
    QCOMPARE(last.row.status, status);
    QCOMPARE(bool(last.row.ch1 && last.row.ch2), values);
    if (address == 8) {
        QVERIFY(!last.row.ch1);
        QCOMPARE(qRound(*last.row.ch2 * 10), int(ch2Of(8)));
    }
    if (address == 5) {
        // Heard late once, then given the time it needs: its readings go on.
        QVERIFY(last.module.counters.late >= 1);
        QVERIFY(last.module.counters.good >= own.size() - 2);
    }
    const BusModule *module = bus.poller.module(address);
    QVERIFY(module);
    QCOMPARE(module->state, state);
}

// With one module of eight silent, each of the others is read at least 7/8 as
// often as on a bus where all answer.
void TestBusPoller::silentModuleDoesNotSlowTheOthers()
{
    Bus well({1, 2, 3, 4, 5, 6, 7, 8});
    well.runFor(60000);
    Bus silent({1, 2, 3, 4, 5, 6, 7, 8});
    silent.line.moduleFaults[3].silent = true;
    silent.runFor(60000);

    const double perModule = well.of(1).size();
    for (int address : {1, 2, 4, 8}) {
        QVERIFY2(silent.of(address).size() >= perModule * 7 / 8,
                 qPrintable(QStringLiteral("%1: %2 against %3").arg(address).arg(silent.of(address).size()).arg(perModule)));
    }
    // Marked after two misses, then asked about every kSilentRetryMs.
    const int asked = silent.requestsTo(3);
    QVERIFY2(asked >= 2 + 60000 / BusPoller::kSilentRetryMs - 2 && asked <= 2 + 60000 / BusPoller::kSilentRetryMs + 1,
             qPrintable(QString::number(asked)));
    QCOMPARE(silent.readings.last().figures.notAnswering, 1);
    // After each unanswered request the next module's goes out at its deadline, not later.
    const QList<FakeLine::Sent> &sent = silent.line.sent;
    int checked = 0;
    for (int i = 0; i + 1 < sent.size(); ++i) {
        if (quint8(sent.at(i).bytes.at(0)) != 3)
            continue;
        QCOMPARE(int(sent.at(i + 1).at - sent.at(i).at), silent.poller.deadlineMs(sent.at(i).bytes));
        ++checked;
    }
    QCOMPARE(checked, asked - (quint8(sent.last().bytes.at(0)) == 3 ? 1 : 0));
}

void TestBusPoller::moduleThatComesBackIsPickedUpAgain()
{
    Bus bus({1, 2, 3});
    bus.line.moduleFaults[2].silent = true;
    bus.runFor(20000);
    QCOMPARE(bus.poller.module(2)->state, BusState::NotAnswering);
    const int silentReadings = int(bus.of(2).size());
    QVERIFY(silentReadings < 10);

    bus.line.moduleFaults[2].silent = false;
    bus.runFor(BusPoller::kSilentRetryMs + 1000);
    QCOMPARE(bus.poller.module(2)->state, BusState::Ok);
    // Back at the others' rate.
    const int before1 = int(bus.of(1).size());
    const int before2 = int(bus.of(2).size());
    bus.runFor(10000);
    QVERIFY(qAbs((int(bus.of(2).size()) - before2) - (int(bus.of(1).size()) - before1)) <= 1);
    verifyOwnValues(bus.of(2).last());
}

// A late answer lands while the next module's request is out: it is known
// for what it is, the next module is asked again and read right.
void TestBusPoller::lateAnswerIsNeverTakenForTheNextModule()
{
    Bus bus({1, 2, 3});
    bus.poller.setModuleTemperature(false);
    bus.line.moduleFaults[1].lateMs = 130;
    bus.poller.round();
    QCOMPARE(bus.readings.size(), 3);
    QCOMPARE(bus.readings.at(0).row.status, QStringLiteral("no reply"));
    for (const BusReading &r : std::as_const(bus.readings))
        verifyOwnValues(r);
    QCOMPARE(bus.readings.at(1).row.status, QStringLiteral("ok"));
    QCOMPARE(bus.readings.at(2).row.status, QStringLiteral("ok"));
    QCOMPARE(bus.poller.module(1)->counters.late, 1);
    QCOMPARE(bus.poller.module(1)->state, BusState::Late);
    QCOMPARE(bus.poller.module(2)->counters.bad, 0);
    // Then module 1 gets the time it needs.
    bus.poller.round();
    QCOMPARE(bus.of(1).last().row.status, QStringLiteral("ok"));
    verifyOwnValues(bus.of(1).last());
}

// Modules whose temperatures do not move answer with the same bytes round
// after round: that is no reason to wait for a copy, and every round takes
// as long as the first.
void TestBusPoller::steadyValuesKeepTheRate()
{
    Bus bus({1, 2, 3, 4});
    bus.poller.round();
    const quint32 first = bus.line.clock.now;
    for (int i = 0; i < 9; ++i)
        bus.poller.round();
    QCOMPARE(bus.line.clock.now, 10 * first);
    QCOMPARE(bus.readings.size(), 40);
}

// Each answer comes twice: the copy is dropped, never taken for the next
// module's answer, and the bus goes on.
void TestBusPoller::answersSentTwiceStayWithTheirModule()
{
    Bus bus({1, 2, 3, 4});
    bus.line.twice = true;
    bus.runFor(10000);
    QVERIFY(bus.readings.size() > 40);
    for (const BusReading &r : std::as_const(bus.readings)) {
        verifyOwnValues(r);
        QVERIFY2(r.row.status == QLatin1String("ok"), qPrintable(QStringLiteral("%1: %2").arg(r.address).arg(r.row.status)));
    }
}

void TestBusPoller::idsAreReadOnce()
{
    Bus bus({2, 9});
    bus.poller.setReadIds(true);
    bus.poller.setAddresses({2, 9}, {{9, 0x4321}});
    bus.poller.round();
    bus.poller.round();
    QCOMPARE(bus.poller.module(2)->id, std::optional<quint16>(0x1002));
    QCOMPARE(bus.poller.module(9)->id, std::optional<quint16>(0x4321));  // from the scan
    int idRequests = 0;
    for (const FakeLine::Sent &sent : std::as_const(bus.line.sent))
        idRequests += quint8(sent.bytes.at(3)) == 0x21 ? 1 : 0;
    QCOMPARE(idRequests, 1);
}

void TestBusPoller::endsWhenThePortGoes()
{
    Bus bus({1, 2, 3});
    QVERIFY(bus.poller.pollNext());
    bus.link.close();
    QVERIFY(!bus.poller.pollNext());
    QVERIFY(bus.poller.portLost());
    QCOMPARE(bus.readings.size(), 1);
}

QTEST_APPLESS_MAIN(TestBusPoller)
#include "tst_bus_poller.moc"
