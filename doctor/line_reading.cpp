#include "line_reading.h"

#include "answer_rule.h"

#include <cmath>
#include <iterator>

namespace {

// Register 0003 holds a position in this list.
const qint32 kModuleSpeeds[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 43000, 56000, 57600, 115200};

} // namespace

WindowReading readWindow(const ByteBuffer &request, const ByteBuffer &bytes)
{
    WindowReading reading;
    ByteBuffer run;
    const auto endRun = [&] {
        if (run.size() > reading.longestStrayRun.size())
            reading.longestStrayRun = run;
        run.clear();
    };
    int at = 0;
    while (at < bytes.size()) {
        if (!request.isEmpty() && bytes.mid(at, request.size()) == request) {
            // A copy of our request is the adapter's echo, except that a write
            // to a station is answered with a copy: that is the answer unless
            // another copy follows it.
            const int length = int(request.size());
            const bool mayAnswer = quint8(request.at(0)) != 0 && quint8(request.at(1)) != 0x03 && !reading.reply;
            if (!mayAnswer || bytes.mid(at + length, length) == request) {
                endRun();
                reading.echo = true;
                at += length;
                continue;
            }
        }
        if (!request.isEmpty() && !reading.reply) {
            if (const int length = AnswerAt(request, bytes, at)) {
                endRun();
                reading.reply = bytes.mid(at, length);
                at += length;
                continue;
            }
        }
        if (reading.reply && bytes.mid(at, reading.reply->size()) == *reading.reply) {
            // The same answer again: a module that answers twice.
            endRun();
            at += int(reading.reply->size());
            continue;
        }
        if (const int length = WholeFrameAt(bytes, at)) {
            endRun();
            // Only a request we did not send is another master's; an answer
            // (another station's, to that master) comes with one.
            const ByteBuffer frame = bytes.mid(at, length);
            const int station = quint8(frame.at(0));
            if (IsRequestShaped(frame) && frame != request && !reading.polled.contains(station))
                reading.polled << station;
            at += length;
            continue;
        }
        run.append(bytes.at(at));
        ++reading.strayBytes;
        ++at;
    }
    endRun();
    return reading;
}

bool looksGarbled(const ByteBuffer &request, const ByteBuffer &run)
{
    if (request.size() < 2 || run.size() < 3)
        return false;
    const quint8 function = quint8(request.at(1));
    // Modules that answer at once drive the same start and stop bits: the
    // frame keeps its length, and bits both send as 1 keep the function code.
    // Modules that refuse the request garble their exceptions alike.
    const quint8 got = quint8(run.at(1));
    const int length = got == (function | 0x80) ? kExceptionReplyLength : ReplyLength(request, function);
    return qAbs(int(run.size()) - length) <= 2 && (got == function || got == (function | 0x80));
}

double exchangeNeedMs(const LineFraming &framing, int requestBytes, int replyBytes, int turnaroundMs)
{
    return framing.wireTimeMs(requestBytes) + framing.wireTimeMs(1) * 3.5 + framing.wireTimeMs(replyBytes)
        + turnaroundMs;
}

std::optional<ByteBuffer> askFitting(ModbusLink &link, const ByteBuffer &request, int replyBytes, int turnaroundMs,
                                     Heard *heard)
{
    const LineFraming &framing = link.framing();
    const int window = int(std::ceil(exchangeNeedMs(framing, int(request.size()), replyBytes, turnaroundMs)));
    const int overrun = int(std::ceil(framing.wireTimeMs(replyBytes)));
    const Heard got = link.sendAndListen(request, window, overrun);
    if (heard)
        *heard = got;
    return readWindow(request, got.bytes).reply;
}

quint16 replyWord(const ByteBuffer &reply, int index)
{
    const int at = 3 + 2 * index;
    return at + 1 < reply.size() ? quint16(quint8(reply.at(at)) << 8 | quint8(reply.at(at + 1))) : 0;
}

bool isReadAnswer(const std::optional<ByteBuffer> &reply)
{
    return reply && reply->size() > 1 && !(quint8(reply->at(1)) & 0x80);
}

qint32 moduleSpeedAt(int position)
{
    return position >= 0 && position < int(std::size(kModuleSpeeds)) ? kModuleSpeeds[position] : 0;
}

LineFraming::Parity parityAt(int position)
{
    return position == 1 ? LineFraming::Parity::Odd : position == 2 ? LineFraming::Parity::Even : LineFraming::Parity::None;
}
