#include "modbus_link.h"

#include "answer_rule.h"

#include <QSet>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

constexpr quint8 kRead = 0x03;
constexpr int kBitsPerChar = 10;  // start, 8 data bits, stop
// Above 19200 bit/s Modbus fixes the end-of-frame silence at 1.75 ms.
constexpr int kFastSilenceMs = 2;
// The longest frame RTU allows.
constexpr int kLongestFrame = 256;
// With a stop to ask, no single wait is longer than this.
constexpr int kStopCheckMs = 100;

quint16 wordAt(const ByteBuffer &bytes, int at)
{
    return quint16(quint8(bytes.at(at)) << 8 | quint8(bytes.at(at + 1)));
}

ByteBuffer frame(std::initializer_list<int> bytes)
{
    ByteBuffer out;
    for (int b : bytes)
        out.append(char(b & 0xFF));
    AppendCRC(out);
    return out;
}

// Milliseconds from `from` to `to` on the wrapping tick counter.
qint32 ticksBetween(quint32 from, quint32 to)
{
    return qint32(to - from);
}

// Whether another attempt may get a better answer: after silence or a bad
// reply, unless a stop was asked for or another module answered.
bool worthRetrying(const Reply &reply)
{
    return !reply.stopped && !reply.otherModule
        && (reply.status == ReplyStatus::NoReply || reply.status == ReplyStatus::BadReply);
}

quint32 later(quint32 a, quint32 b)
{
    return ticksBetween(a, b) > 0 ? b : a;
}

quint32 earlier(quint32 a, quint32 b)
{
    return ticksBetween(a, b) > 0 ? a : b;
}

} // namespace

quint16 Reply::word(int index) const
{
    const int at = 3 + 2 * index;
    return at + 1 < frame.size() ? wordAt(frame, at) : 0;
}

ModbusLink::ModbusLink(SioBackend &sio, TickSource tick)
    : m_sio(sio)
    , m_tick(std::move(tick))
{
}

ModbusLink::~ModbusLink()
{
    close();
}

int ModbusLink::open(int port, const LineFraming &framing)
{
    close();
    int r = m_sio.sio_open(port);
    if (r != SioOk)
        return r;
    m_port = port;
    m_open = true;
    m_lost = false;
    r = setFraming(framing);
    if (r == SioOk)
        r = m_sio.sio_flowctrl(port, SioFlowNone);
    if (r == SioOk)
        r = m_sio.sio_DTR(port, 1);
    if (r == SioOk)
        r = m_sio.sio_RTS(port, 1);
    if (r != SioOk)
        close();
    return r;
}

int ModbusLink::setFraming(const LineFraming &framing)
{
    const int code = BaudCode(framing.baud);
    if (code < 0)
        return SioRefused;
    // An answer still on its way at the old speed would come as noise.
    drain();
    const int r = m_sio.sio_ioctl(m_port, code, framing.sioMode());
    if (r != SioOk)
        return r;
    m_framing = framing;
    // As the console writes: time for 256 characters, twice over.
    const double perByte = qMax(1.0, 1000.0 / framing.baud);
    m_sio.sio_SetWriteTimeouts(m_port, quint32(std::nearbyint(perByte * 256 * 2)));
    return SioOk;
}

int ModbusLink::setSpeed(qint32 baud)
{
    LineFraming framing = m_framing;
    framing.baud = baud;
    return setFraming(framing);
}

void ModbusLink::close()
{
    if (m_open) {
        drain();
        m_sio.sio_close(m_port);
    }
    m_open = false;
    // Another port may have another adapter and module behind it.
    m_awaited.clear();
    m_input.clear();
    m_overflow = 0;
    m_echo = Echo::Unknown;
    m_copiesSeen = false;
    m_stationZeroAnswered = false;
    m_moduleStation = -1;
    m_recent.clear();
    m_heard.clear();
    m_slowestMs.clear();
    m_lostAttempts.clear();
    m_wroteAt.reset();
    m_quickestResponseMs = -1;
}

double ModbusLink::wireTimeMs(int bytes, qint32 baud)
{
    return bytes * kBitsPerChar * 1000.0 / baud;
}

int ModbusLink::timeoutMs(const ByteBuffer &request) const
{
    if (m_timeoutMs > 0)
        return m_timeoutMs;
    const int bytes = int(request.size()) + LongestAnswer(request);
    return int(std::ceil(wireTimeMs(bytes))) + qMax(m_allowanceMs, slowAllowanceMs(request)) + m_extraAllowanceMs;
}

int ModbusLink::slowAllowanceMs(const ByteBuffer &request) const
{
    // A quarter more than the slowest answer yet: a slow module varies too.
    const int slowest = m_slowestMs.value(quint8(request.at(0)), 0);
    return slowest + slowest / 4;
}

int ModbusLink::lateWindowMs(const ByteBuffer &request) const
{
    const int bytes = int(request.size()) + LongestAnswer(request);
    const int longest = int(std::ceil(wireTimeMs(bytes))) + qMax(int(kLongestAnswerMs), 2 * slowAllowanceMs(request));
    return qMax(timeoutMs(request), longest) + kLateMarginMs;
}

int ModbusLink::copyWindowMs(const ByteBuffer &request) const
{
    const int bytes = int(request.size()) + LongestAnswer(request);
    return int(std::ceil(wireTimeMs(bytes))) + kLongestAnswerMs + kLateMarginMs;
}

int ModbusLink::silenceMs() const
{
    if (m_framing.baud > 19200)
        return kFastSilenceMs;
    return int(std::ceil(wireTimeMs(1) * 3.5));
}

void ModbusLink::trace(const QString &line) const
{
    if (m_trace)
        m_trace(line);
}

ByteBuffer ModbusLink::readRequest(quint8 station, quint16 first, quint16 count)
{
    return frame({station, kRead, first >> 8, first, count >> 8, count});
}

ByteBuffer ModbusLink::writeRequest(quint8 station, quint16 reg, quint16 value)
{
    return frame({station, 0x06, reg >> 8, reg, value >> 8, value});
}

Reply ModbusLink::readRegisters(quint8 station, quint16 first, quint16 count)
{
    return transact(readRequest(station, first, count));
}

Reply ModbusLink::writeRegister(quint8 station, quint16 reg, quint16 value)
{
    return transact(writeRequest(station, reg, value));
}

Reply ModbusLink::transact(const ByteBuffer &request)
{
    Reply reply;
    for (int attempt = 0; attempt <= m_retries; ++attempt) {
        if (attempt > 0)
            trace(QStringLiteral("  retry %1 of %2").arg(attempt).arg(m_retries));
        m_attempt = attempt;
        reply = this->attempt(request);
        reply.attempts = attempt + 1;
        if (!worthRetrying(reply))
            break;
    }
    return reply;
}

Reply ModbusLink::attemptRetried(const ByteBuffer &request)
{
    Reply reply;
    for (int tried = 0; tried <= m_retries; ++tried) {
        reply = attempt(request);
        if (!worthRetrying(reply))
            break;
    }
    return reply;
}

Reply ModbusLink::attempt(const ByteBuffer &request)
{
    Reply reply;
    const auto lost = [&] {
        replyDropped();
        reply.status = ReplyStatus::PortLost;
        reply.problem = QStringLiteral("the device went away");
        m_open = false;
        m_sio.sio_close(m_port);
        return reply;
    };
    if (!m_open) {
        reply.status = ReplyStatus::PortLost;
        reply.problem = QStringLiteral("the port is not open");
        return reply;
    }
    const auto stopped = [&] {
        reply.stopped = true;
        reply.problem = QStringLiteral("stopped");
        trace(QStringLiteral("  stopped"));
        return reply;
    };
    if (stopAsked())
        return stopped();
    const bool isWrite = quint8(request.at(1)) != kRead;
    quint32 start = m_tick();
    const int quickestBefore = m_quickestResponseMs;
    Received got;
    if (const std::optional<Awaited> late = settle(&request)) {
        // The module answered the attempt before, after its deadline: no need to ask again.
        got.answer = late->answer;
        got.fromEarlierAttempt = true;
        got.unconfirmed = doubtful(request, got.answer);
        noteResponse(ticksBetween(late->sentAt, m_lastByte));
        noteSlow(quint8(request.at(0)), ticksBetween(late->sentAt, m_lastByte));
        trace(QStringLiteral("< %1  (late answer to the attempt before, taken for it)").arg(GetHEXString(got.answer)));
        got.glued = !quietAfter(request, got.answer);
    } else {
        if (m_lost)
            return lost();
        if (m_stopped)
            return stopped();
        // What the transport dropped before is no judgement of this request's answer.
        replyDropped();
        m_replyDropped = false;
        start = m_tick();
        if (m_attempt == 0)
            m_firstSentAt = start;
        if (isWrite)
            m_wroteAt = start;
        const quint32 deadline = start + quint32(timeoutMs(request));
        trace(QStringLiteral("> ") + GetHEXString(request));
        if (m_sio.sio_write(m_port, request.constData(), int(request.size())) == SioGone)
            return lost();
        got = receive(request, start, deadline);
        if (m_lost) {
            // An answer that had started when the device or connection went away.
            reply.frame = got.answer;
            return lost();
        }
        if (m_stopped)
            return stopped();
        if (!got.echoDropped && got.answer == request && (!isWrite || m_echo == Echo::Seen)) {
            // The request alone, on a line that echoes: no module answered.
            trace(QStringLiteral("< %1  (local echo)").arg(GetHEXString(request)));
            learnEcho(Echo::Seen);
            got.answer.clear();
        }
        if (got.answer.isEmpty()) {
            m_awaited.append({request, start, start + quint32(lateWindowMs(request)), {}, false});
            if (replyDropped()) {
                trace(QStringLiteral("< the gateway's reply, dropped: it did not fit the request"));
                reply.status = ReplyStatus::BadReply;
                reply.problem = QStringLiteral("the gateway's reply did not fit the request");
                return reply;
            }
            trace(QStringLiteral("< nothing within %1 ms").arg(timeoutMs(request)));
            return reply;
        }
        if (got.echoDropped)
            trace(QStringLiteral("< %1  (local echo, dropped)").arg(GetHEXString(request)));
        trace(QStringLiteral("< %1  (%2 ms)").arg(GetHEXString(got.answer)).arg(ticksBetween(start, m_tick())));
    }
    reply.frame = got.answer;
    const bool whole = CheckCRC(reply.frame, int16_t(qMin(int(reply.frame.size()), int(INT16_MAX))));
    if (got.echoDropped)
        learnEcho(Echo::Seen);
    else if (reply.frame != request && whole)
        learnEcho(Echo::None);
    reply.copyOnly = isWrite && reply.frame == request && m_echo == Echo::Unknown;

    if (got.twoGlued) {
        // Both answers are in: nothing of this request is awaited any more.
        reply.status = ReplyStatus::BadReply;
        reply.problem = QStringLiteral("two different answers glued together");
        return reply;
    }
    const ReplyCheck check = CheckReply(request, reply.frame);
    reply.problem = AnswerProblem(request, reply.frame);
    reply.garbled = check == ReplyCheck::BadCrc;
    if (reply.problem.isEmpty() && got.glued)
        reply.problem = QStringLiteral("a reply with more bytes straight after it");
    if (!reply.problem.isEmpty()) {
        reply.status = ReplyStatus::BadReply;
        // The garble may have hidden the answer, which may still come.
        m_awaited.append({request, start, start + quint32(lateWindowMs(request)), {}, false});
        return reply;
    }
    const int from = quint8(reply.frame.at(0));
    // Under 0 or its own address: whichever the first answer used names the module.
    if (request.at(0) == 0 && !reply.copyOnly && m_moduleStation >= 0 && from != m_moduleStation) {
        // One line, one module at 0: the values of another must not mix with its own.
        reply.status = ReplyStatus::BadReply;
        reply.otherModule = true;
        reply.problem = QStringLiteral("a reply from station %1, where station %2 answered before: more than one "
                                       "module answers to address 0")
                            .arg(from)
                            .arg(m_moduleStation);
        trace(QStringLiteral("  %1").arg(reply.problem));
        m_awaited.append({request, start, start + quint32(lateWindowMs(request)), {}, false});
        return reply;
    }
    reply.status = check == ReplyCheck::Exception ? ReplyStatus::Exception : ReplyStatus::Answered;
    if (request.at(0) == 0 && !reply.copyOnly) {
        m_stationZeroAnswered = true;
        if (m_moduleStation < 0)
            m_moduleStation = from;
    }
    if (reply.copyOnly) {
        // If the copy was the line's echo, the module's answer is still to come.
        m_awaited.append({request, start, start + quint32(lateWindowMs(request)), {}, true});
        return reply;
    }
    if (m_attempt > 0 && !got.fromEarlierAttempt) {
        // The answer may be the attempt before's, come after its time: then
        // the module is that slow, and this attempt's own answer is still to come.
        const int sinceFirst = ticksBetween(m_firstSentAt, m_lastByte);
        const int sinceThis = ticksBetween(start, m_lastByte);
        if (quickestBefore < 0 || 2 * sinceThis < quickestBefore) {
            // Nothing is learnt of the module's pace from an answer of unknown age.
            m_quickestResponseMs = quickestBefore;
            noteSlow(quint8(request.at(0)), sinceFirst);
            trace(QStringLiteral("  (the answer may be to the attempt before: the module may take %1 ms)").arg(sinceFirst));
            Awaited own{request, start, start + quint32(lateWindowMs(request)), {}, false};
            own.unsure = true;
            m_awaited.append(own);
            // The attempt before is answered: no doubt about the next requests from it.
            m_lostAttempts.erase(std::remove_if(m_lostAttempts.begin(), m_lostAttempts.end(),
                                                [&](const Lost &l) { return l.request == request; }),
                                 m_lostAttempts.end());
        }
    }
    // A copy may come as long after the answer as a prompt module's answer
    // after its request; a slow module's does not wait longer.
    const quint32 until = m_lastByte + quint32(copyWindowMs(request));
    remember(request, reply.frame, until);
    if (got.unconfirmed && !m_confirming && reply.status == ReplyStatus::Answered) {
        // At the module's usual pace an answer is most likely its own; later
        // than that, most likely a copy or a late answer to another request.
        const bool atPace = !got.fromEarlierAttempt && quickestBefore >= 0
            && ticksBetween(start, m_lastByte) <= 2 * quickestBefore + kPaceMarginMs;
        return confirm(request, reply, atPace, start);
    }
    return reply;
}

Reply ModbusLink::confirm(const ByteBuffer &request, const Reply &first, bool atPace, quint32 sentAt)
{
    // A copy of an earlier answer, a late one, and an answer that holds the
    // same value look alike: the module is asked again until two answers
    // agree. An answer that came later than the module's pace is not trusted
    // at all: whatever may still come (this request's own answer, the copies
    // of answers before) is let come and go first. One of the answers to
    // this request may then still be on its way.
    if (atPace) {
        trace(QStringLiteral("  the answer may be a copy or a late answer to another request: asked again"));
    } else {
        trace(QStringLiteral("  the answer came late and may be a copy or a late answer to another request: "
                             "waiting until nothing more can come, then asked again"));
        Awaited own{request, sentAt, sentAt + quint32(lateWindowMs(request)), {}, false};
        own.unsure = true;
        m_awaited.append(own);
        // The copies the answers before may still have are waited for too.
        for (const Recent &r : std::as_const(m_recent))
            m_awaited.append({r.request, m_tick(), r.until, r.answer, false});
        m_recent.clear();
        settle(nullptr);
        if (m_lost || m_stopped) {
            Reply ended = first;
            ended.status = m_lost ? ReplyStatus::PortLost : ReplyStatus::NoReply;
            ended.stopped = m_stopped;
            ended.problem = m_lost ? QStringLiteral("the device went away") : QStringLiteral("stopped");
            return ended;
        }
    }
    // Unless the check settles it, this request's own answer may still come.
    const auto stillAwaited = [&] {
        m_awaited.append({request, sentAt, sentAt + quint32(lateWindowMs(request)), {}, false});
    };
    if (std::optional<Reply> decided = confirmByWiderRead(request, first)) {
        if (!decided->ok())
            stillAwaited();
        return *decided;
    }
    m_confirming = true;
    const int attemptBefore = std::exchange(m_attempt, qMax(m_attempt, 1));
    const quint32 firstSentAt = m_firstSentAt;
    Reply before = first;
    Reply again;
    // Two answers in a row that agree, or the request fails.
    bool agreed = false;
    for (int round = 0; round < kConfirmRounds && !agreed; ++round) {
        // A module slower than the deadline answers the retry's wait.
        again = attemptRetried(request);
        again.attempts = before.attempts + 1;
        if (!again.ok())
            break;
        agreed = again.frame == before.frame;
        before = again;
    }
    m_confirming = false;
    m_attempt = attemptBefore;
    if (!again.ok() || !agreed)
        stillAwaited();
    if (!again.ok())
        return again;
    if (!agreed) {
        again.status = ReplyStatus::BadReply;
        again.problem = QStringLiteral("answers that did not agree, asked %1 times").arg(kConfirmRounds + 1);
        return again;
    }
    if (again.frame == first.frame)
        return again;
    const auto lost = lostAttemptBefore(request);
    if (heardBefore(first.frame)) {
        trace(QStringLiteral("  the first was a copy of an earlier answer"));
        m_copiesSeen = true;
    } else if (lost != m_lostAttempts.end()) {
        trace(QStringLiteral("  the first was the late answer to %1").arg(GetHEXString(lost->request)));
        noteSlow(quint8(lost->request.at(0)), ticksBetween(lost->sentAt, m_lastByte));
        m_lostAttempts.erase(lost);
    }
    Awaited other{request, firstSentAt, firstSentAt + quint32(lateWindowMs(request)), {}, false};
    other.unsure = true;
    m_awaited.append(other);
    return again;
}

std::optional<Reply> ModbusLink::confirmByWiderRead(const ByteBuffer &request, const Reply &first)
{
    if (quint8(request.at(1)) != kRead || request.size() < 6)
        return std::nullopt;
    // An answer of a length no copy or late answer still on its way has
    // cannot be one of them: the same registers and a few more are read.
    QSet<int> pending;
    for (const Recent &r : std::as_const(m_recent))
        pending.insert(int(r.answer.size()));
    for (const Awaited &a : std::as_const(m_awaited))
        pending.insert(a.answer.isEmpty() ? LongestAnswer(a.request) : int(a.answer.size()));
    for (const Lost &l : std::as_const(m_lostAttempts))
        pending.insert(LongestAnswer(l.request));
    // Copies of answers heard a moment ago, whatever became of the first copy.
    for (const Answered &h : std::as_const(m_heard)) {
        if (ticksBetween(m_tick(), h.at + quint32(copyWindowMs(h.request))) > 0)
            pending.insert(int(h.answer.size()));
    }
    const quint8 station = quint8(request.at(0));
    const quint16 firstRegister = wordAt(request, 2);
    const int count = wordAt(request, 4);
    for (int wider = count + 1; wider <= count + kWiderReads && wider <= kLongestRead; ++wider) {
        const ByteBuffer check = readRequest(station, firstRegister, quint16(wider));
        if (pending.contains(LongestAnswer(check)) || firstRegister + wider - 1 > 0xFFFF)
            continue;
        trace(QStringLiteral("  asked for %1 registers instead, whose answer nothing on its way can pass for").arg(wider));
        m_confirming = true;
        m_checked = request;
        Reply wide = attemptRetried(check);
        m_checked.clear();
        m_confirming = false;
        if (wide.stopped || wide.status == ReplyStatus::PortLost) {
            wide.attempts += first.attempts;
            return wide;
        }
        // A module without the registers beyond, or one slower than the
        // deadline: the request itself is asked again.
        if (!wide.ok())
            return std::nullopt;
        ByteBuffer own = wide.frame.left(3);
        own[2] = char(2 * count);
        own.append(wide.frame.mid(3, 2 * count));
        AppendCRC(own);
        if (own == first.frame) {
            Reply confirmed = first;
            confirmed.attempts = first.attempts + 1;
            return confirmed;
        }
        trace(QStringLiteral("  the first answer was not this request's: %1 taken from the wider read").arg(GetHEXString(own)));
        // Its own answer, should it still come, bears these bytes: known for what it is.
        remember(request, own, m_lastByte + quint32(copyWindowMs(request)));
        Reply corrected = wide;
        corrected.frame = own;
        corrected.attempts = first.attempts + 1;
        return corrected;
    }
    return std::nullopt;
}

void ModbusLink::hear(const ByteBuffer &request, const ByteBuffer &answer)
{
    m_heard.append({request, answer, m_tick()});
    while (m_heard.size() > kHeardAnswers)
        m_heard.removeFirst();
}

void ModbusLink::remember(const ByteBuffer &request, const ByteBuffer &answer, quint32 until)
{
    hear(request, answer);
    // A module known to send twice: its copy must not answer the next request.
    if (m_copiesSeen)
        m_awaited.append({request, m_tick(), until, answer, false});
    else
        m_recent.append({request, answer, m_copyWatchMs >= 0 ? m_lastByte + quint32(m_copyWatchMs) : until});
}

bool ModbusLink::heardBefore(const ByteBuffer &bytes) const
{
    return std::any_of(m_heard.begin(), m_heard.end(), [&](const Answered &h) { return h.answer == bytes; });
}

void ModbusLink::noteSlow(quint8 station, int ms)
{
    // Beyond the usual allowance only: a prompt module keeps its deadlines.
    if (ms <= m_allowanceMs / 2 || ms <= m_slowestMs.value(station, 0))
        return;
    m_slowestMs.insert(station, qMin(ms, kSlowestKnownMs));
    // What is still awaited from it may come that much later too.
    for (Awaited &a : m_awaited) {
        if (a.answer.isEmpty() && quint8(a.request.at(0)) == station)
            a.until = later(a.until, a.sentAt + quint32(lateWindowMs(a.request)));
    }
}

bool ModbusLink::doubtful(const ByteBuffer &request, const ByteBuffer &answer)
{
    // The same bytes as an answer to another request, of late or a few
    // answers back: its copy, or an answer of the same value. A write's
    // answer names its register and value: a copy that fits says the same.
    const auto sameBytes = [&](const auto &r) { return r.answer == answer && r.request != request; };
    // The same request's answer from before a write may hold another value now.
    const auto fromBeforeAWrite = [&](const Answered &h) {
        return h.answer == answer && h.request == request && m_wroteAt && ticksBetween(h.at, *m_wroteAt) >= 0;
    };
    const bool isWrite = quint8(request.at(1)) != kRead;
    return (!isWrite
            && (std::any_of(m_recent.begin(), m_recent.end(), sameBytes)
                || std::any_of(m_heard.begin(), m_heard.end(), sameBytes)
                || std::any_of(m_heard.begin(), m_heard.end(), fromBeforeAWrite)))
        || lostAttemptBefore(request) != m_lostAttempts.end();
}

QList<ModbusLink::Lost>::iterator ModbusLink::lostAttemptBefore(const ByteBuffer &request)
{
    return std::find_if(m_lostAttempts.begin(), m_lostAttempts.end(), [&](const Lost &l) {
        return l.request != request && AnswersConfusable(l.request, request);
    });
}

void ModbusLink::learnCopies(const ByteBuffer &seen)
{
    m_copiesSeen = true;
    // The copies of the answers taken before are on their way too.
    bool placed = false;
    for (const Recent &r : std::as_const(m_recent)) {
        if (!placed && r.answer == seen)
            placed = true;
        else
            m_awaited.append({r.request, m_tick(), r.until, r.answer, false});
    }
    m_recent.clear();
}

bool ModbusLink::repeatsRecentAnswer(const ByteBuffer &answer)
{
    expire(m_tick());
    return std::any_of(m_recent.begin(), m_recent.end(), [&answer](const Recent &r) { return r.answer == answer; });
}

void ModbusLink::learnEcho(Echo echo)
{
    if (m_echo == echo)
        return;
    m_echo = echo;
    // On a line that does not echo, a write's copy was its answer.
    if (echo == Echo::None)
        m_awaited.erase(std::remove_if(m_awaited.begin(), m_awaited.end(), [](const Awaited &a) { return a.copyOnly; }),
                        m_awaited.end());
}

bool ModbusLink::confusable(const Awaited &awaited, const ByteBuffer &next) const
{
    if (!awaited.answer.isEmpty())
        return AnswerAt(next, awaited.answer) == awaited.answer.size();
    return AnswersConfusable(awaited.request, next);
}

bool ModbusLink::couldBeAwaited() const
{
    return std::any_of(m_awaited.begin(), m_awaited.end(),
                       [this](const Awaited &a) {
                           return a.answer.isEmpty() ? MayBecomeAnswer(a.request, m_input)
                                                     : a.answer.startsWith(m_input);
                       })
        || std::any_of(m_recent.begin(), m_recent.end(), [this](const Recent &r) { return r.answer.startsWith(m_input); });
}

void ModbusLink::expire(quint32 now)
{
    const auto over = [now](const auto &entry) { return ticksBetween(now, entry.until) <= 0; };
    for (const Awaited &a : std::as_const(m_awaited)) {
        if (over(a) && a.answer.isEmpty() && !a.copyOnly)
            m_lostAttempts.append({a.request, a.sentAt, a.sentAt + quint32(kSlowestKnownMs + kLateMarginMs)});
    }
    m_lostAttempts.erase(std::remove_if(m_lostAttempts.begin(), m_lostAttempts.end(), over), m_lostAttempts.end());
    m_awaited.erase(std::remove_if(m_awaited.begin(), m_awaited.end(), over), m_awaited.end());
    m_recent.erase(std::remove_if(m_recent.begin(), m_recent.end(), over), m_recent.end());
}

std::optional<ModbusLink::Awaited> ModbusLink::placeAwaited(const ByteBuffer *retried, const ByteBuffer *current,
                                                            bool garbled)
{
    m_recent.erase(std::remove_if(m_recent.begin(), m_recent.end(),
                                  [now = m_tick()](const Recent &r) { return ticksBetween(now, r.until) <= 0; }),
                   m_recent.end());
    while (!m_input.isEmpty()) {
        // A copy is known by its bytes, before anything else could claim it.
        const auto copy = std::find_if(m_awaited.begin(), m_awaited.end(), [this](const Awaited &a) {
            return !a.answer.isEmpty() && m_input.startsWith(a.answer);
        });
        if (copy != m_awaited.end()) {
            trace(QStringLiteral("< %1  (a second copy of the answer, dropped)").arg(GetHEXString(copy->answer)));
            m_input.remove(0, copy->answer.size());
            m_awaited.erase(copy);
            continue;
        }
        // An attempt whose answer was taken from the attempt before answers
        // too: the same bytes once more, no copy.
        const auto again = std::find_if(m_awaited.begin(), m_awaited.end(), [this](const Awaited &a) {
            return a.unsure && a.answer.isEmpty() && AnswerAt(a.request, m_input) > 0
                && std::any_of(m_recent.begin(), m_recent.end(), [&](const Recent &r) {
                       return r.request == a.request && m_input.startsWith(r.answer);
                   });
        });
        if (again != m_awaited.end()) {
            const int length = AnswerAt(again->request, m_input);
            trace(QStringLiteral("< %1  (the answer to %2 once more; dropped)")
                      .arg(GetHEXString(m_input.left(length)), GetHEXString(again->request)));
            m_input.remove(0, length);
            m_awaited.erase(again);
            continue;
        }
        // The bytes of an answer taken a moment ago: a copy of it, unless it
        // may be the current request's own, which receive() looks into.
        const auto recent = std::find_if(m_recent.begin(), m_recent.end(),
                                         [this](const Recent &r) { return m_input.startsWith(r.answer); });
        if (recent != m_recent.end() && (!current || AnswerAt(*current, recent->answer) == 0)) {
            const ByteBuffer seen = recent->answer;
            const auto retry = std::find_if(m_awaited.begin(), m_awaited.end(), [&](const Awaited &a) {
                return retried && a.answer.isEmpty() && !a.copyOnly && a.request == *retried;
            });
            // The retried request's own late answer, unless garble came before it or anything after.
            const bool itsOwn = retry != m_awaited.end() && !garbled && AnswerAt(*retried, seen) > 0
                && !somethingFollows(*retried, int(seen.size()), retry->until);
            if (!itsOwn) {
                trace(QStringLiteral("< %1  (a second copy of an earlier answer, dropped)").arg(GetHEXString(seen)));
                m_input.remove(0, seen.size());
                learnCopies(seen);
                continue;
            }
        }
        // A late answer is known by its shape.
        int index = -1;
        int length = 0;
        for (int i = 0; i < m_awaited.size() && index < 0; ++i) {
            length = m_awaited.at(i).answer.isEmpty() ? AnswerAt(m_awaited.at(i).request, m_input) : 0;
            if (length > 0)
                index = i;
        }
        if (index < 0)
            return std::nullopt;
        const ByteBuffer frame = m_input.left(length);
        m_input.remove(0, length);
        Awaited awaited = m_awaited.takeAt(index);
        const QString hex = GetHEXString(frame);
        // Answers come in order: an attempt of the same request left
        // unanswered before this one had it, and this one's may still come.
        const auto lost = std::find_if(m_lostAttempts.begin(), m_lostAttempts.end(),
                                       [&](const Lost &l) { return l.request == awaited.request; });
        if (lost != m_lostAttempts.end() && !awaited.copyOnly) {
            noteSlow(quint8(awaited.request.at(0)), ticksBetween(lost->sentAt, m_lastByte));
            m_lostAttempts.erase(lost);
            Awaited own = awaited;
            own.until = later(own.until, own.sentAt + quint32(lateWindowMs(own.request)));
            own.unsure = true;
            m_awaited.insert(index, own);
            awaited.unsure = false;
        }
        if (awaited.copyOnly) {
            learnEcho(Echo::Seen);
            trace(QStringLiteral("< %1  (the answer to %2 after its copy, which was the line's echo; dropped)")
                      .arg(hex, GetHEXString(awaited.request)));
        } else if (retried && awaited.request == *retried && !awaited.unsure) {
            return Awaited{awaited.request, awaited.sentAt, awaited.until, frame, false};
        } else if (awaited.unsure) {
            trace(QStringLiteral("< %1  (the answer to %2 once more, or a copy; dropped)").arg(hex, GetHEXString(awaited.request)));
            remember(awaited.request, frame, m_lastByte + quint32(copyWindowMs(awaited.request)));
        } else {
            trace(QStringLiteral("< %1  (late answer to %2, dropped)").arg(hex, GetHEXString(awaited.request)));
            noteSlow(quint8(awaited.request.at(0)), ticksBetween(awaited.sentAt, m_lastByte));
            remember(awaited.request, frame, m_lastByte + quint32(copyWindowMs(awaited.request)));
            if (m_lateAnswer)
                m_lateAnswer(awaited.request, frame);
        }
    }
    return std::nullopt;
}

std::optional<ModbusLink::Awaited> ModbusLink::settle(const ByteBuffer *next)
{
    bool told = false;
    bool garbled = false;
    // A line that never falls quiet is given up on: what it carries is noise.
    const quint32 quietEnd = m_tick() + quint32(kQuietLimitMs);
    for (;;) {
        readMore(m_tick());
        if (ended())
            return std::nullopt;
        if (std::optional<Awaited> late = placeAwaited(next, nullptr, garbled))
            return late;
        const quint32 now = m_tick();
        expire(now);
        if (!m_input.isEmpty() && !couldBeAwaited()) {
            // Nothing awaited starts like this: let the line fall quiet, then drop it.
            const quint32 quiet = m_lastByte + quint32(silenceMs());
            if (ticksBetween(now, quiet) > 0 && ticksBetween(now, quietEnd) > 0) {
                readMore(earlier(quiet, quietEnd));
            } else {
                dropInput(QStringLiteral("dropped before sending"));
                garbled = true;
            }
            continue;
        }
        quint32 until = now;
        for (const Awaited &a : std::as_const(m_awaited)) {
            if (next ? confusable(a, *next) : !a.copyOnly)
                until = later(until, a.until);
        }
        if (ticksBetween(now, until) <= 0)
            return std::nullopt;
        if (!told) {
            trace(QStringLiteral("  waiting up to %1 ms for what may still answer an earlier request")
                      .arg(ticksBetween(now, until)));
            told = true;
        }
        readMore(until);
    }
}

void ModbusLink::drain()
{
    if (!m_open)
        return;
    settle(nullptr);
    if (!m_input.isEmpty())
        dropInput(QStringLiteral("dropped"));
}

void ModbusLink::discardInput()
{
    readMore(m_tick());
    if (!m_input.isEmpty())
        dropInput(QStringLiteral("dropped before sending"));
}

void ModbusLink::dropInput(const QString &why)
{
    trace(QStringLiteral("  %1: %2%3").arg(why, GetHEXString(m_input.left(kLongestFrame)))
              .arg(m_input.size() > kLongestFrame || m_overflow > 0
                       ? QStringLiteral(" ... (%1 bytes)").arg(m_input.size() + m_overflow)
                       : QString()));
    m_input.clear();
    m_overflow = 0;
}

bool ModbusLink::stopAsked()
{
    m_stopped = m_stop && m_stop();
    return m_stopped;
}

bool ModbusLink::readMore(quint32 until)
{
    for (;;) {
        if (stopAsked())
            return false;
        const qint32 wait = qMax(ticksBetween(m_tick(), until), 0);
        const qint32 slice = m_stop ? qMin(wait, kStopCheckMs) : wait;
        if (m_sio.waitForReadable(m_port, slice))
            break;
        if (slice >= wait)
            return false;
    }
    char chunk[1024];
    bool any = false;
    // One burst at a time: a flood must not keep us reading past a deadline.
    for (int taken = 0; taken < kInputLimit;) {
        const int n = m_sio.sio_read(m_port, chunk, int(sizeof chunk));
        if (n == SioGone)
            m_lost = true;
        if (n <= 0)
            break;
        taken += n;
        const int kept = qBound(0, kInputLimit - int(m_input.size()), n);
        m_input.append(chunk, kept);
        m_overflow += n - kept;
        any = true;
    }
    if (any)
        m_lastByte = m_tick();
    return any;
}

ModbusLink::Received ModbusLink::receive(const ByteBuffer &request, quint32 start, quint32 deadline)
{
    const bool isWrite = quint8(request.at(1)) != kRead;
    // A write's lone copy, on a line not yet known to echo, is taken for its
    // answer unless another follows within the time a prompt module takes.
    const int prompt = int(std::ceil(wireTimeMs(int(request.size()) + LongestAnswer(request)))) + kEchoAnswerMs;
    const quint32 copyWait = ticksBetween(start + quint32(prompt), deadline) > 0 ? start + quint32(prompt) : deadline;
    Received got;
    for (;;) {
        if (DropEcho(request, m_input))
            got.echoDropped = true;
        // An answer to an earlier request, or a copy of one, which cannot pass for this one's.
        placeAwaited(nullptr, &request, false);
        // While a doubtful answer is checked, the checked request's own
        // answer may still come: it cannot pass for the check's, and goes.
        if (!m_checked.isEmpty() && AnswerLength(request, m_input) < 0) {
            if (const int length = AnswerAt(m_checked, m_input)) {
                trace(QStringLiteral("< %1  (an answer to %2, dropped)")
                          .arg(GetHEXString(m_input.left(length)), GetHEXString(m_checked)));
                m_input.remove(0, length);
                continue;
            }
        }
        const ByteBuffer &bytes = m_input;
        // Bytes that could still be our own echo are waited on to the deadline.
        const bool ownEcho = !bytes.isEmpty() && request.startsWith(bytes);
        const int length = AnswerLength(request, bytes);

        quint32 until = deadline;
        const auto untilSilence = [&] {
            const quint32 quiet = m_lastByte + quint32(silenceMs());
            if (ticksBetween(quiet, deadline) > 0)
                until = quiet;
        };
        if (length > 0 && bytes.size() >= length) {
            const ByteBuffer reply = bytes.left(length);
            const bool whole = CheckCRC(reply, int16_t(length));
            // A write's answer repeats the request: on a line that may echo, the
            // copy can be our echo with the answer still to come.
            const bool maybeEcho = isWrite && !got.echoDropped && reply == request && m_echo != Echo::None;
            if (whole && !maybeEcho) {
                // A write's answer names its register and value: a copy that fits says the same.
                // An answer heard before, far too soon or with another glued
                // behind it: a copy that the module, a gateway or an adapter
                // sent again, and the answer behind it. Without such a sign
                // the answer is asked for again, below: that costs less than
                // waiting for what might follow.
                const bool copy = (repeatsRecentAnswer(reply) || heardBefore(reply))
                    && (tooSoon(start) || somethingFollows(request, length, m_tick()));
                if (!isWrite && copy) {
                    trace(QStringLiteral("< %1  (a second copy of an earlier answer, dropped)").arg(GetHEXString(reply)));
                    m_input.remove(0, length);
                    learnCopies(reply);
                    continue;
                }
                // Another answer glued behind it, with other bytes: which of
                // the two is this request's cannot be told.
                const int behind = AnswerAt(request, m_input, length);
                if (behind > 0 && m_input.mid(length, behind) != reply) {
                    trace(QStringLiteral("< %1  (two answers glued together: neither taken)")
                              .arg(GetHEXString(m_input.left(length + behind))));
                    got.answer = reply;
                    got.twoGlued = true;
                    // Either may come again, alone: known then for what it is.
                    hear(request, reply);
                    hear(request, m_input.mid(length, behind));
                    m_input.clear();
                    return got;
                }
                got.answer = reply;
                got.unconfirmed = doubtful(request, reply);
                m_input.remove(0, length);
                noteResponse(ticksBetween(start, m_lastByte));
                got.glued = !quietAfter(request, got.answer);
                return got;
            }
            if (whole && m_echo == Echo::Unknown)
                until = copyWait;
            if (!whole && !ownEcho)
                untilSilence();
        } else if (length < 0 && !ownEcho && !couldBeAwaited()) {
            // Not the start of an answer: take what comes until the line is quiet.
            untilSilence();
        }
        // A fitting start waits for its rest to the deadline: USB adapters
        // deliver in bursts with gaps longer than 3.5 characters. Bytes that
        // keep coming do not move the deadline.
        const bool overdue = ticksBetween(m_tick(), deadline) <= 0;
        if (!overdue && readMore(until))
            continue;
        if (ended() || overdue || ticksBetween(m_tick(), until) <= 0) {
            got.answer = m_input.left(kLongestFrame);
            if (m_input.size() > kLongestFrame || m_overflow > 0)
                dropInput(QStringLiteral("more bytes than any answer has"));
            m_input.clear();
            return got;
        }
    }
}

Heard ModbusLink::listen(int ms)
{
    Heard heard;
    if (!m_open) {
        heard.lost = true;
        return heard;
    }
    collect(heard, m_tick(), ms, 0);
    trace(QStringLiteral("< %1 byte(s) in %2 ms%3").arg(heard.bytes.size()).arg(ms)
              .arg(heard.bytes.isEmpty() ? QString() : QStringLiteral(": ") + GetHEXString(heard.bytes.left(64))));
    return heard;
}

Heard ModbusLink::sendAndListen(const ByteBuffer &request, int ms, int overrunMs)
{
    Heard heard;
    if (!m_open) {
        heard.lost = true;
        return heard;
    }
    discardInput();
    trace(QStringLiteral("> ") + GetHEXString(request));
    if (m_sio.sio_write(m_port, request.constData(), int(request.size())) == SioGone) {
        heard.lost = true;
    } else {
        collect(heard, m_tick(), ms, overrunMs);
        trace(heard.bytes.isEmpty() ? QStringLiteral("< nothing within %1 ms").arg(ms)
                                    : QStringLiteral("< %1  (%2-%3 ms)").arg(GetHEXString(heard.bytes))
                                          .arg(heard.firstMs).arg(heard.lastMs));
    }
    if (heard.lost) {
        m_open = false;
        m_sio.sio_close(m_port);
    }
    return heard;
}

// Reads until `ms` after start; bytes still coming then, with gaps shorter
// than the end-of-frame silence, are waited on for up to overrunMs more.
void ModbusLink::collect(Heard &heard, quint32 start, int ms, int overrunMs)
{
    const quint32 end = start + quint32(qMax(ms, 0));
    const quint32 hardEnd = end + quint32(qMax(overrunMs, 0));
    char chunk[1024];
    for (;;) {
        quint32 until = end;
        if (heard.lastMs >= 0 && overrunMs > 0) {
            const quint32 quiet = start + quint32(heard.lastMs + silenceMs());
            if (ticksBetween(end, quiet) > 0)
                until = ticksBetween(quiet, hardEnd) > 0 ? quiet : hardEnd;
        }
        const qint32 wait = ticksBetween(m_tick(), until);
        if (wait < 0 || !m_sio.waitForReadable(m_port, wait))
            return;
        bool any = false;
        for (;;) {
            const int n = m_sio.sio_read(m_port, chunk, int(sizeof chunk));
            if (n == SioGone) {
                heard.lost = true;
                return;
            }
            if (n <= 0)
                break;
            const int kept = qBound(0, kHeardLimit - int(heard.bytes.size()), n);
            heard.bytes.append(chunk, kept);
            heard.overflow += n - kept;
            any = true;
        }
        if (any) {
            heard.lastMs = ticksBetween(start, m_tick());
            if (heard.firstMs < 0)
                heard.firstMs = heard.lastMs;
        } else if (ticksBetween(m_tick(), until) <= 0) {
            return;
        }
    }
}

QList<SioNotice> ModbusLink::takeNotices()
{
    replyDropped();
    return std::exchange(m_notices, {});
}

bool ModbusLink::replyDropped()
{
    if (m_port == 0)
        return false;
    const QList<SioNotice> notices = m_sio.takeNotices(m_port);
    m_notices += notices;
    // A front may take the notices in between (its trace does): the judgement is kept here.
    if (std::any_of(notices.begin(), notices.end(), [](const SioNotice &n) { return n.rejectsReply(); }))
        m_replyDropped = true;
    return m_replyDropped;
}

void ModbusLink::noteResponse(int ms)
{
    if (m_quickestResponseMs < 0 || ms < m_quickestResponseMs)
        m_quickestResponseMs = ms;
}

bool ModbusLink::tooSoon(quint32 start) const
{
    // Far sooner than the module has ever answered: not an answer to this request.
    return m_quickestResponseMs > 0 && 2 * ticksBetween(start, m_lastByte) < m_quickestResponseMs;
}

bool ModbusLink::somethingFollows(const ByteBuffer &request, int skip, quint32 until)
{
    for (;;) {
        ByteBuffer rest = m_input.mid(skip);
        DropEcho(request, rest);
        // Anything but our own echo: another answer, or a garbled one.
        if ((!rest.isEmpty() && !request.startsWith(rest)) || m_input.size() >= kInputLimit)
            return true;
        if (ended() || !readMore(until))
            return false;
    }
}

bool ModbusLink::quietAfter(const ByteBuffer &request, const ByteBuffer &answer)
{
    // Bytes that came with the answer are part of its frame, and so is what
    // follows them within 3.5 characters, up to a frame's length and time. An
    // answer that came alone is not waited on: what a moment later follows
    // it is placed before the next request, or dropped.
    readMore(m_tick());
    const quint32 end = m_tick() + quint32(std::ceil(wireTimeMs(kLongestFrame))) + quint32(silenceMs());
    while (!m_input.isEmpty() && !ended() && m_input.size() <= kLongestFrame && ticksBetween(m_tick(), end) > 0
           && readMore(m_lastByte + quint32(silenceMs()))) {
    }
    if (m_input.isEmpty())
        return true;
    // A second answer, or one to an earlier request, is placed before the next
    // request; a copy of this one may still be on its way. Anything else is
    // noise on the answer.
    if (AnswerAt(request, m_input) > 0 || answer.startsWith(m_input.left(answer.size())))
        return true;
    return std::any_of(m_awaited.begin(), m_awaited.end(), [this](const Awaited &a) {
        return a.answer.isEmpty() ? AnswerAt(a.request, m_input) > 0 : m_input.startsWith(a.answer);
    });
}
