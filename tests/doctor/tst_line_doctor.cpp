/*
 * Runs a LineDoctor against a simulated serial line and clock, and checks the cause it names, the
 * trials it records and the modules it lists. A data row describes the line as a LineSetup, a Rig
 * builds a FakeLine and a doctor from it, and the report that comes back is compared with the row
 * and with the frames the line recorded as sent. The rescue tests and the two-speed test build
 * their FakeLine directly, since LineSetup has no power-cycle time and only one framing for the
 * whole line. Time limits are checked in simulated milliseconds, not in how long the test itself
 * takes.
 */
#include "fake_line.h"
#include "line_doctor.h"

#include <QtTest>

namespace {

using Parity = LineFraming::Parity;
using Outcome = FramingTrial::Outcome;

// A line for one row: where the modules are and how the line misbehaves.
struct LineSetup {
    // An empty list gives a line with no module on it, which the silent and echo-only rows rely
    // on.
    QVector<quint8> addresses{1};
    SimFraming framing;
    bool echo = false;
    QByteArray noiseBefore;
    bool chatter = false;
    // Unlike noiseBefore, which is sent ahead of a reply, this noise comes without any request.
    int noiseEveryMs = 0;
    bool swapped = false;
    int lateMs = 0;
    bool twice = false;
    bool underZero = false;  // the modules answer station 0 under 0

    // Sets what the FakeLine constructor does not take. Addresses and framing must already have
    // been passed there, because the loop below reaches only modules that exist by then.
    void apply(FakeLine &line) const
    {
        for (Kv37Module &module : line.modules)
            module.setAnswerAsked(underZero);
        line.echo = echo;
        line.noiseBefore = noiseBefore;
        line.swapped = swapped;
        line.lateMs = lateMs;
        line.twice = twice;
        line.noiseEveryMs = noiseEveryMs;
        // The frame is a read request to station 5 for two registers from 0x0028, repeated every
        // 200 ms. Its first byte is the 5 that the "second master" row expects in
        // otherMasterPolls.
        if (chatter) {
            line.chatter = frameWithCrc("05 03 00 28 00 02");
            line.chatterEveryMs = 200;
        }
    }
};

// The address replaces the default list instead of joining it, so the line has exactly one module.
LineSetup moduleAt(SimFraming framing, quint8 address = 1)
{
    LineSetup setup;
    setup.framing = framing;
    setup.addresses = {address};
    return setup;
}

// The simulator's counterpart of a default LineFraming{}, which is why rows built on it expect
// LineFraming{} as the framing found.
const SimFraming k9600N1{9600, SimFraming::Parity::None, 1};

// The line, its doctor on the fake clock, and the progress it told.
struct Rig {
    // Must stay declared before the doctor: members are initialised in declaration order, and the
    // doctor's initialiser uses both the line and its tick().
    FakeLine line;
    LineDoctor doctor{line, line.tick()};
    QList<DoctorProgress> steps;

    explicit Rig(const LineSetup &setup)
        : line(setup.addresses, setup.framing)
    {
        setup.apply(line);
        // The callback holds the address of this Rig, so a copied or moved Rig would go on writing
        // to the steps of the first one.
        doctor.setProgress([this](const DoctorProgress &p) { steps << p; });
    }
};

} // namespace

// QtTest can hold these types in data columns only once they are declared as metatypes. The macro
// has to stand at global scope, outside the unnamed namespace, and ahead of the first addColumn or
// QFETCH that uses the type.
Q_DECLARE_METATYPE(LineSetup)
Q_DECLARE_METATYPE(LineSettings)
Q_DECLARE_METATYPE(LineFraming)
Q_DECLARE_METATYPE(DoctorCause)

class TestLineDoctor : public QObject
{
    Q_OBJECT

private slots:
    // QtTest pairs a slot with its table by name: namesTheCause_data() fills the rows for
    // namesTheCause(), so the two must be renamed together.
    void namesTheCause_data();
    void namesTheCause();
    void sweepOrder();
    void windowsFitEachFraming_data();
    void windowsFitEachFraming();
    void lateModuleFoundOnASecondLook();
    void slowModuleIsNoWiringFault_data();
    void slowModuleIsNoWiringFault();
    void garbledExceptionsAreAnsweredAddresses();
    void modulesAtTwoSpeedsBothNamed();
    void deadLineNamedWithinTheGoal();
    void busListedWithinTheGoal();
    void stopEndsTheRun();
    void portThatDoesNotOpen();
    void rescueAfterPowerCycle_data();
    void rescueAfterPowerCycle();
    void rescueWithoutPowerCycle();
    void rescueNothingAnswers_data();
    void rescueNothingAnswers();
};

void TestLineDoctor::namesTheCause_data()
{
    QTest::addColumn<LineSetup>("setup");
    QTest::addColumn<LineSettings>("current");
    QTest::addColumn<DoctorCause>("cause");
    QTest::addColumn<LineFraming>("framing");   // where the module answers, if one does
    QTest::addColumn<int>("address");
    QTest::addColumn<QList<int>>("modules");    // a bus
    QTest::addColumn<QVector<int>>("polls");    // another master's stations

    const LineSettings console;                 // 9600 8N1, address 0
    const LineSettings station5{LineFraming{}, 5};
    // Speed 0 marks a row in which no module is to be found: namesTheCause() expects found to be
    // false for it and then compares neither framing nor address.
    const LineFraming none{0, Parity::None, 1};
    using C = DoctorCause;

    // The console asks station 0 here, yet the report must give the module's own address, 1.
    QTest::newRow("answers as the console asks") << moduleAt(k9600N1) << console << C::Answers << LineFraming{} << 1
                                                  << QList<int>{} << QVector<int>{};
    QTest::newRow("wrong speed") << moduleAt({4800, SimFraming::Parity::None, 1}) << console << C::OtherSettings
                                 << LineFraming{4800, Parity::None, 1} << 1 << QList<int>{} << QVector<int>{};
    QTest::newRow("wrong parity") << moduleAt({9600, SimFraming::Parity::Odd, 1}) << console << C::OtherSettings
                                  << LineFraming{9600, Parity::Odd, 1} << 1 << QList<int>{} << QVector<int>{};
    QTest::newRow("wrong stop bits") << moduleAt({19200, SimFraming::Parity::None, 2}) << console << C::OtherSettings
                                     << LineFraming{19200, Parity::None, 2} << 1 << QList<int>{} << QVector<int>{};
    // Only the address differs, 17 against the 5 asked. The current settings need a station other
    // than 0 for this, since asking 0 counts a module at any address as answering, as the row with
    // address 1 shows.
    QTest::newRow("wrong address") << moduleAt(k9600N1, 17) << station5 << C::OtherSettings << LineFraming{} << 17
                                   << QList<int>{} << QVector<int>{};
    QTest::newRow("all four differ") << moduleAt({4800, SimFraming::Parity::Even, 2}, 17) << station5
                                     << C::OtherSettings << LineFraming{4800, Parity::Even, 2} << 17 << QList<int>{}
                                     << QVector<int>{};
    // Same line as the row above, but now the current settings match it, so the cause changes from
    // OtherSettings to Answers.
    QTest::newRow("the console's own settings tried first")
        << moduleAt({4800, SimFraming::Parity::Even, 2}, 17) << LineSettings{LineFraming{4800, Parity::Even, 2}, 17}
        << C::Answers << LineFraming{4800, Parity::Even, 2} << 17 << QList<int>{} << QVector<int>{};

    // An answer under the station asked is the module's, not another master's traffic.
    LineSetup underZero = moduleAt(k9600N1);
    underZero.underZero = true;
    QTest::newRow("answers station 0 under 0") << underZero << console << C::Answers << LineFraming{} << 1
                                               << QList<int>{} << QVector<int>{};

    LineSetup echo = moduleAt(k9600N1);
    echo.echo = true;
    QTest::newRow("echoing adapter") << echo << console << C::Echo << LineFraming{} << 1 << QList<int>{}
                                     << QVector<int>{};
    // With no module left, the only thing to come back is the adapter's copy of the probe. The
    // cause is still Echo, but nothing may be reported as found.
    LineSetup echoAlone = echo;
    echoAlone.addresses.clear();
    QTest::newRow("echoing adapter, no module") << echoAlone << console << C::Echo << none << 0 << QList<int>{}
                                                << QVector<int>{};
    // Wrong settings outrank the echo as the cause. The echo is not lost, though: namesTheCause()
    // compares report.echo with the setup in every row.
    LineSetup echoElsewhere = moduleAt({2400, SimFraming::Parity::None, 1});
    echoElsewhere.echo = true;
    QTest::newRow("echoing adapter, module at another speed")
        << echoElsewhere << console << C::OtherSettings << LineFraming{2400, Parity::None, 1} << 1 << QList<int>{}
        << QVector<int>{};

    LineSetup chatter = moduleAt(k9600N1);
    chatter.chatter = true;
    QTest::newRow("second master") << chatter << console << C::OtherMaster << LineFraming{} << 1 << QList<int>{}
                                   << QVector<int>{5};

    // Noise runs straight into the reply, so the doctor has to pick the valid frame out of the
    // bytes to find module 1 and read its id.
    LineSetup glued = moduleAt(k9600N1);
    glued.noiseBefore = QByteArray::fromHex("ff13a77e0c");
    QTest::newRow("noise glued to the replies") << glued << console << C::Noise << LineFraming{} << 1
                                                << QList<int>{} << QVector<int>{};
    // Two things are wrong on this line, the speed and the noise. Noise is the cause named, while
    // the framing found must still be 38400 8N1.
    LineSetup noisy = moduleAt({38400, SimFraming::Parity::None, 1});
    noisy.noiseEveryMs = 150;
    QTest::newRow("noise unasked") << noisy << console << C::Noise << LineFraming{38400, Parity::None, 1} << 1
                                   << QList<int>{} << QVector<int>{};

    // For a bus the address column is 0 and is not compared; the modules list takes its place. Its
    // order matters, because the lists are compared element by element.
    LineSetup bus = moduleAt(k9600N1);
    bus.addresses = {3, 9, 200};
    QTest::newRow("several modules") << bus << console << C::SeveralModules << LineFraming{} << 0
                                     << QList<int>{3, 9, 200} << QVector<int>{};
    LineSetup busElsewhere = bus;
    busElsewhere.framing = {19200, SimFraming::Parity::Even, 1};
    QTest::newRow("several modules at another framing")
        << busElsewhere << console << C::SeveralModules << LineFraming{19200, Parity::Even, 1} << 0
        << QList<int>{3, 9, 200} << QVector<int>{};

    // This row and the next both find no module, and the cause alone must tell them apart:
    // NoFrames here, Silence with nothing connected.
    LineSetup swapped = moduleAt(k9600N1);
    swapped.swapped = true;
    QTest::newRow("swapped wires") << swapped << console << C::NoFrames << none << 0 << QList<int>{}
                                   << QVector<int>{};
    LineSetup nothing;
    nothing.addresses.clear();
    QTest::newRow("nothing connected") << nothing << console << C::Silence << none << 0 << QList<int>{}
                                       << QVector<int>{};

    // A doubled reply must not pass for a second module: the expected modules list stays empty and
    // the one module is named with its address.
    LineSetup twice = moduleAt({57600, SimFraming::Parity::None, 1});
    twice.twice = true;
    QTest::newRow("a module that answers twice") << twice << console << C::OtherSettings
                                                 << LineFraming{57600, Parity::None, 1} << 1 << QList<int>{}
                                                 << QVector<int>{};
}

void TestLineDoctor::namesTheCause()
{
    QFETCH(LineSetup, setup);
    QFETCH(LineSettings, current);
    QFETCH(DoctorCause, cause);
    QFETCH(LineFraming, framing);
    QFETCH(int, address);
    QFETCH(QList<int>, modules);
    QFETCH(QVector<int>, polls);

    Rig rig(setup);
    const DoctorReport report = rig.doctor.examine(1, current);
    // Compared by name so that a failing row prints readable causes.
    QCOMPARE(doctorCauseName(report.cause), doctorCauseName(cause));
    QCOMPARE(report.found, framing.baud != 0);
    if (report.found)
        QCOMPARE(report.framing.text(), framing.text());
    if (modules.isEmpty() && report.found) {
        QCOMPARE(report.address, address);
        // The simulated modules carry 0x1000 plus their address as id, so module 17 must be
        // reported with 0x1011. This shows that the id was read from the module that was named.
        QCOMPARE(report.id, std::optional<quint16>(quint16(0x1000 + address)));
    }
    QList<int> found;
    for (const FoundModule &m : report.modules) {
        found << m.address;
        QCOMPARE(m.id, std::optional<quint16>(quint16(0x1000 + m.address)));
    }
    QCOMPARE(found, modules);
    QCOMPARE(report.otherMasterPolls, polls);

    // The evidence: every framing tried is in the report, the first one the console's own,
    // and the bytes seen add up.
    QVERIFY(!report.trials.isEmpty());
    QCOMPARE(report.trials.first().framing, current.framing);
    // A bus is left out because its replies to a common probe can collide, so there may be no
    // trial with a clean answer at its framing.
    if (report.found && modules.isEmpty()) {
        QVERIFY(std::any_of(report.trials.begin(), report.trials.end(), [&](const FramingTrial &t) {
            return t.framing == framing && t.outcome == Outcome::Answer;
        }));
    }
    // Another module may sit at another framing: every one is tried.
    for (const LineFraming &tried : LineDoctor::sweepOrder(current.framing)) {
        QVERIFY2(std::any_of(report.trials.begin(), report.trials.end(),
                             [&](const FramingTrial &t) { return t.framing == tried; }),
                 qPrintable(tried.text()));
    }
    int bytes = int(report.unasked.size());
    for (const FramingTrial &trial : report.trials)
        bytes += int(trial.bytes.size());
    QCOMPARE(report.bytesSeen(), bytes);
    QCOMPARE(report.echo, setup.echo);
    // The probes went out at the framings the report names, and nothing went out before the listening.
    QVERIFY(rig.line.sent.first().at >= quint32(LineDoctor::kListenMs));
    QCOMPARE(rig.steps.first().step, DoctorProgress::Step::Listening);
}

// Most likely first, every speed the port can set at each parity and stop bits, none twice.
void TestLineDoctor::sweepOrder()
{
    const LineFraming current{4800, Parity::Even, 2};
    const QList<LineFraming> order = LineDoctor::sweepOrder(current);
    QCOMPARE(order.at(0), current);
    QCOMPARE(order.at(1), LineFraming{});
    // Index 1 already took 9600 8N1, which leaves nine of the ten speeds at 8N1 for indexes 2 to
    // 10. The current framing is 8E2, so it uses up none of them.
    for (int i = 2; i < 11; ++i)
        QVERIFY2(order.at(i).parity == Parity::None && order.at(i).stopBits == 1, qPrintable(order.at(i).text()));
    QSet<QString> seen;
    for (const LineFraming &f : order) {
        QVERIFY2(!seen.contains(f.text()), qPrintable(f.text()));
        seen.insert(f.text());
        QVERIFY(BaudCode(f.baud) >= 0);
    }
    for (qint32 speed : {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}) {
        for (const char *rest : {"N1", "N2", "E1", "E2", "O1", "O2"})
            QVERIFY2(seen.contains(QStringLiteral("%1 8%2").arg(speed).arg(QLatin1String(rest))), rest);
    }
    // Ten speeds times six combinations of parity and stop bits make 60. With all of them seen
    // above and no duplicates, this also proves that no other framing is in the list.
    QCOMPARE(order.size(), 60);
}

// A module that turns round just within the allowance is found on the first
// look at its framing at every speed; each window follows the wire time at
// its framing, with no fixed floor.
void TestLineDoctor::windowsFitEachFraming_data()
{
    QTest::addColumn<SimFraming>("framing");
    QTest::newRow("300 8N1") << SimFraming{300, SimFraming::Parity::None, 1};
    QTest::newRow("1200 8O2") << SimFraming{1200, SimFraming::Parity::Odd, 2};
    QTest::newRow("9600 8E1") << SimFraming{9600, SimFraming::Parity::Even, 1};
    QTest::newRow("115200 8N2") << SimFraming{115200, SimFraming::Parity::None, 2};
}

void TestLineDoctor::windowsFitEachFraming()
{
    QFETCH(SimFraming, framing);
    Rig rig(moduleAt(framing));
    // One millisecond inside the allowance, the slowest module that a first look still has to
    // catch.
    rig.line.turnaroundMs = LineDoctor::kTurnaroundMs - 1;
    const DoctorReport report = rig.doctor.examine(1, LineSettings{});
    QCOMPARE(report.framing.text(), framing.text());
    for (const FramingTrial &trial : report.trials) {
        // No noise or echo is set, so an outcome such as Unconfirmed would mean that a reply had
        // slipped into a later framing's window.
        QVERIFY2(trial.outcome == Outcome::Silence || trial.outcome == Outcome::Answer,
                 qPrintable(trial.framing.text()));
        // Wire time grows with the characters' bits and shrinks with the speed.
        const double bits = trial.framing.bitsPerChar();
        // The probe has 8 bytes and the reply with five registers 15. At 300 8N1, with 10 bits a
        // character, that is 23 * 10 * 1000 / 300, about 767 ms on the wire; at 115200 8N2, with
        // 11 bits, about 2.2 ms. The turnaround allowance is added to either.
        QVERIFY(trial.windowMs >= (8 + 15) * bits * 1000.0 / trial.framing.baud + LineDoctor::kTurnaroundMs);
        QVERIFY2(trial.windowMs <= 1.5 * trial.needMs, qPrintable(trial.framing.text()));
    }
    const auto answered = std::find_if(report.trials.begin(), report.trials.end(),
                                       [](const FramingTrial &t) { return t.outcome == Outcome::Answer; });
    QVERIFY(answered != report.trials.end());
    if (framing.baud == 115200)
        QVERIFY(answered->windowMs < 60);
}

// The reply comes after the window: it lands in the next probe's window, at
// another framing, where the module then does not answer. The framing before
// gets a second look and a longer wait.
void TestLineDoctor::lateModuleFoundOnASecondLook()
{
    Rig rig(moduleAt(k9600N1));
    rig.line.lateMs = 70;
    const DoctorReport report = rig.doctor.examine(1, LineSettings{});
    QCOMPARE(doctorCauseName(report.cause), QStringLiteral("answers"));
    QCOMPARE(report.framing, LineFraming{});
    const auto late = std::find_if(report.trials.begin(), report.trials.end(),
                                   [](const FramingTrial &t) { return t.outcome == Outcome::Unconfirmed; });
    QVERIFY(late != report.trials.end());
    // The search starts at the unconfirmed trial, not at the beginning, so only an answer from a
    // later look at 9600 8N1 counts.
    QVERIFY(std::any_of(late, report.trials.end(), [](const FramingTrial &t) {
        return t.framing == LineFraming{} && t.outcome == Outcome::Answer;
    }));
}

// A module slower than every window answers into the next framing's, where
// its bytes make no frame: that is no sign of swapped wires.
void TestLineDoctor::slowModuleIsNoWiringFault_data()
{
    QTest::addColumn<int>("lateMs");
    QTest::newRow("300 ms") << 300;
    QTest::newRow("800 ms") << 800;
}

void TestLineDoctor::slowModuleIsNoWiringFault()
{
    QFETCH(int, lateMs);
    Rig rig(moduleAt(k9600N1));
    rig.line.lateMs = lateMs;
    const DoctorReport report = rig.doctor.examine(1, LineSettings{});
    QCOMPARE(doctorCauseName(report.cause), QStringLiteral("answers"));
    QCOMPARE(report.framing, LineFraming{});
    // The measured delay must be the module's own, to within 100 ms: a module 300 ms late has to
    // give a slowMs from 300 to 399.
    QVERIFY2(report.slowMs >= lateMs && report.slowMs < lateMs + 100, qPrintable(QString::number(report.slowMs)));
}

// Two modules that refuse the probe answer with exceptions at once, garbled
// together at their framing only: the addresses there are asked one by one.
void TestLineDoctor::garbledExceptionsAreAnsweredAddresses()
{
    Rig rig(LineSetup{{3, 9}, k9600N1});
    for (Kv37Module &module : rig.line.modules) {
        // The probe reads registers 0 to 4. With these gone, both modules refuse it, and at the
        // same moment.
        for (quint16 reg = 0; reg < 5; ++reg)
            module.removeRegister(reg);
    }
    const DoctorReport report = rig.doctor.examine(1, LineSettings{});
    QCOMPARE(doctorCauseName(report.cause), QStringLiteral("several-modules"));
    QList<int> found;
    for (const FoundModule &m : report.modules)
        found << m.address;
    QCOMPARE(found, (QList<int>{3, 9}));
}

// Each module of a line at its own speed is found and named with its framing.
void TestLineDoctor::modulesAtTwoSpeedsBothNamed()
{
    const SimFraming at4800{4800, SimFraming::Parity::None, 1};
    const SimFraming at19200{19200, SimFraming::Parity::None, 1};
    FakeLine line({1, 2}, at4800);
    // The constructor gives all modules one framing, so the second is replaced by a module with a
    // framing of its own. Its id then has to be set by hand.
    line.modules.back() = Kv37Module(2, at19200);
    line.modules.back().setDrift(false);
    line.modules.back().setRegister(Kv37Module::kIdRegister, 0x1002);
    LineDoctor doctor(line, line.tick());
    const DoctorReport report = doctor.examine(1, LineSettings{});
    QCOMPARE(doctorCauseName(report.cause), QStringLiteral("several-modules"));
    // In the sweep's order: 19200 bit/s is tried before 4800.
    QCOMPARE(report.modules.size(), 2);
    QCOMPARE(report.modules.at(0).address, 2);
    QCOMPARE(report.modules.at(0).framing.text(), (LineFraming{19200, LineFraming::Parity::None, 1}).text());
    QCOMPARE(report.modules.at(0).id, std::optional<quint16>(0x1002));
    QCOMPARE(report.modules.at(1).address, 1);
    QCOMPARE(report.modules.at(1).framing.text(), (LineFraming{4800, LineFraming::Parity::None, 1}).text());
    // The first found is the one to open with.
    QCOMPARE(report.framing.baud, 19200);
}

void TestLineDoctor::deadLineNamedWithinTheGoal()
{
    LineSetup nothing;
    nothing.addresses.clear();
    Rig rig(nothing);
    const DoctorReport report = rig.doctor.examine(1, LineSettings{});
    QCOMPARE(report.cause, DoctorCause::Silence);
    // One trial for each of the 60 framings: a silent line gives no reason for a second look.
    QCOMPARE(report.trials.size(), 60);
    QVERIFY2(report.elapsedMs < 30000, qPrintable(QString::number(report.elapsedMs)));
    // The doctor's own count must equal all the simulated time that passed, so no wait may go
    // uncounted.
    QCOMPARE(qint64(rig.line.clock.now), report.elapsedMs);
}

void TestLineDoctor::busListedWithinTheGoal()
{
    LineSetup bus;
    bus.addresses = {1, 2, 247};
    Rig rig(bus);
    const DoctorReport report = rig.doctor.examine(1, LineSettings{});
    QCOMPARE(report.cause, DoctorCause::SeveralModules);
    QCOMPARE(report.modules.size(), 3);
    // The scan of 247 addresses, then the rest of the sweep.
    QVERIFY2(report.elapsedMs < 40000, qPrintable(QString::number(report.elapsedMs)));
    // Every address was asked alone, once, at the bus's framing.
    QSet<int> asked;
    int requests = 0;
    for (const FakeLine::Sent &sent : rig.line.sent) {
        // Byte 0 of a frame is the station. Probes to station 0 are skipped, which leaves the
        // requests of the address scan.
        if (quint8(sent.bytes.at(0)) != 0) {
            QCOMPARE(sent.framing, LineFraming{});
            asked.insert(quint8(sent.bytes.at(0)));
            ++requests;
        }
    }
    QCOMPARE(asked.size(), 247);
    // 247 different addresses in 247 requests: together the two counts prove that none was asked
    // twice.
    QCOMPARE(requests, 247);
    QVERIFY(rig.steps.last().done <= rig.steps.last().total);
}

void TestLineDoctor::stopEndsTheRun()
{
    LineSetup nothing;
    nothing.addresses.clear();
    Rig rig(nothing);
    int probes = 0;
    rig.doctor.setProgress([&probes](const DoctorProgress &p) {
        // Only Probing events without a trial are counted. The third one turns the stop on, and
        // the report must still hold three trials.
        if (p.step == DoctorProgress::Step::Probing && !p.trial)
            ++probes;
    });
    rig.doctor.setStop([&probes] { return probes >= 3; });
    const DoctorReport report = rig.doctor.examine(1, LineSettings{});
    QCOMPARE(report.cause, DoctorCause::Stopped);
    QCOMPARE(report.trials.size(), 3);
    QVERIFY(!rig.line.open);
}

void TestLineDoctor::portThatDoesNotOpen()
{
    Rig rig(moduleAt(k9600N1));
    rig.line.openResult = SioBusy;
    const DoctorReport report = rig.doctor.examine(1, LineSettings{});
    QCOMPARE(report.cause, DoctorCause::PortFailed);
    // The report passes on the code that opening the port gave, so the reason for the failure is
    // not lost.
    QCOMPARE(report.openError, int(SioBusy));
    QVERIFY(rig.line.sent.isEmpty());
}

void TestLineDoctor::rescueAfterPowerCycle_data()
{
    QTest::addColumn<bool>("echo");
    // Simulated time in milliseconds. QtTest checks the type of each row value against its column,
    // so the values need the u suffix; a plain 3000 would be an int and abort the run.
    QTest::addColumn<quint32>("powerAt");
    QTest::addColumn<bool>("underZero");  // the module answers station 0 under 0: with the request's own bytes
    QTest::newRow("power cycled after 3 s") << false << 3000u << false;
    QTest::newRow("echoing adapter, power cycled at once") << true << 10u << false;
    QTest::newRow("power cycled in the last second") << false << 19500u << false;
    QTest::newRow("answered under 0") << false << 3000u << true;
    // Each answered write brings back two identical frames, the adapter's copy and the module's
    // answer. The rescue must recognise the answer here, yet not take the copy alone for one, as
    // rescueNothingAnswers() checks.
    QTest::newRow("answered under 0 on an echoing adapter") << true << 3000u << true;
}

// A module set to 4800 8E2 at address 17 comes back to 9600 8N1 at address 1.
void TestLineDoctor::rescueAfterPowerCycle()
{
    QFETCH(bool, echo);
    QFETCH(quint32, powerAt);
    QFETCH(bool, underZero);
    FakeLine line({17}, SimFraming{4800, SimFraming::Parity::Even, 2});
    line.echo = echo;
    line.modules.front().setAnswerAsked(underZero);
    line.powerCycleAtMs = powerAt;
    LineDoctor doctor(line, line.tick());
    const RescueReport report = doctor.rescue(1);
    QCOMPARE(rescueOutcomeName(report.outcome), QStringLiteral("reset"));
    QVERIFY(report.readBack && report.left);
    QCOMPARE(report.station, 1);
    QVERIFY(report.settings.factory());
    // Writes are at most 200 ms apart, so the first one after the power cycle and its answer must
    // fit in 250 ms: a cycle at 3000 has to be noticed by 3250.
    QVERIFY2(report.answeredAfterMs >= powerAt && report.answeredAfterMs <= powerAt + 250, qPrintable(QString::number(report.answeredAfterMs)));
    const Kv37Module &module = line.modules.front();
    QCOMPARE(module.framing(), (SimFraming{9600, SimFraming::Parity::None, 1}));
    QCOMPARE(module.address(), quint8(1));
    QVERIFY(!module.debugMode());

    // Until the module answered, the enter-debug write at 9600 8N1 and nothing else,
    // every 100 to 200 ms.
    const ByteBuffer enter = frameWithCrc("00 06 01 0A 5A A5");
    int writes = 0;
    // Stops at the first frame that is not the enter-debug write. Since the count must equal
    // report.attempts, a different frame sent between two attempts would fail the test.
    for (int i = 0; i < line.sent.size() && line.sent.at(i).bytes == enter; ++i) {
        QCOMPARE(line.sent.at(i).framing, LineFraming{});
        if (i > 0) {
            const quint32 gap = line.sent.at(i).at - line.sent.at(i - 1).at;
            QVERIFY2(gap >= 100 && gap <= 200, qPrintable(QString::number(gap)));
        }
        ++writes;
    }
    QCOMPARE(writes, report.attempts);
    // Then the read back at its new station, and the leave-debug write.
    QCOMPARE(GetHEXString(line.sent.last().bytes), GetHEXString(frameWithCrc("01 06 01 0A A5 5A")));
}

// The module already listens at 9600 8N1, so it answers the first write without having lost its
// settings. The read back shows address 5, hence "not-reset", and debug mode must be left in this
// case too.
void TestLineDoctor::rescueWithoutPowerCycle()
{
    FakeLine line({5}, k9600N1);
    LineDoctor doctor(line, line.tick());
    const RescueReport report = doctor.rescue(1);
    QCOMPARE(rescueOutcomeName(report.outcome), QStringLiteral("not-reset"));
    QCOMPARE(report.attempts, 1);
    QVERIFY(report.readBack);
    QCOMPARE(report.settings.address, 5);
    QCOMPARE(report.settings.baud, 9600);
    QVERIFY(report.left);
    QVERIFY(!line.modules.front().debugMode());
}

void TestLineDoctor::rescueNothingAnswers_data()
{
    QTest::addColumn<bool>("echo");
    QTest::newRow("silent line") << false;
    // Its copies are the request's own bytes, as a module's answer under 0 would be.
    QTest::newRow("echoing adapter, no module") << true;
}

void TestLineDoctor::rescueNothingAnswers()
{
    QFETCH(bool, echo);
    FakeLine line({}, k9600N1);
    line.echo = echo;
    LineDoctor doctor(line, line.tick());
    QList<qint64> told;
    doctor.setRescueProgress([&told](qint64 elapsed, qint64 total, int) {
        QCOMPARE(total, qint64(LineDoctor::kRescueMs));
        told << elapsed;
    });
    const RescueReport report = doctor.rescue(1);
    QCOMPARE(rescueOutcomeName(report.outcome), QStringLiteral("no-answer"));
    QVERIFY(report.elapsedMs >= LineDoctor::kRescueMs && report.elapsedMs < LineDoctor::kRescueMs + 250);
    // At the gaps of 100 to 200 ms that rescueAfterPowerCycle() checks, these bounds fit a run of
    // about 20 s. Progress must be told once per attempt.
    QVERIFY(report.attempts >= 100 && report.attempts <= 200);
    QCOMPARE(told.size(), report.attempts);
    QVERIFY(std::is_sorted(told.begin(), told.end()));
}

// No application object is created. The doctor's calls return their reports directly and time is
// simulated, so these tests need no event loop.
QTEST_APPLESS_MAIN(TestLineDoctor)
#include "tst_line_doctor.moc"
