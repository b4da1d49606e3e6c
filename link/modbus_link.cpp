#include "modbus_link.h"

#include <cmath>

namespace {

constexpr quint8 kRead = 0x03;
constexpr int kBitsPerChar = 10;  // start, 8 data bits, stop
constexpr int kReplyAllowanceMs = 100;
// Above 19200 bit/s Modbus fixes the end-of-frame silence at 1.75 ms.
constexpr int kFastSilenceMs = 2;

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

// The length of an answer to request with function code `answered`. The
// module knows reads and writes only: any other function is taken as a write.
int answerLength(const ByteBuffer &request, quint8 answered)
{
    const int length = ReplyLength(request, answered);
    return length >= 0 ? length : kWriteReplyLength;
}

// The length of the reply that `request` calls for, judged from what it
// shows so far, or -1 when it cannot be an answer to it; 0 while too short to tell.
int expectedLength(const ByteBuffer &request, const ByteBuffer &bytes)
{
    const quint8 station = quint8(request.at(0));
    const quint8 function = quint8(request.at(1));
    if (bytes.isEmpty())
        return 0;
    // A request to station 0 is answered by whichever module is there, under
    // its own address, which is never 0.
    if (station != 0 ? quint8(bytes.at(0)) != station : bytes.at(0) == 0)
        return -1;
    if (bytes.size() < 2)
        return 0;
    const quint8 answered = quint8(bytes.at(1));
    if (answered != function && answered != (function | 0x80))
        return -1;
    const int length = answerLength(request, answered);
    if (answered != kRead)
        return length;
    // A read's length is trusted once its byte count (all but station,
    // function, count and check bytes) agrees.
    if (bytes.size() < 3)
        return 0;
    return quint8(bytes.at(2)) == length - 5 ? length : -1;
}

int longestReply(const ByteBuffer &request)
{
    return qMax(kExceptionReplyLength, answerLength(request, quint8(request.at(1))));
}

QString checkProblem(const ByteBuffer &request, const ByteBuffer &reply, ReplyCheck check)
{
    switch (check) {
    case ReplyCheck::BadCrc:
        return reply.size() < 5 ? QStringLiteral("an incomplete reply of %1 bytes").arg(reply.size())
                                : QStringLiteral("a reply with wrong check bytes");
    case ReplyCheck::WrongFunction:
        return QStringLiteral("a reply with function code %1 to a request with %2")
            .arg(GetHEXString(reply.mid(1, 1)), GetHEXString(request.mid(1, 1)));
    case ReplyCheck::WrongLength:
        return QStringLiteral("a reply of a length that does not fit the request");
    case ReplyCheck::Fits:
    case ReplyCheck::Exception:
        break;
    }
    const quint8 station = quint8(request.at(0));
    if (station != 0 && quint8(reply.at(0)) != station)
        return QStringLiteral("a reply from station %1 to a request to station %2").arg(quint8(reply.at(0))).arg(station);
    // A write is answered with its register and value (or count) again.
    if (check == ReplyCheck::Fits && quint8(request.at(1)) != kRead
        && reply.mid(2, 4) != request.mid(2, 4))
        return QStringLiteral("a reply that names another register or value");
    return QString();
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
    if (m_open)
        m_sio.sio_close(m_port);
    m_open = false;
}

double ModbusLink::wireTimeMs(int bytes, qint32 baud)
{
    return bytes * kBitsPerChar * 1000.0 / baud;
}

int ModbusLink::timeoutMs(const ByteBuffer &request) const
{
    if (m_timeoutMs > 0)
        return m_timeoutMs;
    const int bytes = int(request.size()) + longestReply(request);
    return int(std::ceil(wireTimeMs(bytes))) + kReplyAllowanceMs + m_extraAllowanceMs;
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
        reply = this->attempt(request);
        reply.attempts = attempt + 1;
        if (reply.status != ReplyStatus::NoReply && reply.status != ReplyStatus::BadReply)
            break;
    }
    return reply;
}

Reply ModbusLink::attempt(const ByteBuffer &request)
{
    Reply reply;
    if (!m_open) {
        reply.status = ReplyStatus::PortLost;
        reply.problem = QStringLiteral("the port is not open");
        return reply;
    }
    // Whatever came late for an earlier request must not pass for this reply.
    discardInput();
    const quint32 start = m_tick();
    const quint32 deadline = start + quint32(timeoutMs(request));
    trace(QStringLiteral("> ") + GetHEXString(request));
    const int written = m_sio.sio_write(m_port, request.constData(), int(request.size()));
    Received got;
    got.lost = written == SioGone;
    if (!got.lost)
        got = receive(request, deadline);
    reply.frame = got.answer;
    if (got.lost) {
        reply.status = ReplyStatus::PortLost;
        reply.problem = QStringLiteral("the device went away");
        m_open = false;
        m_sio.sio_close(m_port);
        return reply;
    }
    // A read's request alone is our echo, not an answer.
    if (quint8(request.at(1)) == kRead && reply.frame == request) {
        trace(QStringLiteral("< %1  (local echo)").arg(GetHEXString(request)));
        reply.frame.clear();
    }
    if (reply.frame.isEmpty()) {
        trace(QStringLiteral("< nothing within %1 ms").arg(timeoutMs(request)));
        reply.status = ReplyStatus::NoReply;
        return reply;
    }
    if (got.echoDropped)
        trace(QStringLiteral("< %1  (local echo, dropped)").arg(GetHEXString(request)));
    trace(QStringLiteral("< %1  (%2 ms)").arg(GetHEXString(reply.frame)).arg(ticksBetween(start, m_tick())));
    if (got.echoDropped)
        m_echo = Echo::Seen;
    else if (reply.frame != request && CheckCRC(reply.frame, int16_t(reply.frame.size())))
        m_echo = Echo::None;
    const ReplyCheck check = CheckReply(request, reply.frame);
    reply.problem = checkProblem(request, reply.frame, check);
    if (!reply.problem.isEmpty())
        reply.status = ReplyStatus::BadReply;
    else if (check == ReplyCheck::Exception)
        reply.status = ReplyStatus::Exception;
    else
        reply.status = ReplyStatus::Answered;
    return reply;
}

void ModbusLink::discardInput()
{
    char chunk[256];
    while (m_sio.waitForReadable(m_port, 0)) {
        const int n = m_sio.sio_read(m_port, chunk, int(sizeof chunk));
        if (n <= 0)
            break;
        trace(QStringLiteral("  dropped before sending: ") + GetHEXString(ByteBuffer(chunk, n)));
    }
}

bool ModbusLink::readMore(quint32 until, ByteBuffer &bytes, bool *lost)
{
    const qint32 wait = ticksBetween(m_tick(), until);
    if (wait < 0 || !m_sio.waitForReadable(m_port, wait))
        return false;
    char chunk[1024];
    bool any = false;
    for (;;) {
        const int n = m_sio.sio_read(m_port, chunk, int(sizeof chunk));
        if (n == SioGone)
            *lost = true;
        if (n <= 0)
            break;
        bytes.append(chunk, n);
        any = true;
    }
    return any;
}

ModbusLink::Received ModbusLink::receive(const ByteBuffer &request, quint32 deadline)
{
    const bool isWrite = quint8(request.at(1)) != kRead;
    Received got;
    ByteBuffer bytes;
    quint32 lastByte = m_tick();
    for (;;) {
        got.answer = bytes;
        got.echoDropped = DropEcho(request, got.answer);
        // Bytes that could still be our own echo are waited on to the deadline.
        const bool ownEcho = !bytes.isEmpty() && request.startsWith(bytes);
        const int length = expectedLength(request, got.answer);

        quint32 until = deadline;
        const auto untilSilence = [&] {
            const quint32 quiet = lastByte + quint32(silenceMs());
            if (ticksBetween(quiet, deadline) > 0)
                until = quiet;
        };
        if (length > 0 && got.answer.size() >= length) {
            const ByteBuffer reply = got.answer.left(length);
            const bool whole = CheckCRC(reply, int16_t(length));
            // A write's answer repeats the request: on a line that may echo, the
            // copy can be our echo with the answer still to come.
            const bool maybeEcho = isWrite && !got.echoDropped && reply == request && m_echo != Echo::None;
            if (whole && !maybeEcho) {
                got.answer = reply;
                return got;
            }
            if (!whole && !ownEcho)
                untilSilence();
        } else if (length < 0 && !ownEcho) {
            // Not the start of an answer: take what comes until the line is quiet.
            untilSilence();
        }
        // A fitting start waits for its rest to the deadline: USB adapters
        // deliver in bursts with gaps longer than 3.5 characters.
        if (readMore(until, bytes, &got.lost)) {
            lastByte = m_tick();
            continue;
        }
        if (got.lost || ticksBetween(m_tick(), until) <= 0)
            return got;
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
            heard.bytes.append(chunk, n);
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
