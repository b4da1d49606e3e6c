/*
 * Takes a run through a list of phases: each point measured as found, then, for a calibration, the
 * offsets written and the points measured again as left. All results live in the CalibRun, and a
 * slot once settled is skipped, which is what lets a stopped run be passed in again. In measure()
 * readings go from the poller's observer into one window per channel, and from a stable window
 * into the run. readOffsets() has to fill oldOffset before adjust(), because corrections start
 * from that value and restore() writes it back. An outcome other than Done ends the call.
 */
#include "calibrator.h"

#include "bus_poller.h"
#include "reading_status.h"

#include <QMap>
#include <QThread>
#include <climits>
#include <cmath>

namespace {

// A channel waiting to be measured in this phase.
struct Pending {
    int address;
    int index;            // in the module's channels
    // Built anew for each call of measure(), so readings taken at one point never count towards
    // stability at the next.
    CalibWindow window;
};

// Returns a reference, so assigning to it changes the run itself. The point has to be a valid
// index, and left slots are asked for only in phases that exist when the plan adjusts.
CalibMeasure &slotOf(CalibChannel &channel, int point, bool left)
{
    return left ? channel.left[point] : channel.found[point];
}

} // namespace

Calibrator::Calibrator(ModbusLink &link, TickSource tick, Hooks hooks)
    : m_link(link)
    , m_tick(std::move(tick))
    , m_hooks(std::move(hooks))
{
    // With these two defaults, sleep and wallClock can be called without a test. The other hooks
    // may stay empty and are checked before they are called here.
    if (!m_hooks.sleep)
        m_hooks.sleep = [](int ms) { QThread::msleep(ulong(ms)); };
    if (!m_hooks.wallClock)
        m_hooks.wallClock = &QDateTime::currentDateTime;
}

void Calibrator::report(const CalibRun &run, const CalibProgress &progress)
{
    if (m_hooks.progress)
        m_hooks.progress(run, progress);
}

Calibrator::Outcome Calibrator::run(CalibRun &run)
{
    // Counts this call only: a resumed run begins again at zero.
    m_rounds = 0;
    const int points = run.plan.points.size();
    struct Phase {
        CalibProgress::Phase kind;
        int point;
    };
    // With three points and adjustPoint 1 the list is Found 0, 1, 2, Adjust 1, Left 1, Left 0,
    // Left 2. It is rebuilt in full for a resumed run, and phases already done drop out in the
    // loop below.
    QList<Phase> phases;
    for (int p = 0; p < points; ++p)
        phases.append({CalibProgress::Phase::Found, p});
    if (run.plan.adjust) {
        phases.append({CalibProgress::Phase::Adjust, run.plan.adjustPoint});
        // As left where the offsets were set first: an adjustment that did
        // not act is undone before the other points are measured.
        phases.append({CalibProgress::Phase::Left, run.plan.adjustPoint});
        for (int p = 0; p < points; ++p) {
            if (p != run.plan.adjustPoint)
                phases.append({CalibProgress::Phase::Left, p});
        }
    }

    bool first = true;
    // Matches no point, so the first measurement asks for a move. The adjust phase leaves it
    // alone: if the adjusted point was also the last one measured as found, as left starts there
    // without asking again.
    int lastPoint = -1;
    for (const Phase &phase : phases) {
        if (stopAsked())
            return Outcome::Stopped;
        Outcome outcome = Outcome::Done;
        if (phase.kind == CalibProgress::Phase::Adjust) {
            // Without this a resumed run would write the corrections again, even over offsets that
            // undoWorse() had put back.
            if (run.adjustDone)
                continue;
            // Asked again here because a resumed run may have skipped the found phases and the
            // reading that follows them. adjust() passes over a channel whose old offset is still
            // unknown.
            outcome = readOffsets(run);
            if (outcome == Outcome::Done)
                outcome = adjust(run);
        } else {
            const bool left = phase.kind == CalibProgress::Phase::Left;
            // One unsettled channel is enough to run the phase. Silent modules and faulty channels
            // don't count, or the technician would be sent to a point where nothing can be
            // measured.
            bool pending = false;
            for (CalibModule &m : run.modules) {
                for (CalibChannel &c : m.channels)
                    pending = pending || (!m.noReply && !c.sensorFault && !slotOf(c, phase.point, left).settled());
            }
            if (!pending) {
                // A run stopped right after this phase has not yet looked at what it did.
                if (left && phase.point == run.plan.adjustPoint && undoWorse(run) != Outcome::Done)
                    return Outcome::Stopped;
                continue;
            }
            if (phase.point != lastPoint && m_hooks.moveTo && !m_hooks.moveTo(phase.point, left, first))
                return Outcome::Stopped;
            first = false;
            lastPoint = phase.point;
            outcome = measure(run, phase.point, left);
            if (outcome == Outcome::Done && left && phase.point == run.plan.adjustPoint)
                outcome = undoWorse(run);
            // Picks up ids and offsets that the attempt during the first round of each measurement
            // did not get, now for the modules that were measured.
            if (outcome == Outcome::Done && !left && phase.point == points - 1)
                outcome = readOffsets(run);
        }
        // Comes before the outcome is looked at, so what a phase had measured when it was stopped
        // or lost the port is handed over too.
        if (m_hooks.phaseDone)
            m_hooks.phaseDone(run);
        if (outcome != Outcome::Done)
            return outcome;
    }
    for (CalibModule &m : run.modules) {
        if (m.noReply || m.sensorFault())
            m.stage = CalibStage::Failed;
        else
            m.stage = run.plan.adjust ? CalibStage::Left : CalibStage::Found;
    }
    // Set only once, so running a complete run again keeps its original finish time. The phaseDone
    // call after it hands over the run with that time in it.
    if (!run.finished.isValid())
        run.finished = m_hooks.wallClock();
    if (m_hooks.phaseDone)
        m_hooks.phaseDone(run);
    return Outcome::Done;
}

// Polls in rounds until no channel is pending. A channel leaves the list in one of four ways: its
// module stops answering, its sensor is faulty, it has become stable, or the time limit has
// passed. Each is decided per channel, so a slow one does not delay the result of another.
Calibrator::Outcome Calibrator::measure(CalibRun &run, int point, bool left)
{
    const CalibPlan &plan = run.plan;
    const CalibReference &reference = plan.points.at(point);
    const qint64 forMs = qint64(std::llround(plan.stableForS * 1000));
    const qint64 limitMs = qint64(std::llround(plan.settleLimitS * 1000));

    QList<Pending> pending;
    QVector<int> addresses;
    QMap<int, quint16> ids;
    for (CalibModule &m : run.modules) {
        if (m.noReply)
            continue;
        bool any = false;
        for (int i = 0; i < m.channels.size(); ++i) {
            CalibChannel &c = m.channels[i];
            if (c.sensorFault || slotOf(c, point, left).settled())
                continue;
            pending.append({m.address, i, {}});
            any = true;
        }
        if (any) {
            // A module goes on the poll list once, however many of its channels wait, and one with
            // nothing left to measure is not polled.
            addresses << m.address;
            m.stage = CalibStage::Waiting;
            m.steadyShare = 0;
            if (m.id)
                ids.insert(m.address, *m.id);
        }
    }
    if (pending.isEmpty())
        return Outcome::Done;
    // Polled in the same rounds as the modules under test, which gives both the same round numbers
    // to compare by.
    if (reference.isChannel())
        addresses << reference.address;

    BusPoller poller(m_link, m_tick, m_hooks.wallClock);
    poller.setModuleTemperature(false);
    // Ids are read after the first round, with the offsets: the stable time
    // runs from each module's first reading, which they would hold back.
    poller.setReadIds(false);
    poller.setAddresses(addresses, ids);

    CalibWindow referenceWindow;
    // Ticks are 32 bits and may wrap. The unsigned difference stays right across one wrap: from a
    // start of 4294967000 to a tick of 200 it gives 496 ms.
    const quint32 start = m_tick();
    // This round's readings, by address: empty values where a channel gave none,
    // and when each was taken, which is what the stable time counts from.
    struct Heard {
        PollRow row;
        qint64 at;
    };
    QMap<int, Heard> heard;
    poller.setObserver([&heard, start](const BusReading &reading) {
        heard.insert(reading.address, {reading.row, qint64(quint32(reading.tick - start))});
    });

    CalibProgress progress;
    progress.phase = left ? CalibProgress::Phase::Left : CalibProgress::Phase::Found;
    progress.point = point;
    if (!reference.isChannel())
        progress.reference = *reference.celsius;

    int round = 0;
    while (!pending.isEmpty()) {
        if (stopAsked())
            return Outcome::Stopped;
        // Otherwise a module that is silent this round would have its previous row added to the
        // window a second time.
        heard.clear();
        poller.round(m_hooks.stop);
        ++round;
        ++m_rounds;
        if (poller.portLost())
            return Outcome::PortLost;
        // Taken once after the round, so all channels are judged at the same moment.
        const qint64 now = qint64(quint32(m_tick() - start));

        if (reference.isChannel()) {
            const auto it = heard.constFind(reference.address);
            if (it != heard.constEnd()) {
                const std::optional<double> value = reference.channel == 1 ? it->row.ch1 : it->row.ch2;
                if (value) {
                    referenceWindow.add(it->at, round, *value);
                    progress.reference = *value;
                }
            }
            // Ends the run only when the reference has missed enough readings and has no good one
            // in this phase. A reference that answered earlier and then falls silent does not end
            // it here.
            const BusModule *r = poller.module(reference.address);
            if (r && r->misses >= kMissesToNoReply && !r->lastGoodTick)
                return Outcome::ReferenceLost;
        }
        // A typed reference is a constant and counts as stable from the first round.
        const bool referenceStable = !reference.isChannel()
            || referenceWindow.stable(now, forMs, plan.stableWithinC, plan.samples);

        // Erasing inside the loop: the iterator moves on by erase() or by the increment, never
        // both. run.module() has to find the address, which it does because pending was filled
        // from run.modules.
        for (auto it = pending.begin(); it != pending.end();) {
            CalibModule &m = *run.module(it->address);
            CalibChannel &c = m.channels[it->index];
            CalibMeasure &slot = slotOf(c, point, left);
            const BusModule *polled = poller.module(it->address);
            const auto row = heard.constFind(it->address);
            // No row means nothing was heard this round, and the window stays as it is. An empty
            // value with another status than the sensor fault is also just waited through.
            if (row != heard.constEnd()) {
                const std::optional<double> value = c.channel == 1 ? row->row.ch1 : row->row.ch2;
                if (value)
                    it->window.add(row->at, round, *value);
                else if (row->row.status == ReadingStatus::sensorFault())
                    c.sensorFault = true;
            }
            // The order matters. Silence comes first and marks the whole module, which later
            // phases then skip. Stability comes before the limit, so a channel that becomes stable
            // in the very round that passes the limit is still measured.
            bool done = false;
            if (polled && polled->misses >= kMissesToNoReply) {
                m.noReply = true;
                slot.problem = CalibProblem::NoReply;
                done = true;
            } else if (c.sensorFault) {
                slot.problem = CalibProblem::SensorFault;
                done = true;
            } else if (referenceStable && it->window.stable(now, forMs, plan.stableWithinC, plan.samples)) {
                QVector<int> rounds;
                const CalibMeasure measured = it->window.last(plan.samples, &rounds);
                // Replaces the whole slot, so the reference has to be filled in afterwards. A
                // reference channel is averaged over the rounds this channel's samples came from,
                // so that both means cover the same stretch. If it has no reading in those rounds,
                // its own last samples are used.
                slot = measured;
                if (reference.isChannel()) {
                    const std::optional<double> same = referenceWindow.meanOf(rounds);
                    slot.reference = same ? *same : referenceWindow.last(plan.samples).mean;
                } else {
                    slot.reference = *reference.celsius;
                }
                done = true;
            } else if (now >= limitMs) {
                // A problem also settles the slot, so a resumed run does not try this channel
                // again at this point.
                slot.problem = CalibProblem::Unstable;
                done = true;
            }
            if (done)
                it = pending.erase(it);
            else
                ++it;
        }

        // The rows: how far each module is on its way to a measurement.
        for (CalibModule &m : run.modules) {
            if (!addresses.contains(m.address))
                continue;
            // The slowest waiting channel sets the module's share: 12000 ms steady out of 30000
            // gives 0.4. A module with one of two channels still waiting shows as Stable.
            int waiting = 0;
            qint64 steady = forMs;
            for (const Pending &p : std::as_const(pending)) {
                if (p.address != m.address)
                    continue;
                ++waiting;
                steady = std::min(steady, p.window.steadyMs(now, forMs, plan.stableWithinC));
            }
            if (m.noReply || m.sensorFault())
                m.stage = CalibStage::Failed;
            else if (waiting == 0)
                m.stage = left ? CalibStage::Left : CalibStage::Found;
            else
                m.stage = waiting < m.channels.size() ? CalibStage::Stable : CalibStage::Waiting;
            // The test for zero avoids a division by zero when the plan asks for no stable time.
            m.steadyShare = waiting == 0 || forMs == 0 ? 1.0 : double(steady) / double(forMs);
        }
        progress.seconds = now / 1000.0;
        progress.pending = pending.size();
        report(run, progress);
        // The ids and offsets for the record, while the stable time runs anyway.
        if (round == 1) {
            const Outcome read = readOffsets(run, [&heard](int address) { return heard.contains(address); });
            if (read != Outcome::Done)
                return read;
        }

        if (!pending.isEmpty()) {
            const int wait = poller.msUntilDue();
            // Cut to 200 ms at a time, so a stop is noticed soon even when the next module is due
            // much later.
            if (wait > 0)
                m_hooks.sleep(std::min(wait, 200));
        }
    }
    return Outcome::Done;
}

// Asks only for what is still missing. A failed read leaves the gap and goes on to the next
// module, so a later call tries again; only a lost port or a stop ends it.
Calibrator::Outcome Calibrator::readOffsets(CalibRun &run, const std::function<bool(int address)> &answering)
{
    for (CalibModule &m : run.modules) {
        if (m.noReply || (answering ? !answering(m.address) : !m.certifiable()))
            continue;
        if (!m.id) {
            const Reply id = m_link.readRegisters(quint8(m.address), BusPoller::kIdRegister, 1);
            if (id.status == ReplyStatus::PortLost)
                return Outcome::PortLost;
            if (id.ok())
                m.id = id.word(0);
        }
        const bool missing = std::any_of(m.channels.begin(), m.channels.end(),
                                         [](const CalibChannel &c) { return !c.oldOffset; });
        if (!missing)
            continue;
        if (stopAsked())
            return Outcome::Stopped;
        // Both registers come in one read, channel 1 as word 0 and channel 2 as word 1.
        const Reply reply = m_link.readRegisters(quint8(m.address), CalibOffset::kRegister, 2);
        if (reply.status == ReplyStatus::PortLost)
            return Outcome::PortLost;
        if (!reply.ok())
            continue;
        for (CalibChannel &c : m.channels) {
            // A value already known is kept, because it must stay the offset from before any
            // write. The register is signed: 0xFFF9 becomes -7, that is -0.7 °C.
            if (!c.oldOffset)
                c.oldOffset = int(qint16(reply.word(c.channel - 1)));
        }
    }
    return Outcome::Done;
}

// Returns what the module holds after the write and leaves the comparison to the caller. The
// channels have to be neighbours, because the block starts at the lowest key and the values follow
// in key order. An empty map causes no bus traffic.
QMap<int, int> Calibrator::writeChecked(int address, const QMap<int, int> &offsets)
{
    if (offsets.isEmpty())
        return {};
    const int first = offsets.firstKey();
    const quint16 reg = CalibOffset::registerOf(first);
    Reply written;
    if (offsets.size() == 1) {
        written = m_link.writeRegister(quint8(address), reg, quint16(qint16(offsets.first())));
    } else {
        // A Modbus write of several registers: address, function, first register, count, byte
        // count, then the words high byte first. Offsets -7 and 4 for module 3 give 03 10 01 F4 00
        // 02 04 FF F9 00 04, followed by the CRC.
        ByteBuffer request;
        request.append(char(address));
        request.append(char(0x10));
        const auto appendWord = [&request](quint16 word) {
            request.append(char(word >> 8));
            request.append(char(word & 0xFF));
        };
        appendWord(reg);
        appendWord(quint16(offsets.size()));
        request.append(char(2 * offsets.size()));
        for (const int tenths : offsets)
            appendWord(quint16(qint16(tenths)));
        AppendCRC(request);
        written = m_link.transact(request);
    }
    // With any other status the read-back decides, since it shows what the registers hold whatever
    // the reply to the write was.
    if (written.status == ReplyStatus::NoReply || written.status == ReplyStatus::PortLost)
        return {};
    const Reply back = m_link.readRegisters(quint8(address), reg, quint16(offsets.size()));
    if (!back.ok())
        return {};
    QMap<int, int> read;
    int i = 0;
    for (auto it = offsets.constBegin(); it != offsets.constEnd(); ++it, ++i)
        read.insert(it.key(), int(qint16(back.word(i))));
    return read;
}

// Counts as done only when the old offset is read back. INT_MIN stands for a missing value, as no
// 16-bit register can equal it. Setting newOffset to the old one and recording the problem makes
// undoWorse() pass over the channel from then on.
bool Calibrator::restore(int address, CalibChannel &channel)
{
    if (!channel.oldOffset)
        return false;
    const QMap<int, int> back = writeChecked(address, {{channel.channel, *channel.oldOffset}});
    if (back.value(channel.channel, INT_MIN) != *channel.oldOffset) {
        channel.adjustProblem = CalibProblem::WriteFailed;
        return false;
    }
    channel.newOffset = channel.oldOffset;
    channel.adjustProblem = CalibProblem::Restored;
    return true;
}

// Works from the stored as-found error and old offset, never from the present register. An old
// offset of 2 tenths and an error of +0.70 give -5. If the phase is stopped halfway and run again,
// the same values are written, so corrections do not add up.
Calibrator::Outcome Calibrator::adjust(CalibRun &run)
{
    const int point = run.plan.adjustPoint;
    CalibProgress progress;
    progress.phase = CalibProgress::Phase::Adjust;
    progress.point = point;
    for (CalibModule &m : run.modules) {
        if (stopAsked())
            return Outcome::Stopped;
        if (m.noReply || m.sensorFault() || !m.certifiable())
            continue;
        // A module is written whole or not at all: one channel out of range
        // means the module needs more than a trim.
        QMap<int, int> corrections;  // channel index -> new offset
        bool outOfRange = false;
        for (int i = 0; i < m.channels.size(); ++i) {
            const CalibChannel &c = m.channels.at(i);
            const CalibMeasure &found = c.found.at(point);
            // Without a known old offset there would be nothing to put back, so such a channel is
            // not touched.
            if (!found.taken || !c.oldOffset)
                continue;
            const std::optional<int> corrected = CalibOffset::corrected(*c.oldOffset, found.error());
            if (!corrected)
                continue;
            if (!CalibOffset::inRange(*corrected))
                outOfRange = true;
            // Values out of range are collected too, so that every channel due for a correction
            // gets the mark below. An old offset of -125 with an error of +0.70 gives -132, under
            // the least of -128, and then neither channel is written.
            corrections.insert(i, *corrected);
        }
        if (outOfRange) {
            for (int i : corrections.keys())
                m.channels[i].adjustProblem = CalibProblem::OutOfRange;
            continue;
        }
        // Both offsets in one write where both change: they are neighbours.
        QMap<int, int> offsets;  // channel -> tenths
        for (auto it = corrections.constBegin(); it != corrections.constEnd(); ++it)
            offsets.insert(m.channels.at(it.key()).channel, it.value());
        const QMap<int, int> back = writeChecked(m.address, offsets);
        // Checked before the values are compared, because with the port gone each missing value
        // would look like a refused write and set off a restore.
        if (!m_link.isOpen())
            return Outcome::PortLost;
        for (auto it = corrections.constBegin(); it != corrections.constEnd(); ++it) {
            CalibChannel &c = m.channels[it.key()];
            if (back.value(c.channel, INT_MIN) == it.value()) {
                c.newOffset = it.value();
            } else {
                // Refused or not kept: the module stays as it was found.
                restore(m.address, c);
            }
        }
        if (!corrections.isEmpty())
            m.stage = CalibStage::Adjusted;
        report(run, progress);
    }
    // Reached only when all modules have been gone through. A stop or a lost port leaves it false,
    // and the next call does the phase again.
    run.adjustDone = true;
    return Outcome::Done;
}

// Compares the size of the errors, not the tolerance: +0.70 found and -0.90 left is undone, while
// +0.60 left stays. Channels without a changed offset, with a problem recorded or with either
// measurement missing are passed over, so calling it again does no harm. After a restore the
// as-found measurement also stands as the as-left one, since the old offset is in force again.
Calibrator::Outcome Calibrator::undoWorse(CalibRun &run)
{
    const int point = run.plan.adjustPoint;
    for (CalibModule &m : run.modules) {
        for (CalibChannel &c : m.channels) {
            const CalibMeasure &found = c.found.at(point);
            CalibMeasure &left = c.left[point];
            if (!c.newOffset || c.newOffset == c.oldOffset || c.adjustProblem != CalibProblem::None || !found.taken
                || !left.taken || std::abs(left.error()) <= std::abs(found.error()))
                continue;
            if (stopAsked())
                return Outcome::Stopped;
            // The offset did not act as assumed: the module goes back to how it was found.
            if (restore(m.address, c))
                left = found;
            if (!m_link.isOpen())
                return Outcome::PortLost;
        }
    }
    return Outcome::Done;
}
