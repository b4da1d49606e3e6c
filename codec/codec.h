#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>
#include <cstdint>
#include <optional>

// One frame of bytes; its length is its upper bound plus one.
using ByteBuffer = QByteArray;

// Hex text: bytes as two upper-case digits, separated by one blank.
ByteBuffer GetByteArrForHexString(const QString &inHexString, const QString &Delimiter = QStringLiteral(" "));
QString GetHEXString(const ByteBuffer &bData);

// CRC-16/MODBUS over the first Nums bytes (fewer if the buffer is shorter).
void GetCRC(const ByteBuffer &Data, int16_t Nums, uint8_t &crcL, uint8_t &crcH);
bool CheckCRC(const ByteBuffer &Data, int16_t Nums);
void AppendCRC(ByteBuffer &Data);

QVector<qint32> initArr_Long(const QString &sArr);

// A number as the write checks read it: blanks trimmed, C locale, finite.
std::optional<double> decimalNumber(const QString &text);

// "1,2,5-7" gives 1, 2, 5, 6, 7: whole numbers and ranges, in the order given,
// repeats dropped. Empty when a piece is not a number or range within min..max.
QVector<int> parseNumberRanges(const QString &text, int min, int max);

// A temperature register holding this reports a broken sensor.
constexpr int16_t kSensorFault = -2048;
// A temperature register's word (high byte first) in tenths of a degree;
// empty for a broken sensor.
std::optional<int16_t> TemperatureTenths(uint8_t high, uint8_t low);

// What a frame received after a request is. Only a reply that Fits may be
// decoded: right check bytes, the request's function code and, for a read,
// a byte count of twice the registers asked for with a frame that long.
// The station is not compared: a request to address 0 is answered by the
// module's own address.
enum class ReplyCheck {
    Fits,
    BadCrc,         // shorter than a frame, or wrong check bytes
    Exception,      // the request's function with the high bit set, and a code
    WrongFunction,  // another function code
    WrongLength,    // byte count or frame length do not match the request
    OtherRequest,   // a whole answer, but another station's or to another write (judged by the answer rule)
};
// request is the frame as sent, with its check bytes.
ReplyCheck CheckReply(const ByteBuffer &request, const ByteBuffer &reply);

// Station, function and exception code, with check bytes.
constexpr int kExceptionReplyLength = 5;
// A write is answered with station, function, register and value or count.
constexpr int kWriteReplyLength = 8;
// The length of the reply that request calls for when it is answered with
// function code `answered`: an exception's, a write's, or for a read of n
// registers 5 + 2n; -1 for another function or a read request cut short.
int ReplyLength(const ByteBuffer &request, uint8_t answered);

// An adapter with local echo hands back the request before the answer: a
// copy of the request at the head of received, with more bytes after it, is
// removed. A write's answer is itself a copy of its request, so an only frame
// stays. Returns whether a copy was removed.
bool DropEcho(const ByteBuffer &request, ByteBuffer &received);

// The exception code of a reply that CheckReply calls an Exception.
inline uint8_t ExceptionCode(const ByteBuffer &reply) { return reply.size() > 2 ? uint8_t(reply.at(2)) : 0; }

// Modbus exception codes in words: "illegal data address", "非法数据地址".
// Unknown codes give an empty text.
QString ExceptionTextEnglish(uint8_t code);
// The window's words: Chinese, or their translation when one is installed.
QString ExceptionTextChinese(uint8_t code);

// The module's debug-mode register takes these keys (high byte first on the line).
constexpr uint16_t kDebugRegister = 0x010A;
constexpr uint16_t kDebugEnterKey = 0x5AA5;
constexpr uint16_t kDebugLeaveKey = 0xA55A;
