/*
 * Judges received bytes against a request in two stages: how long an answer would be, told from
 * its first two or three bytes, then whether the whole frame fits. AnswerAt joins them:
 * AnswerLength gives the length, and the bytes cut to it go through AnswerProblem to JudgeAnswer,
 * which adds station and register checks to CheckReply. FrameLengthsAt and WholeFrameAt need no
 * request and try the lengths a function code allows until the check bytes match. No state is kept
 * between calls, so a caller can ask again as its buffer grows.
 */
#include "answer_rule.h"

namespace {

constexpr quint8 kRead = 0x03;
constexpr quint8 kWriteOne = 0x06;
constexpr quint8 kWriteMany = 0x10;
// The longest frame RTU allows.
constexpr int kLongestFrame = 256;

// The length of an answer with function code `answered`. The module knows
// reads and writes only: any other function is answered as a write.
int lengthFor(const ByteBuffer &request, quint8 answered)
{
    const int length = ReplyLength(request, answered);
    return length >= 0 ? length : kWriteReplyLength;
}

bool fromStationAsked(const ByteBuffer &request, quint8 from)
{
    // Reads the first byte unchecked, so callers make sure beforehand that the request is not
    // empty.
    const quint8 station = quint8(request.at(0));
    return station == 0 || from == station;
}

} // namespace

int AnswerLength(const ByteBuffer &request, const ByteBuffer &bytes, int at)
{
    if (request.size() < 2 || at < 0)
        return -1;
    // An `at` on or past the end gives 0, not -1: an empty buffer may still become an answer.
    const int have = int(bytes.size()) - at;
    if (have <= 0)
        return 0;
    if (!fromStationAsked(request, quint8(bytes.at(at))))
        return -1;
    if (have < 2)
        return 0;
    const quint8 function = quint8(request.at(1));
    const quint8 answered = quint8(bytes.at(at + 1));
    // A request with 0x03 accepts 0x03 or 0x83 here; 0x06 in its place rules the answer out at the
    // second byte.
    if (answered != function && answered != (function | 0x80))
        return -1;
    const int length = lengthFor(request, answered);
    if (answered != kRead)
        return length;
    // A read's length is trusted once its byte count agrees.
    if (have < 3)
        return 0;
    // For a read of 2 registers the length is 9, so the count byte must be 4; a count of 6 gives
    // -1 without waiting for more bytes.
    return quint8(bytes.at(at + 2)) == length - 5 ? length : -1;
}

ReplyCheck JudgeAnswer(const ByteBuffer &request, const ByteBuffer &frame)
{
    const ReplyCheck check = CheckReply(request, frame);
    if (check != ReplyCheck::Fits && check != ReplyCheck::Exception)
        return check;
    // An exception is held to the station check too, but not to the register check below, since it
    // carries a code where the register would be.
    if (request.size() < 2 || !fromStationAsked(request, quint8(frame.at(0))))
        return ReplyCheck::OtherRequest;
    // A write is answered with its register and value (or count) again.
    if (check == ReplyCheck::Fits && quint8(request.at(1)) != kRead && frame.mid(2, 4) != request.mid(2, 4))
        return ReplyCheck::OtherRequest;
    return check;
}

int OtherStation(const ByteBuffer &request, const ByteBuffer &frame)
{
    // The frame must fill the buffer exactly: bytes left over behind it give -1.
    if (request.isEmpty() || frame.isEmpty() || WholeFrameAt(frame, 0) != frame.size())
        return -1;
    const quint8 from = quint8(frame.at(0));
    return fromStationAsked(request, from) ? -1 : from;
}

QString AnswerProblem(const ByteBuffer &request, const ByteBuffer &frame)
{
    switch (JudgeAnswer(request, frame)) {
    case ReplyCheck::BadCrc:
        return frame.size() < 5 ? QStringLiteral("an incomplete reply of %1 bytes").arg(frame.size())
                                : QStringLiteral("a reply with wrong check bytes");
    case ReplyCheck::WrongFunction:
        return QStringLiteral("a reply with function code %1 to a request with %2")
            .arg(GetHEXString(frame.mid(1, 1)), GetHEXString(request.mid(1, 1)));
    case ReplyCheck::WrongLength:
        return QStringLiteral("a reply of a length that does not fit the request");
    case ReplyCheck::OtherRequest:
        if (request.size() >= 2 && !fromStationAsked(request, quint8(frame.at(0))))
            return QStringLiteral("a reply from station %1 to a request to station %2")
                .arg(quint8(frame.at(0)))
                .arg(quint8(request.at(0)));
        return QStringLiteral("a reply that names another register or value");
    case ReplyCheck::Fits:
    case ReplyCheck::Exception:
        break;
    }
    return QString();
}

int AnswerAt(const ByteBuffer &request, const ByteBuffer &bytes, int at)
{
    const int length = AnswerLength(request, bytes, at);
    // "None" and "cannot tell yet" both become 0 here, as does an answer whose end has not
    // arrived; MayBecomeAnswer tells these apart.
    if (length <= 0 || at + length > bytes.size())
        return 0;
    return AnswerProblem(request, bytes.mid(at, length)).isEmpty() ? length : 0;
}

bool MayBecomeAnswer(const ByteBuffer &request, const ByteBuffer &bytes, int at)
{
    const int length = AnswerLength(request, bytes, at);
    // Turns false once the full length is in, even with wrong check bytes: with 8 bytes expected,
    // 7 may still grow but 8 may not.
    return length == 0 || (length > 0 && bytes.size() - at < length);
}

int LongestAnswer(const ByteBuffer &request)
{
    if (request.size() < 2)
        return kLongestFrame;
    return qMax(kExceptionReplyLength, lengthFor(request, quint8(request.at(1))));
}

bool AnswersConfusable(const ByteBuffer &a, const ByteBuffer &b)
{
    // Too short to compare counts as confusable, so a caller that waits out confusable answers
    // waits rather than risks a mix-up.
    if (a.size() < 2 || b.size() < 2)
        return true;
    const quint8 stationA = quint8(a.at(0));
    const quint8 stationB = quint8(b.at(0));
    const bool sameModule = stationA == 0 || stationB == 0 || stationA == stationB;
    return sameModule && a.at(1) == b.at(1);
}

QVector<int> FrameLengthsAt(const ByteBuffer &bytes, int at)
{
    if (at < 0 || at + 2 > bytes.size())
        return {};
    const quint8 function = quint8(bytes.at(at + 1));
    QVector<int> lengths;
    // With the high bit set no case below matches, so this stays the sole length.
    if (function & 0x80)
        lengths << kExceptionReplyLength;
    switch (function) {
    case kRead:
        lengths << 8;  // a request
        if (at + 3 <= bytes.size())
            lengths << 5 + quint8(bytes.at(at + 2));  // an answer
        break;
    case kWriteOne:
        lengths << 8;
        break;
    case kWriteMany:
        lengths << 8;  // an answer
        // Seven bytes up to and including the byte count, the data, then two check bytes: 2
        // registers give a count of 4 and a length of 13.
        if (at + 7 <= bytes.size())
            lengths << 9 + quint8(bytes.at(at + 6));  // a request
        break;
    default:
        break;
    }
    return lengths;
}

int WholeFrameAt(const ByteBuffer &bytes, int at)
{
    // The first length whose check bytes match wins, so for a read the request shape is tried
    // before the answer.
    for (int length : FrameLengthsAt(bytes, at)) {
        if (length >= 4 && at + length <= bytes.size() && CheckCRC(bytes.mid(at, length), int16_t(length)))
            return length;
    }
    return 0;
}

bool IsRequestShaped(const ByteBuffer &frame)
{
    // Eight bytes is the shortest request, and having them keeps the reads at index 2 and 6 below
    // in range.
    if (frame.size() < 8 || !CheckCRC(frame, int16_t(frame.size())))
        return false;
    switch (quint8(frame.at(1))) {
    case kRead:
        // An answer of 3 bytes' count has the length of a request; registers come in pairs of bytes.
        return frame.size() == 8 && quint8(frame.at(2)) != 3;
    // A single write and its answer have the same shape, so the answer passes here as well.
    case kWriteOne:
        return frame.size() == 8;
    // An answer to this function has 8 bytes, while the sum here is at least 9, so it is not taken
    // for a request.
    case kWriteMany:
        return frame.size() == 9 + quint8(frame.at(6));
    default:
        return false;
    }
}
