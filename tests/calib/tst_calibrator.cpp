/*
 * Runs whole calibrations against simulated modules and compares the results with the sensor
 * errors planted in them. A Rack joins the fake line, the bath and the plan; its run() hands the
 * Calibrator hooks that record moves and progress and let a test step in after each phase. Time is
 * the line's fake clock, which the bath reads too and which the sleep hook moves on, so minutes of
 * settling pass without waiting. Tests set up modules and plan first, then call start() and run(),
 * and check both the CalibRun and the modules' registers.
 */
#include "calibrator.h"
#include "fake_line.h"

#include <QtTest>
#include <memory>

namespace {

// Both the bath's temperature and the default plan's typed reference, so the measured error of an
// unadjusted channel is its sensor error.
constexpr double kBath = 25.0;

// Sensor errors across the rack, -3 to +3 °C, each channel its own.
double errorOf(int address, int channel)
{
    // The remainder lies in 0 to 6, so the error stays from -3 to just under +3. Address 1 gives
    // -3 + 2.28 = -0.72 on channel 1 and -3 + 4.19 = +1.19 on channel 2.
    return -3.0 + std::fmod(address * 0.37 + channel * 1.91, 6.0);
}

// A rack in a bath at 9600 bit/s on the fake clock: each module's channels
// read the bath plus their error plus their offset, with a little noise.
struct Rack {
    // Declared ahead of the bath and the link, which use it. The bath's clock captures this, so a
    // Rack has to stay where it was built.
    FakeLine line;
    std::shared_ptr<SimBath> bath;
    ModbusLink link{line, line.tick()};
    CalibPlan plan;
    QList<CalibProgress> progress;
    QList<QPair<int, bool>> moves;  // point, as left
    int phases = 0;
    std::function<bool()> stop;
    // Called between phases, so a test can change the rack or ask for a stop in mid-run.
    std::function<void(CalibRun &)> afterPhase;

    explicit Rack(const QVector<quint8> &addresses, double noise = 0.03)
        : line(addresses)
        , bath(std::make_shared<SimBath>(kBath, kBath, [this] { return qint64(line.clock.now); }))
    {
        for (Kv37Module &m : line.modules) {
            m.setBath(bath);
            for (int channel : {1, 2}) {
                m.setSensorError(channel, errorOf(m.address(), channel));
                m.setSensorNoise(channel, noise);
            }
        }
        link.open(1, 9600);
        for (quint8 a : addresses)
            plan.addresses << a;
        plan.points = {CalibReference{kBath}};
        plan.stableForS = 10;
        plan.stableWithinC = 0.1;
        plan.samples = 5;
        plan.settleLimitS = 60;
    }

    // The address must be one the rack was built with, as the search result is used directly.
    Kv37Module &module(int address) { return *std::find_if(line.modules.begin(), line.modules.end(),
                                                          [address](const Kv37Module &m) { return m.address() == address; }); }

    Calibrator::Outcome run(CalibRun &run)
    {
        Calibrator::Hooks hooks;
        // Calling an empty std::function throws, hence the test for stop first; it is looked up on
        // each call, so a test can set it after the rack is built.
        hooks.stop = [this] { return stop && stop(); };
        // Without this step the fake clock would stand still during a pause.
        hooks.sleep = [this](int ms) { line.clock.now += quint32(ms); };
        // The same base as in start(), so the run's times follow its start and are the same on
        // each execution.
        hooks.wallClock = [this] { return QDateTime::fromMSecsSinceEpoch(1765800000000 + line.clock.now); };
        // Only notes the move and reports success: the bath keeps its temperature, so a test that
        // goes to a second point needs a hook of its own.
        hooks.moveTo = [this](int point, bool left, bool) {
            moves.append({point, left});
            return true;
        };
        hooks.progress = [this](const CalibRun &, const CalibProgress &p) { progress << p; };
        // The cast gives handlers a mutable run, though those in this file at most read it.
        hooks.phaseDone = [this](const CalibRun &r) {
            ++phases;
            if (afterPhase)
                afterPhase(const_cast<CalibRun &>(r));
        };
        // A new Calibrator for each call, so nothing passes from one run to the next except
        // through the CalibRun and the rack.
        Calibrator calibrator(link, line.tick(), hooks);
        return calibrator.run(run);
    }

    // Call it once the plan is complete, since the run is judged by the plan it was started with.
    CalibRun start() { return CalibRun::start(plan, QDateTime::fromMSecsSinceEpoch(1765800000000)); }

    // The writes that went out: function 06 or 10.
    int writes() const
    {
        int n = 0;
        // Byte 1 of a request is the function code. Requests count as sent, whether or not the
        // module keeps the value.
        for (const FakeLine::Sent &s : line.sent)
            n += s.bytes.size() > 1 && (quint8(s.bytes.at(1)) == 0x06 || quint8(s.bytes.at(1)) == 0x10) ? 1 : 0;
        return n;
    }

    // Offsets are signed tenths in a 16-bit register: -7 is stored as 65529, and the cast brings
    // it back. Reading the module directly puts no request on the line.
    int offsetOf(int address, int channel) { return int(qint16(module(address).registerValue(CalibOffset::registerOf(channel)))); }
};

// Channels count from 1. The result refers into the run, which must outlive it; an unknown address
// ends the program, so no value is needed after the loop.
const CalibChannel &channelOf(const CalibRun &run, int address, int channel)
{
    for (const CalibModule &m : run.modules) {
        if (m.address == address)
            return m.channels.at(channel - 1);
    }
    qFatal("no module %d", address);
}

} // namespace

class TestCalibrator : public QObject
{
    Q_OBJECT

private slots:
    void calibrateBringsEveryWorkingChannelWithinAStep();
    void verifyWritesNothing();
    void aChannelThatNeverSettlesHoldsUpNoOther();
    void againstAReferenceChannel();
    void anOffsetThatMadeItWorseIsPutBack();
    void twoPointsStoppedAndResumed();
    void aCorrectionBeyondTheRangeIsNotWritten();
};

// Twelve modules, three of them faulty in different ways, must all be dealt with in one run. The
// time limit at the end is 28 s: 10 s of stability for each of the two measuring phases and 8 s
// for the rounds. Waiting module by module would take 120 s for one phase alone.
void TestCalibrator::calibrateBringsEveryWorkingChannelWithinAStep()
{
    QVector<quint8> addresses;
    for (int a = 1; a <= 12; ++a)
        addresses << quint8(a);
    Rack rack(addresses);
    rack.module(4).setRegister(0x0028, quint16(qint16(-2048)));  // a broken sensor
    rack.line.moduleFaults[7].silent = true;
    // Writes are acknowledged but dropped, so only reading back or measuring again can reveal the
    // failure.
    rack.module(9).setKeepWrites(false);
    rack.plan.adjust = true;
    CalibRun run = rack.start();

    QCOMPARE(rack.run(run), Calibrator::Outcome::Done);
    QVERIFY(run.complete());
    for (const CalibModule &m : std::as_const(run.modules)) {
        if (m.address == 4) {
            QVERIFY(m.sensorFault());
            QVERIFY(!m.certifiable());
            QCOMPARE(m.stage, CalibStage::Failed);
            QCOMPARE(rack.offsetOf(4, 2), 0);  // not written, though its second channel is fine
            continue;
        }
        if (m.address == 7) {
            QVERIFY(m.noReply);
            QVERIFY(!m.certifiable());
            continue;
        }
        QVERIFY(m.id);
        for (const CalibChannel &c : m.channels) {
            const CalibMeasure &found = c.found.at(0);
            const CalibMeasure &left = c.left.at(0);
            QVERIFY2(found.taken && left.taken, qPrintable(QStringLiteral("module %1").arg(m.address)));
            // Registers hold tenths of a degree and the sensors are noisy, so the planted error is
            // found only to within a step.
            QVERIFY(qAbs(found.error() - errorOf(m.address, c.channel)) <= 0.1);
            QCOMPARE(c.oldOffset, std::optional<int>(0));
            if (m.address == 9) {
                // Acknowledged, not kept: put back and named.
                QCOMPARE(c.adjustProblem, CalibProblem::Restored);
                QCOMPARE(rack.offsetOf(9, c.channel), 0);
                QVERIFY(qAbs(left.error() - found.error()) <= 0.1 + 1e-9);
                continue;
            }
            QCOMPARE(c.adjustProblem, CalibProblem::None);
            // An offset moves in whole tenths: +1.19 is corrected by -12 and leaves -0.01. The
            // 1e-9 absorbs floating-point error at the limit.
            QVERIFY2(qAbs(left.error()) <= 0.1 + 1e-9, qPrintable(QStringLiteral("module %1 ch%2 left %3").arg(m.address).arg(c.channel).arg(left.error())));
            // newOffset must be set even where nothing needs correcting, as on channel 1 of
            // address 3, whose error is 0.02.
            QCOMPARE(rack.offsetOf(m.address, c.channel), *c.newOffset);
        }
        // Module 9 keeps its errors of +2.24 and -1.85, so the expected verdict for it is a
        // failure.
        QCOMPARE(m.passes(run.plan), m.address != 9 || qAbs(errorOf(9, 1)) <= 0.5 && qAbs(errorOf(9, 2)) <= 0.5);
    }
    // The stable time once per phase and a few rounds: not a wait per module.
    QVERIFY2(rack.line.clock.now < 2 * 10000 + 8000, qPrintable(QString::number(rack.line.clock.now)));
}

void TestCalibrator::verifyWritesNothing()
{
    Rack rack({1, 2, 3});
    CalibRun run = rack.start();
    QCOMPARE(rack.run(run), Calibrator::Outcome::Done);
    QCOMPARE(rack.writes(), 0);
    for (const CalibModule &m : std::as_const(run.modules)) {
        QVERIFY(m.channels.at(0).left.isEmpty());
        // One channel beyond the tolerance fails the module: address 2 has -0.35 on channel 1 but
        // +1.56 on channel 2.
        QCOMPARE(m.passes(run.plan), qAbs(errorOf(m.address, 1)) <= 0.5 && qAbs(errorOf(m.address, 2)) <= 0.5);
        QCOMPARE(m.channels.at(0).oldOffset, std::optional<int>(0));  // read for the record
    }
}

void TestCalibrator::aChannelThatNeverSettlesHoldsUpNoOther()
{
    Rack rack({1, 2, 3});
    // Noise ten times the 0.1 limit keeps this channel from settling; the run must still end as
    // Done.
    rack.module(2).setSensorNoise(2, 1.0);
    CalibRun run = rack.start();
    QCOMPARE(rack.run(run), Calibrator::Outcome::Done);

    QCOMPARE(channelOf(run, 2, 2).found.at(0).problem, CalibProblem::Unstable);
    QVERIFY(channelOf(run, 2, 1).found.at(0).taken);
    QVERIFY(channelOf(run, 1, 2).found.at(0).taken);
    // The others were measured when stable, long before the limit ran out.
    bool othersDoneEarly = false;
    // One channel pending before 15 s means the other five were finished soon after their 10 s of
    // stability.
    for (const CalibProgress &p : std::as_const(rack.progress))
        othersDoneEarly = othersDoneEarly || (p.pending == 1 && p.seconds < 15);
    QVERIFY(othersDoneEarly);
    // The noisy channel is given up only when the 60 s settling limit has passed.
    QVERIFY(rack.line.clock.now >= 60000);
    QVERIFY(!run.modules.at(1).passes(run.plan));
}

void TestCalibrator::againstAReferenceChannel()
{
    Rack rack({1, 2, 3, 20});
    rack.module(20).setSensorError(1, 0.4);
    // Module 20 stays on the line but leaves the plan, as a module cannot be checked against
    // itself.
    rack.plan.addresses = {1, 2, 3};
    rack.plan.points = {*CalibReference::parse(QStringLiteral("20:1"), nullptr)};
    rack.plan.adjust = true;
    CalibRun run = rack.start();
    QCOMPARE(rack.run(run), Calibrator::Outcome::Done);
    for (const CalibModule &m : std::as_const(run.modules)) {
        for (const CalibChannel &c : m.channels) {
            const CalibMeasure &found = c.found.at(0);
            QVERIFY(qAbs(found.reference - (kBath + 0.4)) <= 0.1);
            // The reference reads 0.4 high, so address 1 channel 1 shows -0.72 - 0.4 = -1.12. The
            // margin is wider because both sides carry noise and rounding.
            QVERIFY(qAbs(found.error() - (errorOf(m.address, c.channel) - 0.4)) <= 0.15);
            QVERIFY(qAbs(c.left.at(0).error()) <= 0.1 + 1e-9);
        }
    }
    // The reference is read, never written.
    QCOMPARE(rack.offsetOf(20, 1), 0);
    // Looks at the requests themselves, since an offset still at 0 would not reveal a write of 0.
    for (const FakeLine::Sent &s : std::as_const(rack.line.sent))
        QVERIFY(!(quint8(s.bytes.at(0)) == 20 && quint8(s.bytes.at(1)) != 0x03));
}

void TestCalibrator::anOffsetThatMadeItWorseIsPutBack()
{
    Rack rack({1, 2});
    rack.plan.adjust = true;
    // After the write, module 2's first sensor moves the other way: its new offset no longer fits.
    rack.afterPhase = [&rack](CalibRun &r) {
        // The error goes from -0.35 to +1.05; with the positive offset just written the channel
        // ends about 1.4 high, worse than found. Later phases set the same value again, which
        // changes nothing.
        if (r.adjustDone)
            rack.module(2).setSensorError(1, -errorOf(2, 1) * 3);
    };
    CalibRun run = rack.start();
    QCOMPARE(rack.run(run), Calibrator::Outcome::Done);
    const CalibChannel &c = channelOf(run, 2, 1);
    QCOMPARE(c.adjustProblem, CalibProblem::Restored);
    QCOMPARE(rack.offsetOf(2, 1), *c.oldOffset);
    // The old offset is back, so the channel is left as it was found and the first measure stands
    // for both.
    QCOMPARE(c.left.at(0).mean, c.found.at(0).mean);
    // The other channel kept its correction.
    QCOMPARE(channelOf(run, 2, 2).adjustProblem, CalibProblem::None);
    QCOMPARE(rack.offsetOf(2, 2), *channelOf(run, 2, 2).newOffset);
}

void TestCalibrator::twoPointsStoppedAndResumed()
{
    Rack rack({1, 2});
    rack.plan.adjust = true;
    rack.plan.points = {CalibReference{kBath}, CalibReference{60.0}};
    rack.plan.adjustPoint = 1;
    // The bath follows the technician: set to each point as the run asks.
    CalibRun run = rack.start();
    bool stopNow = false;
    rack.stop = [&stopNow] { return stopNow; };
    // Raising the flag after the first phase stops the run with point 1 measured and point 2
    // untouched.
    rack.afterPhase = [&stopNow](CalibRun &) { stopNow = true; };
    QCOMPARE(rack.run(run), Calibrator::Outcome::Stopped);
    QVERIFY(channelOf(run, 1, 1).found.at(0).taken);
    QVERIFY(!channelOf(run, 1, 1).found.at(1).settled());

    // Through its file, as kv37ctl --resume goes on.
    const std::optional<CalibRun> kept = CalibRun::fromJson(run.toJson(), nullptr);
    QVERIFY(kept);
    CalibRun resumed = *kept;
    rack.stop = {};
    rack.afterPhase = {};
    rack.moves.clear();
    const auto bathTo = [&rack](int point) { const double t = point == 0 ? kBath : 60.0; rack.bath->step(t, t); };
    Rack *r = &rack;
    // Hooks of its own, because this moveTo must really change the bath. The hooks for stop,
    // progress, phaseDone and wallClock stay empty, and the run has to manage without them.
    Calibrator::Hooks hooks;
    hooks.sleep = [r](int ms) { r->line.clock.now += quint32(ms); };
    hooks.moveTo = [r, bathTo](int point, bool left, bool) {
        r->moves.append({point, left});
        bathTo(point);
        return true;
    };
    Calibrator calibrator(rack.link, rack.line.tick(), hooks);
    QCOMPARE(calibrator.run(resumed), Calibrator::Outcome::Done);

    // Point 2 as found, adjusted there and as left there first (no move), then point 1 as left.
    const QList<QPair<int, bool>> expected{{1, false}, {0, true}};
    // Point 1 as found is absent: its measure came through the JSON and is not taken again.
    QCOMPARE(rack.moves, expected);
    for (const CalibModule &m : std::as_const(resumed.modules)) {
        for (const CalibChannel &c : m.channels) {
            QVERIFY(qAbs(c.found.at(0).error() - errorOf(m.address, c.channel)) <= 0.1);
            QVERIFY(qAbs(c.found.at(1).reference - 60.0) < 1e-9);
            QVERIFY(qAbs(c.left.at(1).error()) <= 0.1 + 1e-9);
            // The offset was worked out at 60 °C but fits at 25 °C too, since the simulated sensor
            // error is the same at both.
            QVERIFY(qAbs(c.left.at(0).error()) <= 0.1 + 1e-9);
        }
    }
    QVERIFY(resumed.complete());
}

void TestCalibrator::aCorrectionBeyondTheRangeIsNotWritten()
{
    Rack rack({1});
    // Correcting 14.0 takes -140 tenths, below the -128 that still fits.
    rack.module(1).setSensorError(1, 14.0);
    rack.plan.adjust = true;
    CalibRun run = rack.start();
    QCOMPARE(rack.run(run), Calibrator::Outcome::Done);
    QCOMPARE(channelOf(run, 1, 1).adjustProblem, CalibProblem::OutOfRange);
    // Channel 2 needs only -12, yet it is refused as well: a module is corrected on both channels
    // or not at all.
    QCOMPARE(channelOf(run, 1, 2).adjustProblem, CalibProblem::OutOfRange);
    QCOMPARE(rack.writes(), 0);
    QVERIFY(!run.modules.at(0).passes(run.plan));
}

QTEST_GUILESS_MAIN(TestCalibrator)
#include "tst_calibrator.moc"
