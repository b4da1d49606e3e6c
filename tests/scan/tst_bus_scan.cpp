/*
 * Runs BusScan over simulated buses and checks which addresses it reports, when it calls back and
 * what ends it early. The scan sends its requests through a ModbusLink, which talks to a FakeLine
 * with modules or to a FakeSio whose writes fail. The observer and the stop condition are set
 * before run(), which calls them as it goes and returns the modules found.
 */
#include "bus_scan.h"
#include "fake_line.h"

#include <QtTest>

class TestBusScan : public QObject
{
    Q_OBJECT

private slots:
    void findsEachModule();
    void stopsBetweenAddresses();
    void endsWhenThePortGoes();
};

namespace {

// A bus at 19200 bit/s: modules 2, 5 and 9; module 5 lacks the id register.
struct Bus {
    FakeLine line{{2, 5, 9}, SimFraming{19200, SimFraming::Parity::None, 1}};
    // Built from line, so it must be declared after it: members are initialised in order of
    // declaration.
    ModbusLink link{line, line.tick()};

    Bus()
    {
        // Index 1 is module 5, the second in the list above. Without the register it replies with
        // an exception.
        line.modules.at(1).removeRegister(Kv37Module::kIdRegister);
        link.open(1, 19200);
        // Without retries a silent address costs one request, so the requests sent can be counted
        // against the addresses asked.
        link.setRetries(0);
    }
};

} // namespace

void TestBusScan::findsEachModule()
{
    Bus bus;
    BusScan scan(bus.link, Kv37Module::kIdRegister);
    QList<int> triedCounts;
    QList<int> answered;
    BusScan::Observer observer;
    observer.trying = [&](int tried, int total, int found) {
        QCOMPARE(total, 10);
        QVERIFY(found <= tried);
        triedCounts << tried;
    };
    observer.answered = [&](const ScanAnswer &a) { answered << a.address; };
    scan.setObserver(observer);
    const QList<ScanAnswer> modules = scan.run({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    QCOMPARE(modules.size(), 3);
    QCOMPARE(modules.at(0).address, 2);
    // The expected ids are 0x1000 plus the address: module 2 gives 0x1002, module 9 gives 0x1009.
    QCOMPARE(modules.at(0).id(), std::optional<quint16>(0x1002));
    // An exception still shows a module, without an id.
    QCOMPARE(modules.at(1).address, 5);
    QCOMPARE(int(modules.at(1).reply.status), int(ReplyStatus::Exception));
    QVERIFY(modules.at(1).isModule() && !modules.at(1).id());
    QCOMPARE(modules.at(2).id(), std::optional<quint16>(0x1009));
    QCOMPARE(answered, (QList<int>{2, 5, 9}));
    // trying comes before the request and passes the number of addresses already done, so ten
    // addresses give 0 to 9.
    QCOMPARE(triedCounts, (QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    QVERIFY(!scan.stopped());
    // The silent addresses each waited the link's deadline, no longer.
    QVERIFY(bus.line.clock.now <= quint32(scan.longestMs(10)));
}

void TestBusScan::stopsBetweenAddresses()
{
    Bus bus;
    BusScan scan(bus.link, Kv37Module::kIdRegister);
    int asked = 0;
    BusScan::Observer observer;
    observer.trying = [&](int, int, int) { ++asked; };
    scan.setObserver(observer);
    // Becomes true while address 3 is being announced. That request still goes out, and the scan
    // ends before address 4, so module 2 is found and module 5 is not reached.
    scan.setStop([&asked] { return asked == 3; });
    const QList<ScanAnswer> modules = scan.run({1, 2, 3, 4, 5, 6});
    QVERIFY(scan.stopped());
    QCOMPARE(asked, 3);
    QCOMPARE(bus.line.sent.size(), 3);
    QCOMPARE(modules.size(), 1);
}

void TestBusScan::endsWhenThePortGoes()
{
    FakeSio sio;
    sio.present = {1};
    FakeClock clock;
    sio.clock = &clock;
    ModbusLink link(sio, clock.source());
    QCOMPARE(link.open(1, 9600), int(SioOk));
    // Set after open(), so that the port opens normally and the first request is what fails.
    sio.results.insert(QStringLiteral("sio_write"), SioGone);
    BusScan scan(link, 0x0021);
    QList<ScanAnswer> lost;
    BusScan::Observer observer;
    observer.answered = [&lost](const ScanAnswer &a) { lost << a; };
    scan.setObserver(observer);
    // The lost port reaches the observer as an answer but is not among the modules returned, and
    // addresses 2 and 3 are not tried.
    QVERIFY(scan.run({1, 2, 3}).isEmpty());
    QCOMPARE(sio.written.size(), 1);
    QCOMPARE(lost.size(), 1);
    QCOMPARE(int(lost.first().reply.status), int(ReplyStatus::PortLost));
}

QTEST_APPLESS_MAIN(TestBusScan)
#include "tst_bus_scan.moc"
