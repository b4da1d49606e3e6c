#pragma once

#include "codec.h"

#include <QString>

// The words a reading's status is given in a record and on kv37ctl's
// output, whoever took the reading: one set, so that records compare.
namespace ReadingStatus {

inline QString ok() { return QStringLiteral("ok"); }
// Nothing came at all.
inline QString noReply() { return QStringLiteral("no reply"); }
// Too short for a frame, or wrong check bytes.
inline QString badCrc() { return QStringLiteral("bad crc"); }
// A whole frame that does not answer the request.
inline QString badReply() { return QStringLiteral("bad reply"); }
// "exception 02"
inline QString exception(uint8_t code)
{
    return QStringLiteral("exception ") + QStringLiteral("%1").arg(code, 2, 16, QLatin1Char('0')).toUpper();
}
// The module answered that a sensor is broken; that value is empty.
inline QString sensorFault() { return QStringLiteral("sensor fault"); }
// The reading's turn was taken: by a slow reply or by a command of the user's.
inline QString skipped() { return QStringLiteral("skipped"); }

// The status of a frame taken for a reply, by its check (Fits gives ok).
inline QString ofCheck(ReplyCheck check, const ByteBuffer &reply)
{
    switch (check) {
    case ReplyCheck::Fits:
        return ok();
    case ReplyCheck::BadCrc:
        return badCrc();
    case ReplyCheck::Exception:
        return exception(ExceptionCode(reply));
    case ReplyCheck::WrongFunction:
    case ReplyCheck::WrongLength:
    case ReplyCheck::OtherRequest:
        break;
    }
    return badReply();
}

// A frame found not to answer its request: its check bytes tell which word.
inline QString ofUnfitFrame(const ByteBuffer &reply)
{
    return reply.size() >= 4 && CheckCRC(reply, int16_t(reply.size())) ? badReply() : badCrc();
}

} // namespace ReadingStatus
