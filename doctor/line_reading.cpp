#include "line_reading.h"

#include <cmath>
#include <iterator>

namespace {

// Register 0003 holds a position in this list.
const qint32 kModuleSpeeds[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 43000, 56000, 57600, 115200};

// The length of a Modbus frame that starts at `at`, as its function code and
// byte count tell it, one per shape it may have; CRC not yet checked.
QVector<int> frameLengths(const ByteBuffer &bytes, int at)
{
    if (at + 2 > bytes.size())
        return {};
    const quint8 function = quint8(bytes.at(at + 1));
    QVector<int> lengths;
    if (function & 0x80)
        lengths << kExceptionReplyLength;
    switch (function) {
    case 0x03:
        lengths << 8;  // a request
        if (at + 3 <= bytes.size())
            lengths << 5 + quint8(bytes.at(at + 2));  // a reply
        break;
    case 0x06:
        lengths << 8;
        break;
    case 0x10:
        lengths << 8;  // a reply
        if (at + 7 <= bytes.size())
            lengths << 9 + quint8(bytes.at(at + 6));  // a request
        break;
    default:
        break;
    }
    return lengths;
}

// The length of a whole frame with right check bytes at `at`, or 0.
int wholeFrameAt(const ByteBuffer &bytes, int at)
{
    for (int length : frameLengths(bytes, at)) {
        if (length >= 4 && at + length <= bytes.size() && CheckCRC(bytes.mid(at, length), int16_t(length)))
            return length;
    }
    return 0;
}

// The length of a reply to `request` at `at`, or 0.
int replyAt(const ByteBuffer &request, const ByteBuffer &bytes, int at)
{
    if (request.size() < 2 || at + 2 > bytes.size())
        return 0;
    const quint8 station = quint8(request.at(0));
    const quint8 from = quint8(bytes.at(at));
    // A request to station 0 is answered under the module's own address, never 0.
    if (station != 0 ? from != station : from == 0)
        return 0;
    const int length = ReplyLength(request, quint8(bytes.at(at + 1)));
    if (length <= 0 || at + length > bytes.size())
        return 0;
    const ByteBuffer reply = bytes.mid(at, length);
    const ReplyCheck check = CheckReply(request, reply);
    if (check != ReplyCheck::Fits && check != ReplyCheck::Exception)
        return 0;
    // A write is answered with its register and value again.
    if (check == ReplyCheck::Fits && quint8(request.at(1)) != 0x03 && reply.mid(2, 4) != request.mid(2, 4))
        return 0;
    return length;
}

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
            if (const int length = replyAt(request, bytes, at)) {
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
        if (const int length = wholeFrameAt(bytes, at)) {
            endRun();
            const int station = quint8(bytes.at(at));
            if (!reading.polled.contains(station))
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
    const int length = ReplyLength(request, function);
    // Modules that answer at once drive the same start and stop bits: the
    // frame keeps its length, and bits both send as 1 keep the function code.
    const quint8 got = quint8(run.at(1));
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
