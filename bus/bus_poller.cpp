/*
 * Polls a list of modules in turn over one shared link and keeps for each its state, counters and
 * last problem. pollNext() picks the next module that is due, ask() runs the exchanges, finish()
 * books the outcome, mark() and figures() update the load of the bus, and the observer gets the
 * finished reading. An answer that comes too late reaches noteLate(), from the link's handler or
 * from ask(), and turns a miss into a late answer. setAddresses() has to fill the list before
 * there is anything to poll.
 */
#include "bus_poller.h"

#include "answer_rule.h"
#include "reading_status.h"

#include <algorithm>
#include <cmath>

namespace {

// The unsigned difference survives a wrap of the tick counter: from 0xFFFFFFF0 to 0x10 is 32. This
// holds for spans below 2^31 ms, about 24 days.
qint32 ticksBetween(quint32 from, quint32 to)
{
    return qint32(to - from);
}

// Splits the register into high and low byte and turns tenths into degrees, 253 into 25.3. An
// empty result stands for a value that is no temperature; finish() reports it as a sensor fault.
std::optional<double> temperature(const Reply &reply, int index)
{
    const quint16 word = reply.word(index);
    const std::optional<int16_t> tenths = TemperatureTenths(quint8(word >> 8), quint8(word & 0xFF));
    return tenths ? std::optional<double>(*tenths / 10.0) : std::nullopt;
}

// A read of `count` registers is answered with 5 + 2 × count bytes; an exception with 5.
int replyBytes(quint16 count)
{
    return 5 + 2 * count;
}

} // namespace

// Judges the exchange only. An answered read with a broken sensor is still ok here, and finish()
// replaces the status afterwards.
QString readingStatusOf(const Reply &reply)
{
    switch (reply.status) {
    case ReplyStatus::Answered:
        return ReadingStatus::ok();
    case ReplyStatus::Exception:
        return ReadingStatus::exception(reply.exceptionCode());
    case ReplyStatus::BadReply:
        // A gateway's reply that it dropped, or a frame that does not answer.
        return reply.frame.isEmpty() ? ReadingStatus::badReply() : ReadingStatus::ofUnfitFrame(reply.frame);
    case ReplyStatus::PortLost:
        // An answer had started when the line went: bytes came, but no answer.
        return reply.frame.isEmpty() ? ReadingStatus::noReply() : ReadingStatus::badReply();
    case ReplyStatus::NoReply:
        break;
    }
    return ReadingStatus::noReply();
}

QString busStateWord(BusState state)
{
    switch (state) {
    case BusState::Waiting:
        return QStringLiteral("waiting");
    case BusState::Ok:
        return QStringLiteral("ok");
    case BusState::Late:
        return QStringLiteral("late");
    case BusState::NotAnswering:
        return QStringLiteral("not answering");
    case BusState::Exception:
        return QStringLiteral("exception");
    case BusState::SensorFault:
        return QStringLiteral("sensor fault");
    case BusState::BadReply:
        return QStringLiteral("bad reply");
    }
    return QString();
}

BusPoller::BusPoller(ModbusLink &link, TickSource tick, WallClock wallClock)
    : m_link(link)
    , m_tick(std::move(tick))
    , m_wallClock(std::move(wallClock))
{
    // A miss is asked again in the next round, not at once: the others go first.
    m_link.setRetries(0);
    // A module's copy of an answer comes right after it; later it could only
    // repeat that module's own values, a round after.
    m_link.setCopyWatchMs(int(std::ceil(m_link.wireTimeMs(replyBytes(2)))) + m_link.silenceMs() + kCopyGuardMs);
    // The link knows a late answer for what it answers, while another module's request is out.
    m_link.setLateAnswerHandler([this](const ByteBuffer &request, const ByteBuffer &) {
        // The first byte of a request is the address of the module it was meant for.
        noteLate(quint8(request.at(0)));
    });
}

BusPoller::~BusPoller()
{
    // The handler holds a pointer to this poller, so it must be gone before the object is.
    m_link.setLateAnswerHandler({});
    m_link.setCopyWatchMs(-1);
}

// Starts from nothing: states, counters and the figure window are dropped, and pointers from
// module() no longer hold. An id given here spares pollNext() the request for it.
void BusPoller::setAddresses(const QVector<int> &addresses, const QMap<int, quint16> &ids)
{
    m_modules.clear();
    for (int address : addresses) {
        BusModule module;
        module.address = address;
        if (ids.contains(address))
            module.id = ids.value(address);
        m_modules << module;
    }
    m_next = 0;
    m_readings = 0;
    m_misses = 0;
    m_marks.clear();
    m_marksGood = 0;
    m_marksBusyMs = 0;
    // The time base of the rates begins again with the next poll, not now, so a pause before
    // polling does not lower them.
    m_startTick.reset();
}

QVector<int> BusPoller::addresses() const
{
    QVector<int> list;
    for (const BusModule &module : m_modules)
        list << module.address;
    return list;
}

// Null for an address that is not in the list. The pointer leads into the list itself.
const BusModule *BusPoller::module(int address) const
{
    for (const BusModule &module : m_modules) {
        if (module.address == address)
            return &module;
    }
    return nullptr;
}

int BusPoller::deadlineMs(const ByteBuffer &request, int extraMs) const
{
    // A fixed time-out takes the place of the calculation, but the module's extra time is still
    // added.
    if (m_timeoutMs > 0)
        return m_timeoutMs + extraMs;
    // Byte 5 is the low byte of the register count. A read of 2 registers is 8 bytes out and 9
    // back, so the deadline is the wire time of 17 bytes, rounded up, plus the turnaround.
    const int count = request.size() >= 6 ? quint8(request.at(5)) : 1;
    const double wire = m_link.wireTimeMs(int(request.size()) + replyBytes(quint16(count)));
    return int(std::ceil(wire)) + m_turnaroundMs + extraMs;
}

// 17 bytes for the two channels and, if the module's own temperature is read, 15 more. The
// one-time id request is left out.
double BusPoller::readingWireMs() const
{
    double ms = m_link.wireTimeMs(8 + replyBytes(2));
    if (m_moduleTemperature)
        ms += m_link.wireTimeMs(8 + replyBytes(1));
    return ms;
}

// A silent module is tried only now and then, because each attempt costs the bus a whole deadline.
// The others are due at once unless an answer is still awaited.
bool BusPoller::due(const BusModule &module, quint32 now) const
{
    const qint32 since = ticksBetween(module.lastTryTick, now);
    if (module.state == BusState::NotAnswering)
        return since >= kSilentRetryMs;
    // While its answer may still come, the link would hold the whole bus for
    // a request to it: the others go first.
    return !module.answerAwaited
        || since >= m_link.lateWindowMs(ModbusLink::readRequest(quint8(module.address), kChannelsRegister, 2));
}

// Follows the same waits as due(). Zero means a module can be asked now; an empty list gives
// kSilentRetryMs.
int BusPoller::msUntilDue() const
{
    const quint32 now = m_tick();
    int least = kSilentRetryMs;
    for (const BusModule &module : m_modules) {
        if (due(module, now))
            return 0;
        const int wait = module.state == BusState::NotAnswering
            ? kSilentRetryMs
            : m_link.lateWindowMs(ModbusLink::readRequest(quint8(module.address), kChannelsRegister, 2));
        least = qMin(least, wait - ticksBetween(module.lastTryTick, now));
    }
    return qMax(least, 1);
}

// Counts the readings made until the list is through, the port is closed or stop answers true. The
// stop function may be empty, and is asked before each module.
int BusPoller::round(const std::function<bool()> &stop)
{
    int read = 0;
    while (!(stop && stop()) && pollNext())
        ++read;
    return read;
}

// Makes at most one reading per call. False means the end of the round, a closed port or a stop;
// only at the end of the round does the position go back to the first module.
bool BusPoller::pollNext()
{
    if (!m_link.isOpen())
        return false;
    const quint32 now = m_tick();
    if (!m_startTick)
        m_startTick = now;
    while (m_next < m_modules.size()) {
        BusModule &module = m_modules[m_next++];
        if (!due(module, now))
            continue;

        BusReading reading;
        reading.address = module.address;
        reading.tick = now;
        reading.row.time = m_wallClock();
        reading.row.modulePolled = m_moduleTemperature;
        // Stamped before the exchange, so the waits in due() count from the request and not from
        // the end of a time-out.
        module.lastTryTick = now;
        // Cleared for the new attempt; ask() sets it again if one of the following requests gets
        // no fitting answer.
        module.answerAwaited = false;

        double busyMs = 0;
        bool late = false;
        const auto exchange = [&](quint16 reg, quint16 count) {
            const Exchange e = ask(module, reg, count);
            // Adds the time the bytes occupy the line, not the time spent waiting: a missing reply
            // costs only the 8 bytes of the request.
            busyMs += m_link.wireTimeMs(8) + (e.reply.frame.isEmpty() ? 0 : m_link.wireTimeMs(int(e.reply.frame.size())));
            late = late || e.late;
            return e.reply;
        };
        Reply failed;
        Reply channels = exchange(kChannelsRegister, 2);
        // Holds the reply that decides the status of the whole reading. If the channels answer but
        // the module's own temperature times out, the row keeps both channel values and is still
        // booked as a miss.
        failed = channels;
        if (channels.ok()) {
            reading.row.ch1 = temperature(channels, 0);
            reading.row.ch2 = temperature(channels, 1);
            module.lastGoodTick = now;
            // Asked only after the channels have answered, so a silent module costs one deadline
            // and not two.
            if (m_moduleTemperature) {
                const Reply own = exchange(kModuleRegister, 1);
                failed = own;
                if (own.ok())
                    reading.row.module = temperature(own, 0);
            }
            // Repeated in later readings until an id is known. A failure here does not touch the
            // reading, and the port is tested again because it may have closed since.
            if (m_readIds && !module.id && m_link.isOpen()) {
                const Reply id = ask(module, kIdRegister, 1).reply;
                if (id.ok())
                    module.id = id.word(0);
            }
        }
        // Cut short by a stop: no reading to tell of.
        if (channels.stopped || failed.stopped)
            return false;
        // Goes before mark() and figures(): the copied module and the figures given to the
        // observer must already include this reading.
        finish(module, reading, failed, late);
        mark(busyMs, channels.status == ReplyStatus::NoReply || failed.status == ReplyStatus::NoReply);
        reading.exchangeMs = ticksBetween(now, m_tick());
        reading.module = module;
        reading.figures = figures();
        if (m_observer)
            m_observer(reading);
        return true;
    }
    // All modules were asked or not yet due: the round is over and the next call begins a new one.
    m_next = 0;
    return false;
}

BusPoller::Exchange BusPoller::ask(BusModule &module, quint16 reg, quint16 count)
{
    const ByteBuffer request = ModbusLink::readRequest(quint8(module.address), reg, count);
    const int deadline = deadlineMs(request, module.extraMs);
    // Set for each request, because the deadline depends on its length and on the extra time this
    // module has earned.
    m_link.setTimeoutMs(deadline);
    const quint32 start = m_tick();
    Exchange e;
    e.reply = m_link.transact(request);
    if (e.reply.status == ReplyStatus::BadReply && fromAnotherModule(module, request, e.reply)) {
        // Another module's answer, late or a copy: never this one's. Its own
        // may be on its way: it is waited out, and the request goes again on a quiet line.
        const qint32 left = ticksBetween(m_tick(), start + quint32(deadline));
        if (left > 0)
            m_link.listen(left);
        e.reply = m_link.transact(request);
    }
    // Adds up over the requests of one reading, so a later good answer does not hide that an
    // earlier one may still arrive.
    module.answerAwaited = module.answerAwaited || e.reply.status == ReplyStatus::NoReply
        || e.reply.status == ReplyStatus::BadReply;
    e.ms = ticksBetween(start, m_tick());
    // Measured against the deadline without extra time. With 100 ms plus 50 extra, an answer after
    // 130 ms is accepted but counts as late.
    e.late = (e.reply.ok() || e.reply.status == ReplyStatus::Exception) && e.ms > deadlineMs(request);
    return e;
}

// True only for a frame that fits another module in the list; that module is credited with a late
// answer on the way.
bool BusPoller::fromAnotherModule(const BusModule &asked, const ByteBuffer &request, const Reply &reply)
{
    const int station = OtherStation(request, reply.frame);
    if (station < 0 || station == asked.address || !module(station))
        return false;
    noteLate(station);
    return true;
}

bool BusPoller::noteLate(int station)
{
    for (BusModule &other : m_modules) {
        // Only a module whose last request went unanswered may still be answering it.
        if (other.address != station || other.misses == 0)
            continue;
        ++other.counters.late;
        // Also keeps a second copy of the same answer from being counted again, since the test
        // above needs an open miss.
        other.misses = 0;
        other.answerAwaited = false;
        other.state = BusState::Late;
        // Grows by doubling from the turnaround: with 50 ms it becomes 50, 100, 200, up to
        // kMaxExtraMs, so a slow module meets its deadline later on.
        other.extraMs = qMin(kMaxExtraMs, qMax(m_turnaroundMs, 2 * other.extraMs));
        other.lastProblem = QStringLiteral("answered after its deadline");
        return true;
    }
    return false;
}

// Books one reading, whatever number of requests it took. Exceptions and bad replies reset the row
// of misses because something did answer; only silence or a lost port leads towards NotAnswering.
void BusPoller::finish(BusModule &module, BusReading &reading, const Reply &failed, bool late)
{
    ++module.counters.readings;
    ++m_readings;
    PollRow &row = reading.row;
    if (late)
        ++module.counters.late;
    row.status = readingStatusOf(failed);
    switch (failed.status) {
    case ReplyStatus::Answered: {
        ++module.counters.good;
        module.misses = 0;
        // The module's own value counts only if it was asked for; otherwise its absence is normal.
        const bool fault = !row.ch1 || !row.ch2 || (row.modulePolled && !row.module);
        if (fault)
            row.status = ReadingStatus::sensorFault();
        // A broken sensor outranks lateness, so a late answer with a missing value shows as a
        // sensor fault.
        module.state = fault ? BusState::SensorFault : late ? BusState::Late : BusState::Ok;
        if (fault)
            module.lastProblem = QStringLiteral("a sensor is broken");
        break;
    }
    case ReplyStatus::NoReply:
    case ReplyStatus::PortLost:
        ++module.counters.noReply;
        ++module.misses;
        ++m_misses;
        // A few misses show as Late; only kMissesToSilent in a row make the module silent and slow
        // down its polling.
        module.state = module.misses >= kMissesToSilent ? BusState::NotAnswering : BusState::Late;
        module.lastProblem = failed.status == ReplyStatus::PortLost ? failed.problem : QStringLiteral("no reply");
        break;
    case ReplyStatus::Exception:
        ++module.counters.bad;
        module.misses = 0;
        module.state = BusState::Exception;
        module.lastProblem = QStringLiteral("exception %1: %2")
                                 .arg(GetHEXString(ByteBuffer(1, char(failed.exceptionCode()))),
                                      ExceptionTextEnglish(failed.exceptionCode()));
        break;
    case ReplyStatus::BadReply:
        ++module.counters.bad;
        module.misses = 0;
        module.state = BusState::BadReply;
        module.lastProblem = failed.problem;
        break;
    }
}

// Adds one reading to a sliding window. What a mark added to the sums is taken off again when it
// grows older than kFigureWindowMs.
void BusPoller::mark(double busyMs, bool miss)
{
    const quint32 now = m_tick();
    m_marks.push_back(Mark{now, busyMs, miss});
    m_marksGood += miss ? 0 : 1;
    m_marksBusyMs += busyMs;
    // The figures are asked after every reading: kept as sums, not summed again.
    while (!m_marks.empty() && ticksBetween(m_marks.front().tick, now) > kFigureWindowMs) {
        m_marksGood -= m_marks.front().miss ? 0 : 1;
        m_marksBusyMs -= m_marks.front().busyMs;
        m_marks.pop_front();
    }
}

BusFigures BusPoller::figures() const
{
    BusFigures f;
    f.readings = m_readings;
    f.misses = m_misses;
    for (const BusModule &module : m_modules)
        f.notAnswering += module.state == BusState::NotAnswering ? 1 : 0;
    if (!m_startTick || m_marks.empty())
        return f;
    // Time is taken from the last mark, not from the clock, so the rates stand still while nothing
    // is polled.
    const quint32 now = m_marks.back().tick;
    // Shortly after the start the window is not yet full, and dividing by its whole length would
    // make the rates too low. Over a span of 5000 ms, 10 good readings give 2 per second.
    const int span = qMin(kFigureWindowMs, ticksBetween(*m_startTick, now));
    // The first reading can fall on the start tick itself; without this the rates would divide by
    // zero.
    if (span <= 0)
        return f;
    f.readingsPerSecond = m_marksGood * 1000.0 / span;
    // Adding and removing fractions can leave a tiny negative sum, so the share is kept between 0
    // and 1.
    f.lineShare = qMin(1.0, qMax(0.0, m_marksBusyMs) / span);
    return f;
}

void BusSeries::add(const BusReading &reading)
{
    // The first reading of an address creates its store.
    m_stores[reading.address].add(reading.row);
}

// Goes to the stores that exist so far; an address without a reading has none to mark.
void BusSeries::addBreak(qint64 t)
{
    for (auto &entry : m_stores)
        entry.second.addBreak(t);
}

const SeriesStore *BusSeries::store(int address) const
{
    // Looks up without creating, so asking for an address that has no reading yet gives null and
    // leaves the map as it is.
    const auto it = m_stores.find(address);
    return it == m_stores.end() ? nullptr : &it->second;
}
