/*
 * Turns Modbus RTU frames and the text around them into values and back, and judges whether a
 * reply answers its request. The functions keep no state between calls. A request gets its check
 * bytes appended, DropEcho can strip a copy of it from what came in, ReplyLength tells how long
 * the answer must be, and CheckReply rests on that length and on the CRC. Exception codes are
 * looked up in one table, which serves both languages.
 */
#include "codec.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <cmath>

ByteBuffer GetByteArrForHexString(const QString &inHexString, const QString &Delimiter)
{
    ByteBuffer out;
    const QStringList pieces = inHexString.trimmed().split(Delimiter);
    out.reserve(pieces.size());
    for (const QString &piece : pieces) {
        // Pieces that are not hex read as 0; the program only builds well-formed text.
        bool ok = false;
        // Only the low byte of a larger value is kept: "1FF" gives 0xFF.
        const uint value = piece.toUInt(&ok, 16);
        out.append(char(ok ? (value & 0xFF) : 0));
    }
    return out;
}

QString GetHEXString(const ByteBuffer &bData)
{
    if (bData.isEmpty())
        return QString();
    QString text;
    text.reserve(bData.size() * 3);
    for (int i = 0; i < bData.size(); ++i) {
        if (i > 0)
            text += QLatin1Char(' ');
        text += QStringLiteral("%1").arg(uint8_t(bData.at(i)), 2, 16, QLatin1Char('0')).toUpper();
    }
    return text;
}

// Modbus CRC-16, least significant bit first, hence the right shifts and the reflected polynomial
// 0xA001. Nums is clamped to the data's size, and with no bytes the result is FF FF. For 01 03 00
// 00 00 01 crcL is 84 and crcH is 0A, and they go on the line in that order.
void GetCRC(const ByteBuffer &Data, int16_t Nums, uint8_t &crcL, uint8_t &crcH)
{
    uint16_t crc = 0xFFFF;
    const int count = qMin<int>(qMax<int>(Nums, 0), Data.size());
    for (int i = 0; i < count; ++i) {
        crc ^= uint8_t(Data.at(i));
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    crcL = uint8_t(crc & 0xFF);
    crcH = uint8_t(crc >> 8);
}

bool CheckCRC(const ByteBuffer &Data, int16_t Nums)
{
    // The least that can be checked is one byte and its two check bytes. A count beyond the data
    // is refused here because the at() calls below would read past its end.
    if (Nums < 3 || Nums > Data.size())
        return false;
    uint8_t crcL = 0;
    uint8_t crcH = 0;
    GetCRC(Data, int16_t(Nums - 2), crcL, crcH);
    return uint8_t(Data.at(Nums - 2)) == crcL && uint8_t(Data.at(Nums - 1)) == crcH;
}

void AppendCRC(ByteBuffer &Data)
{
    uint8_t crcL = 0;
    uint8_t crcH = 0;
    GetCRC(Data, int16_t(Data.size()), crcL, crcH);
    Data.append(char(crcL));
    Data.append(char(crcH));
}

QVector<qint32> initArr_Long(const QString &sArr)
{
    QVector<qint32> values;
    const QStringList pieces = sArr.split(QLatin1Char(','));
    values.reserve(pieces.size());
    // A piece that is no number becomes 0 and keeps its place, so later values do not shift:
    // "1,x,3" gives 1, 0, 3.
    for (const QString &piece : pieces)
        values.append(piece.toInt());
    return values;
}

std::optional<double> decimalNumber(const QString &text)
{
    bool ok = false;
    const double x = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(x))
        return std::nullopt;
    return x;
}

// Expands text such as "3, 5-7, 6" to 3, 5, 6, 7: order of first mention, duplicates dropped. One
// bad piece, an empty one included, empties the whole result, so a caller never gets half a list.
QVector<int> parseNumberRanges(const QString &text, int min, int max)
{
    // Nine digits at most keep toInt within an int.
    static const QRegularExpression piece(QStringLiteral("^\\s*(\\d{1,9})\\s*(?:-\\s*(\\d{1,9})\\s*)?$"));
    QVector<int> numbers;
    QSet<int> seen;
    for (const QString &part : text.split(QLatin1Char(','))) {
        const auto m = piece.match(part);
        if (!m.hasMatch())
            return {};
        const int first = m.captured(1).toInt();
        const int last = m.captured(2).isEmpty() ? first : m.captured(2).toInt();
        if (first < min || last > max || last < first)
            return {};
        for (int n = first; n <= last; ++n) {
            if (!seen.contains(n)) {
                seen.insert(n);
                numbers.append(n);
            }
        }
    }
    return numbers;
}

std::optional<int16_t> TemperatureTenths(uint8_t high, uint8_t low)
{
    // The register is signed, high byte first: FF 9C is -100, that is -10.0 degrees.
    const int16_t tenths = int16_t(uint16_t(high << 8 | low));
    if (tenths == kSensorFault)
        return std::nullopt;
    return tenths;
}

namespace {

constexpr uint8_t kFunctionRead = 0x03;
constexpr uint8_t kFunctionWriteOne = 0x06;
constexpr uint8_t kFunctionWriteMany = 0x10;
// Station, function and byte count before a read's registers, check bytes after.
constexpr int kReadReplyOverhead = 5;

struct ExceptionName {
    uint8_t code;
    const char *english;
    const char *chinese;
};

const ExceptionName kExceptionNames[] = {
    {0x01, "illegal function", QT_TRANSLATE_NOOP("Modbus", "非法功能")},
    {0x02, "illegal data address", QT_TRANSLATE_NOOP("Modbus", "非法数据地址")},
    {0x03, "illegal data value", QT_TRANSLATE_NOOP("Modbus", "非法数据值")},
    {0x04, "server device failure", QT_TRANSLATE_NOOP("Modbus", "从站设备故障")},
    {0x05, "acknowledge", QT_TRANSLATE_NOOP("Modbus", "已确认")},
    {0x06, "server device busy", QT_TRANSLATE_NOOP("Modbus", "从站设备忙")},
    {0x08, "memory parity error", QT_TRANSLATE_NOOP("Modbus", "存储奇偶校验错误")},
    {0x0A, "gateway path unavailable", QT_TRANSLATE_NOOP("Modbus", "网关路径不可用")},
    {0x0B, "gateway target device failed to respond", QT_TRANSLATE_NOOP("Modbus", "网关目标设备无响应")},
};

const ExceptionName *exceptionName(uint8_t code)
{
    for (const ExceptionName &e : kExceptionNames) {
        if (e.code == code)
            return &e;
    }
    return nullptr;
}

} // namespace

// Strictly longer is required because a single-register write is answered with the same bytes as
// the request. Received bytes that merely equal the request may be that answer, so they stay.
bool DropEcho(const ByteBuffer &request, ByteBuffer &received)
{
    if (request.isEmpty() || received.size() <= request.size() || !received.startsWith(request))
        return false;
    received.remove(0, request.size());
    return true;
}

// -1 means the length cannot be told from this request and function byte.
int ReplyLength(const ByteBuffer &request, uint8_t answered)
{
    if (request.size() < 2)
        return -1;
    const uint8_t function = uint8_t(request.at(1));
    if (answered == (function | 0x80))
        return kExceptionReplyLength;
    if (answered != function)
        return -1;
    switch (function) {
    case kFunctionRead:
        if (request.size() < 6)
            return -1;
        // Two bytes per register: a read of 2 registers is answered with 5 + 4 = 9 bytes.
        return kReadReplyOverhead + 2 * (uint8_t(request.at(4)) << 8 | uint8_t(request.at(5)));
    case kFunctionWriteOne:
    case kFunctionWriteMany:
        return kWriteReplyLength;
    default:
        return -1;
    }
}

// The CRC comes first, since no other byte means anything until it holds. The station byte is not
// compared, so Fits does not say which module answered.
ReplyCheck CheckReply(const ByteBuffer &request, const ByteBuffer &reply)
{
    // The size is narrowed to int16_t for CheckCRC, hence the upper limit.
    if (reply.size() < 4 || reply.size() > INT16_MAX || !CheckCRC(reply, int16_t(reply.size())))
        return ReplyCheck::BadCrc;
    if (request.size() < 2)
        return ReplyCheck::WrongFunction;
    const uint8_t function = uint8_t(request.at(1));
    const uint8_t answered = uint8_t(reply.at(1));
    const bool exception = answered == (function | 0x80);
    if (!exception && answered != function)
        return ReplyCheck::WrongFunction;
    const int length = ReplyLength(request, answered);
    if (length < 0)
        // A function we never send: its check bytes are all there is to check.
        return function == kFunctionRead ? ReplyCheck::WrongLength : ReplyCheck::Fits;
    if (reply.size() != length)
        return ReplyCheck::WrongLength;
    if (exception)
        return ReplyCheck::Exception;
    // A read's byte count must say the same as its length.
    if (function == kFunctionRead && uint8_t(reply.at(2)) != length - kReadReplyOverhead)
        return ReplyCheck::WrongLength;
    return ReplyCheck::Fits;
}

QString ExceptionTextEnglish(uint8_t code)
{
    const ExceptionName *e = exceptionName(code);
    return e ? QString::fromLatin1(e->english) : QString();
}

QString ExceptionTextChinese(uint8_t code)
{
    const ExceptionName *e = exceptionName(code);
    // The table's literals are only marked for translation; the lookup happens here, under the
    // same "Modbus" context. Without a matching translation the Chinese source text itself is
    // returned.
    return e ? QCoreApplication::translate("Modbus", e->chinese) : QString();
}
