/*
 * Finds out why a serial line does not answer as set: it listens for unasked traffic, then probes
 * station 0 at one framing after another and sorts what comes back. LineDoctor::examine drives the
 * sweep, while an Examination holds the link and the progress count and writes into the one
 * DoctorReport, which causeOf finally reduces to a single cause. A reply to a probe counts once
 * the module has answered again, because a late reply can land in the next probe's window. For the
 * same reason the order of probes matters, and the allowed turnaround can grow during a run.
 */
#include "line_doctor.h"

#include "bus_scan.h"
#include "line_reading.h"
#include "modbus_link.h"

#include <algorithm>
#include <cmath>

namespace {

using Parity = LineFraming::Parity;

// The module's registers the doctor reads.
constexpr quint16 kAddressRegister = 0x0001;
constexpr quint16 kStopBitsRegister = 0x0008;  // then 0009, the parity
constexpr quint16 kIdRegister = 0x0021;
// The search's probe: five registers from 0000 (device type, address, -, speed, -) to any station.
constexpr quint16 kProbeCount = 5;
// A Modbus read reply is station, function, byte count and two CRC bytes around the data, two
// bytes a register: 5 + 2 * 5 = 15 here, and 5 + 2 = 7 for one register.
constexpr int kProbeReplyBytes = 5 + 2 * kProbeCount;
constexpr int kReadOneReplyBytes = 7;

// The sweep's order of speeds: those modules are most often set to first.
const qint32 kSweepSpeeds[] = {9600, 19200, 4800, 38400, 57600, 115200, 2400, 1200, 600, 300};

struct OtherFraming {
    Parity parity;
    int stopBits;
};
// No parity with one stop bit is left out, because sweepOrder() tries that at each speed before it
// turns to these.
const OtherFraming kOtherFramings[] = {
    {Parity::Even, 1}, {Parity::Odd, 1}, {Parity::None, 2}, {Parity::Even, 2}, {Parity::Odd, 2},
};

ByteBuffer probeFrame()
{
    return ModbusLink::readRequest(0, 0x0000, kProbeCount);
}

// Modbus marks an exception by the high bit of the function code: a refused 0x03 comes back as
// 0x83. A reply too short to hold that byte counts as no exception.
bool isException(const ByteBuffer &reply)
{
    return reply.size() > 1 && (quint8(reply.at(1)) & 0x80);
}

void addPolled(QVector<int> &into, const QVector<int> &stations)
{
    for (int station : stations) {
        if (!into.contains(station))
            into << station;
    }
}

} // namespace

bool StoredSettings::sameAs(const LineFraming &framing, int station) const
{
    // The register holds a position, not a count: 0 is one stop bit and 2 is two. Other positions
    // become 0, which equals neither, so such settings are reported as different.
    const int stops = stopBitsPosition == 2 ? 2 : stopBitsPosition == 0 ? 1 : 0;
    return address == station && baud == framing.baud && parity == framing.parity && stops == framing.stopBits;
}

bool StoredSettings::factory() const
{
    return sameAs(LineFraming{}, 1);
}

// Counts raw bytes, so an adapter's echo of the probes is included.
int DoctorReport::bytesSeen() const
{
    int total = int(unasked.size());
    for (const FramingTrial &trial : trials)
        total += int(trial.bytes.size());
    return total;
}

// Each entry holds the found value first and the current one second: a module at 19200 on a line
// set to 9600 gives Speed, 19200, 9600. Without a module there is nothing to compare and the list
// is empty.
QList<SettingDifference> DoctorReport::differences() const
{
    using S = SettingDifference::Setting;
    QList<SettingDifference> list;
    if (!found)
        return list;
    if (framing.baud != current.framing.baud)
        list << SettingDifference{S::Speed, framing.baud, current.framing.baud};
    if (framing.parity != current.framing.parity)
        list << SettingDifference{S::Parity, int(framing.parity), int(current.framing.parity)};
    if (framing.stopBits != current.framing.stopBits)
        list << SettingDifference{S::StopBits, framing.stopBits, current.framing.stopBits};
    // Address 0 reaches a module alone on the line, whatever its own.
    if (modules.size() < 2 && current.address != 0 && address != current.address)
        list << SettingDifference{S::Address, address, current.address};
    return list;
}

LineSettings DoctorReport::foundSettings() const
{
    LineSettings settings = current;
    if (!found)
        return settings;
    settings.framing = framing;
    // examine() fills modules from two up, so an empty list here means the one module in the
    // report's own fields. In that case a current address of 0 is kept, since it reaches the
    // module.
    if (modules.size() >= 2)
        settings.address = modules.first().address;  // address 0 would garble
    else if (current.address != 0)
        settings.address = address;
    return settings;
}

bool DoctorReport::modulesAtSeveralFramings() const
{
    return std::any_of(modules.begin(), modules.end(), [this](const FoundModule &m) { return m.framing != framing; });
}

LineDoctor::LineDoctor(SioBackend &sio, TickSource tick)
    : m_sio(sio)
    , m_tick(std::move(tick))
{
    // 1 to 247 are the station addresses Modbus gives to single devices.
    for (int address = 1; address <= 247; ++address)
        m_scanAddresses << address;
}

QList<LineFraming> LineDoctor::sweepOrder(const LineFraming &current)
{
    // The likeliest framings come first: the current one, then the default, then each speed
    // without parity, and last the rarer framings.
    QList<LineFraming> order{current, LineFraming{}};
    for (qint32 speed : kSweepSpeeds)
        order << LineFraming{speed, Parity::None, 1};
    for (qint32 speed : kSweepSpeeds) {
        for (const OtherFraming &other : kOtherFramings)
            order << LineFraming{speed, other.parity, other.stopBits};
    }
    // Keeps the first place of a framing that occurs twice. Ten speeds with six framings each make
    // 60 entries, and a current framing taken from among them moves to the front without being
    // tried again later.
    QList<LineFraming> unique;
    for (const LineFraming &framing : order) {
        if (!unique.contains(framing))
            unique << framing;
    }
    return unique;
}

double LineDoctor::needMs(const LineFraming &framing, int requestBytes, int replyBytes) const
{
    return exchangeNeedMs(framing, requestBytes, replyBytes, m_turnaroundMs);
}

int LineDoctor::windowMs(const LineFraming &framing, int requestBytes, int replyBytes) const
{
    // Rounded up, so that a need of 40.2 ms gets a window of 41 ms and not one that closes too
    // early.
    return int(std::ceil(needMs(framing, requestBytes, replyBytes)));
}

// The course of a sweep on a silent line: the listening time and one probe window for each
// framing. Confirming reads, address scans and second looks come on top.
int LineDoctor::longestMs(const LineFraming &current) const
{
    int total = m_listenMs;
    const int probeBytes = int(probeFrame().size());
    for (const LineFraming &framing : sweepOrder(current))
        total += windowMs(framing, probeBytes, kProbeReplyBytes);
    return total;
}

namespace {

// One run of examine(): the link, the report and the progress count.
class Examination
{
public:
    Examination(ModbusLink &link, DoctorReport &report, const LineDoctor::Progress &progress, int turnaroundMs)
        : m_link(link)
        , m_report(report)
        , m_progress(progress)
        , m_turnaroundMs(turnaroundMs)
        , m_baseTurnaroundMs(turnaroundMs)
    {
    }

    // Counted by the callers, not by probe(): a step that adds work raises total first, then done
    // as it goes on.
    int done = 0;
    int total = 0;

    void tell(DoctorProgress::Step step, const LineFraming &framing, std::optional<FramingTrial> trial = {})
    {
        if (!m_progress)
            return;
        DoctorProgress p;
        p.step = step;
        p.framing = framing;
        p.done = done;
        p.total = total;
        p.trial = std::move(trial);
        m_progress(p);
    }

    // windowMs: how long to listen for the reply; 0 for the framing's own need.
    FramingTrial probe(const LineFraming &framing, int windowMs = 0)
    {
        FramingTrial trial;
        trial.framing = framing;
        tell(DoctorProgress::Step::Probing, framing);
        // A framing the port refuses is returned before anything is sent, so the trial has no
        // bytes and no times.
        if (m_link.framing() != framing && m_link.setFraming(framing) != SioOk) {
            trial.outcome = FramingTrial::Outcome::Unsettable;
            return trial;
        }
        const ByteBuffer probe = probeFrame();
        trial.needMs = exchangeNeedMs(framing, int(probe.size()), kProbeReplyBytes, m_turnaroundMs);
        // The search for a slow module passes its own longer window, while needMs still records
        // what the framing itself calls for.
        trial.windowMs = windowMs > 0 ? windowMs : int(std::ceil(trial.needMs));
        // A reply still arriving when the window closes is taken whole.
        const int overrun = int(std::ceil(framing.wireTimeMs(kProbeReplyBytes)));
        const Heard heard = m_link.sendAndListen(probe, trial.windowMs, overrun);
        // Once set, this stays set, so a later exchange that goes well does not hide a port that
        // went away.
        lost = lost || heard.lost;
        trial.bytes = heard.bytes;
        trial.firstMs = heard.firstMs;
        trial.lastMs = heard.lastMs;
        const WindowReading reading = readWindow(probe, heard.bytes);
        trial.echo = reading.echo;
        m_report.echo = m_report.echo || reading.echo;
        addPolled(m_report.otherMasterPolls, reading.polled);
        // The strongest evidence decides: a fitting reply outranks garbling, garbling outranks
        // stray bytes, and those outrank an echo. An echo followed by a few stray bytes that do
        // not look garbled is therefore Garbage, not EchoOnly.
        if (reading.reply) {
            trial.outcome = FramingTrial::Outcome::Answer;
            // Kept for confirm(), which reads its first byte and so must follow a probe whose
            // outcome was Answer.
            m_reply = *reading.reply;
            m_strayAroundReply = reading.strayBytes;
        } else if (looksGarbled(probe, reading.longestStrayRun)) {
            trial.outcome = FramingTrial::Outcome::Garbled;
        } else if (reading.strayBytes > 0) {
            trial.outcome = FramingTrial::Outcome::Garbage;
        } else if (reading.echo) {
            trial.outcome = FramingTrial::Outcome::EchoOnly;
        } else {
            trial.outcome = FramingTrial::Outcome::Silence;
        }
        return trial;
    }

    // The module that gave the last fitting reply answers again with its
    // settings and id at the same framing: the reply was its own, not a late
    // one for the probe before.
    bool confirm(const LineFraming &framing)
    {
        tell(DoctorProgress::Step::Reading, framing);
        const ByteBuffer reply = m_reply;
        quint8 station = quint8(reply.at(0));
        // A module that answered station 0 under 0 names its address in the probe's answer.
        const int named = isException(reply) ? 0 : replyWord(reply, kAddressRegister);
        // A reply from station 0 with 17 in its address register sends the next reads to station
        // 17. A value outside 1 to 247 is no usable address, and the reads stay with station 0.
        if (station == 0 && named >= 1 && named <= 247)
            station = quint8(named);
        return readModule(station, framing, isException(reply) ? std::nullopt : std::optional<ByteBuffer>(reply));
    }

    // Reads a module's line settings and id, and on success lists it. The first module read also
    // fills the report's own fields; later ones are listed and leave those fields alone. An empty
    // probeReply makes it read the five probe registers itself.
    bool readModule(quint8 station, const LineFraming &framing, const std::optional<ByteBuffer> &probeReply)
    {
        // Two registers make a reply of 5 + 2 * 2 = 9 bytes. Without a fitting reply the module
        // counts as not confirmed and nothing is recorded; an exception is enough to show that it
        // is there.
        const std::optional<ByteBuffer> line = askFitting(m_link, ModbusLink::readRequest(station, kStopBitsRegister, 2),
                                                          9, m_turnaroundMs);
        if (!line)
            return false;
        const std::optional<ByteBuffer> id = askFitting(m_link, ModbusLink::readRequest(station, kIdRegister, 1),
                                                        kReadOneReplyBytes, m_turnaroundMs);
        FoundModule module{station, std::nullopt, framing};
        // The id is optional: a module that refuses this read or does not answer it is still
        // listed, without one.
        if (id && !isException(*id))
            module.id = replyWord(*id, 0);
        note(module);
        if (m_report.found)
            return true;
        m_report.found = true;
        m_report.framing = framing;
        m_report.address = station;
        m_report.id = module.id;
        std::optional<ByteBuffer> first = probeReply;
        if (!first) {
            first = askFitting(m_link, ModbusLink::readRequest(station, 0x0000, kProbeCount), kProbeReplyBytes,
                               m_turnaroundMs);
        }
        // Stored settings need register values from both replies, so an exception to either leaves
        // them out.
        if (!isException(*line) && first && !isException(*first)) {
            StoredSettings stored;
            stored.address = replyWord(*first, kAddressRegister);
            stored.baud = moduleSpeedAt(replyWord(*first, 3));
            stored.stopBitsPosition = replyWord(*line, 0);
            stored.parity = parityAt(replyWord(*line, 1));
            // Recorded just when they differ from the framing and address the module answered at,
            // so an empty stored also stands for agreement.
            if (!stored.sameAs(framing, station))
                m_report.stored = stored;
        }
        return true;
    }

    // Asks each address alone, which separates modules that talk over each other at station 0. It
    // adds its addresses to the total, 247 for the full range, and goes on counting from the steps
    // already done.
    QList<ScanAnswer> scan(const LineFraming &framing, const QVector<int> &addresses,
                           const std::function<bool()> &stop)
    {
        total += int(addresses.size());
        // A Modbus read request is 8 bytes long. Most addresses may be silent, so the timeout is
        // cut to what this framing needs and nothing is repeated.
        m_link.setTimeoutMs(int(std::ceil(exchangeNeedMs(framing, 8, kReadOneReplyBytes, m_turnaroundMs))));
        m_link.setRetries(0);
        BusScan bus(m_link, kIdRegister);
        BusScan::Observer observer;
        const int start = done;
        observer.trying = [&](int tried, int of, int found) {
            done = start + tried;
            if (!m_progress)
                return;
            DoctorProgress p;
            p.step = DoctorProgress::Step::Scanning;
            p.framing = framing;
            p.done = done;
            p.total = total;
            p.scanned = tried;
            p.scanTotal = of;
            p.scanFound = found;
            m_progress(p);
        };
        bus.setObserver(observer);
        bus.setStop(stop);
        const QList<ScanAnswer> modules = bus.run(addresses);
        // The count moves past the whole scan even when it was stopped early, so that done and
        // total stay in step.
        done = start + int(addresses.size());
        m_link.setTimeoutMs(0);
        lost = lost || !m_link.isOpen();
        return modules;
    }

    // A module found: the same one (its address and id) may answer at
    // framings close to its own, and is listed once, where it answered first.
    void note(const FoundModule &module)
    {
        for (const FoundModule &known : std::as_const(found)) {
            // A missing id fits whatever id is known at that address: address 5 with id 12 and
            // address 5 without an id are one module, while ids 12 and 40 at address 5 are two.
            if (known.address == module.address && (known.id == module.id || !known.id || !module.id))
                return;
        }
        found << module;
    }
    QList<FoundModule> found;

    int strayAroundReply() const { return m_strayAroundReply; }
    // What a probe's exchange needs at the turnaround the run began with.
    double baseNeedMs(const LineFraming &framing) const
    {
        return exchangeNeedMs(framing, int(probeFrame().size()), kProbeReplyBytes, m_baseTurnaroundMs);
    }
    int turnaroundMs() const { return m_turnaroundMs; }
    // A reply came too late for its probe, the end of it `lastMs` into the
    // next one's window: from now on allow twice that much more.
    void allowLateReplies(int lastMs) { m_turnaroundMs += 2 * qMax(lastMs, 1); }

    bool lost = false;

private:
    ModbusLink &m_link;
    DoctorReport &m_report;
    const LineDoctor::Progress &m_progress;
    // Grows with allowLateReplies(), while the base value below stays as given, so that a module's
    // lateness is still measured against the original allowance.
    int m_turnaroundMs;
    int m_baseTurnaroundMs;
    ByteBuffer m_reply;
    int m_strayAroundReply = 0;
};

// The order of the tests is the ranking of causes, and the first that holds wins: with another
// master's polls heard and two modules found, the cause is OtherMaster. A stop counts only when no
// module was found.
DoctorCause causeOf(const DoctorReport &report, bool stopped)
{
    const auto anyTrial = [&report](std::initializer_list<FramingTrial::Outcome> outcomes) {
        for (const FramingTrial &trial : report.trials) {
            for (FramingTrial::Outcome outcome : outcomes) {
                if (trial.outcome == outcome)
                    return true;
            }
        }
        return false;
    };
    if (stopped && !report.found)
        return DoctorCause::Stopped;
    if (!report.otherMasterPolls.isEmpty())
        return DoctorCause::OtherMaster;
    if (report.modules.size() >= 2)
        return DoctorCause::SeveralModules;
    // These bytes come from the listening and from around confirmed replies. Bytes of failed
    // probes are not among them; without a module they lead to NoFrames below.
    if (report.noiseBytes > 0)
        return DoctorCause::Noise;
    if (report.found) {
        if (!report.differences().isEmpty())
            return DoctorCause::OtherSettings;
        return report.echo ? DoctorCause::Echo : DoctorCause::Answers;
    }
    using O = FramingTrial::Outcome;
    if (anyTrial({O::Garbage, O::Garbled, O::Unconfirmed}))
        return DoctorCause::NoFrames;
    return report.echo ? DoctorCause::Echo : DoctorCause::Silence;
}

// Probes again, with a much longer window, the framings a late answer may belong to. It stops at
// the first module confirmed; each probe made here is added to the trials of the sweep.
void lookForASlowModule(Examination &run, DoctorReport &report, const std::function<bool()> &stopRequested)
{
    using O = FramingTrial::Outcome;
    int firstWithBytes = -1;
    int withBytes = 0;
    // The share of windows with bytes decides whether to go on: of 60 trials, 15 still pass, as 15
    // * 4 is not above 60, while 16 give 64 and end the search.
    for (int i = 0; i < report.trials.size(); ++i) {
        const O outcome = report.trials.at(i).outcome;
        if (outcome == O::Garbage || outcome == O::Garbled || outcome == O::Unconfirmed) {
            ++withBytes;
            if (firstWithBytes < 0)
                firstWithBytes = i;
        }
    }
    // Swapped wires or noise give bytes at nearly every framing; a slow
    // module's late answer lands in a few windows after its own framing's.
    if (firstWithBytes < 0 || withBytes * 4 > report.trials.size())
        return;
    // A late answer belongs to the framing whose window first showed bytes or to one probed before
    // it, so later framings are not asked. The list is built beforehand because trials grows in
    // the loop below.
    QList<LineFraming> candidates;
    for (int i = 0; i <= firstWithBytes; ++i) {
        const FramingTrial &trial = report.trials.at(i);
        if (trial.outcome != O::Unsettable && !candidates.contains(trial.framing))
            candidates << trial.framing;
    }
    run.total += int(candidates.size());
    for (const LineFraming &framing : std::as_const(candidates)) {
        if (stopRequested() || run.lost)
            return;
        FramingTrial trial = run.probe(framing, LineDoctor::kSlowWindowMs);
        ++run.done;
        if (trial.outcome == O::Answer) {
            // Its answers come this late: the reads that confirm it wait as long.
            run.allowLateReplies(trial.lastMs);
            if (run.confirm(framing)) {
                report.slowMs = trial.lastMs;
                report.trials << trial;
                return;
            }
            trial.outcome = O::Unconfirmed;
        }
        report.trials << trial;
        run.tell(DoctorProgress::Step::Probing, framing, trial);
    }
}

} // namespace

// Runs the whole examination and returns the report with its cause. A port that fails to open or
// goes away ends as PortFailed; in the latter case the report keeps what was found until then.
DoctorReport LineDoctor::examine(int port, const LineSettings &current)
{
    const quint32 start = m_tick();
    DoctorReport report;
    report.port = port;
    report.current = current;
    const auto finish = [&](DoctorCause cause) {
        report.cause = cause;
        // Unsigned subtraction gives the right span even when the tick counter wraps: from
        // 4294967000 to 200 is 496 ms.
        report.elapsedMs = qint32(m_tick() - start);
        return report;
    };

    ModbusLink link(m_sio, m_tick);
    link.setTrace(m_trace);
    link.setRetries(0);
    int opened = link.open(port, current.framing);
    // A framing the port cannot run is one of the sweep's to leave out, not a reason to stop.
    if (opened != SioOk && link.open(port, LineFraming{}) == SioOk)
        opened = SioOk;
    if (opened != SioOk) {
        // When the default framing fails as well, the code reported is that of the first try, with
        // the current settings.
        report.openError = opened;
        return finish(DoctorCause::PortFailed);
    }

    const QList<LineFraming> order = sweepOrder(current.framing);
    Examination run(link, report, m_progress, m_turnaroundMs);
    run.total = 1 + int(order.size()) + 1;

    run.tell(DoctorProgress::Step::Listening, link.framing());
    const Heard unasked = link.listen(m_listenMs);
    report.listenMs = m_listenMs;
    report.unasked = unasked.bytes;
    // Nothing was sent before this listening, so the reading gets an empty request to compare
    // with.
    const WindowReading heard = readWindow(ByteBuffer(), unasked.bytes);
    addPolled(report.otherMasterPolls, heard.polled);
    report.noiseBytes += heard.strayBytes;
    run.done = 1;
    if (unasked.lost) {
        report.openError = SioGone;
        return finish(DoctorCause::PortFailed);
    }

    // Probes one framing and reads the module that answers there; true when one did.
    const auto look = [&](const LineFraming &framing, FramingTrial &trial) {
        trial = run.probe(framing);
        ++run.done;
        bool found = false;
        if (trial.outcome == FramingTrial::Outcome::Answer) {
            // An answer is told at once, before the slower confirming reads, and told again as
            // Unconfirmed if those fail.
            run.tell(DoctorProgress::Step::Probing, framing, trial);
            found = run.confirm(framing);
            if (found)
                report.noiseBytes += run.strayAroundReply();
            else
                trial.outcome = FramingTrial::Outcome::Unconfirmed;
            // Found on a second look with more time: an answer later than its framing needs is slow.
            if (found && trial.lastMs > run.baseNeedMs(framing))
                report.slowMs = qMax(report.slowMs, trial.lastMs);
        }
        // Added once the outcome is final, because the list takes a copy.
        report.trials << trial;
        if (!found)
            run.tell(DoctorProgress::Step::Probing, framing, trial);
        return found;
    };

    bool stopped = false;
    // The last framing a probe really went out at, and so the likely source of a late reply that
    // turns up in the next window.
    std::optional<LineFraming> previous;
    for (const LineFraming &framing : order) {
        if (stopRequested()) {
            stopped = true;
            break;
        }
        FramingTrial trial;
        // Another module may sit at another framing: the sweep goes on.
        if (look(framing, trial)) {
            previous = framing;
            continue;
        }
        if (trial.outcome == FramingTrial::Outcome::Unconfirmed) {
            // The module did not answer again: the reply came late, for the
            // probe before. That framing gets a second look, and more time.
            run.allowLateReplies(trial.lastMs);
            // If the late reply ended 40 ms into this window, the turnaround has just grown by 80
            // ms, and the second look already works with that. Its result needs no handling here,
            // since look() records it.
            if (previous && !run.lost) {
                ++run.total;
                FramingTrial again;
                look(*previous, again);
            }
        }
        if (run.lost)
            break;
        if (trial.outcome == FramingTrial::Outcome::Garbled) {
            // Several modules answered address 0 at once: ask each address alone.
            const QList<ScanAnswer> modules = run.scan(framing, m_scanAddresses, m_stop);
            // Two answers prove several modules, so they are listed as scanned, without further
            // reads, and the first gives the report its address. A single one is read in full like
            // a module found by a probe, since the garbled probe left no reply to use.
            if (modules.size() >= 2) {
                for (const ScanAnswer &answer : modules)
                    run.note(FoundModule{answer.address, answer.id(), framing});
                if (!report.found) {
                    report.found = true;
                    report.framing = framing;
                    report.address = modules.first().address;
                }
            } else if (modules.size() == 1) {
                run.readModule(quint8(modules.first().address), framing, std::nullopt);
            }
            // Asked after the results are taken in, so that modules found before the stop stay in
            // the report.
            if (stopRequested()) {
                stopped = true;
                break;
            }
        }
        // A framing that could not be set sent no probe, so no late reply can come from it.
        if (trial.outcome != FramingTrial::Outcome::Unsettable)
            previous = framing;
    }
    // A last resort, because its long windows are slow: it runs after a full sweep that found
    // nothing.
    if (!report.found && !stopped && !run.lost)
        lookForASlowModule(run, report, [this] { return stopRequested(); });
    // One module found is the report's own; more are listed, the report's first.
    if (run.found.size() >= 2)
        report.modules = run.found;
    report.turnaroundMs = run.turnaroundMs();
    // Comes ahead of the cause: with the port gone, silence in the later windows says nothing
    // about the line.
    if (run.lost) {
        report.openError = SioGone;
        return finish(DoctorCause::PortFailed);
    }
    return finish(causeOf(report, stopped));
}

QString doctorCauseName(DoctorCause cause)
{
    // With no default label a compiler can warn about a cause added without a name; the empty
    // string below is for values outside the enum.
    switch (cause) {
    case DoctorCause::Answers: return QStringLiteral("answers");
    case DoctorCause::OtherSettings: return QStringLiteral("other-settings");
    case DoctorCause::Echo: return QStringLiteral("echo");
    case DoctorCause::OtherMaster: return QStringLiteral("other-master");
    case DoctorCause::Noise: return QStringLiteral("noise");
    case DoctorCause::SeveralModules: return QStringLiteral("several-modules");
    case DoctorCause::NoFrames: return QStringLiteral("no-frames");
    case DoctorCause::Silence: return QStringLiteral("silence");
    case DoctorCause::PortFailed: return QStringLiteral("port-failed");
    case DoctorCause::Stopped: return QStringLiteral("stopped");
    }
    return QString();
}

QString rescueOutcomeName(RescueReport::Outcome outcome)
{
    switch (outcome) {
    case RescueReport::Outcome::Reset: return QStringLiteral("reset");
    case RescueReport::Outcome::NotReset: return QStringLiteral("not-reset");
    case RescueReport::Outcome::NoAnswer: return QStringLiteral("no-answer");
    case RescueReport::Outcome::Stopped: return QStringLiteral("stopped");
    case RescueReport::Outcome::PortFailed: return QStringLiteral("port-failed");
    }
    return QString();
}
