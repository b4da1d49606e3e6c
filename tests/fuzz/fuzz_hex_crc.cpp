// Hex text and check bytes. The input is one frame of any bytes:
// - bytes to text to bytes is the identity for every non-empty frame, and the
//   text has the fixed shape (two upper-case digits a byte, single blanks);
// - the check bytes are CRC-16/MODBUS, a frame completed with them passes the
//   check, and one flipped bit anywhere fails it;
// - the input read as text, and any request/reply split of it, never crash.

#include "codec.h"
#include "fuzz_support.h"

namespace {

QString describe(const QByteArray &frame)
{
    return QStringLiteral("frame: %1").arg(oracleHex(frame));
}

void textRoundTrip(const QByteArray &frame)
{
    const QString text = GetHEXString(frame);
    if (frame.isEmpty()) {
        FUZZ_CHECK(text.isEmpty(), describe(frame));
        return;
    }
    FUZZ_CHECK(text == oracleHex(frame), describe(frame) + QStringLiteral("\ntext:  ") + text);
    FUZZ_CHECK(GetByteArrForHexString(text, QStringLiteral(" ")) == frame, describe(frame));
    // Blanks around the text are not bytes.
    const QString padded = QStringLiteral("  ") + text + QStringLiteral(" ");
    FUZZ_CHECK(GetByteArrForHexString(padded, QStringLiteral(" ")) == frame, describe(frame));
    // Either letter case reads the same.
    FUZZ_CHECK(GetByteArrForHexString(text.toLower(), QStringLiteral(" ")) == frame, describe(frame));
}

void checkBytes(const QByteArray &frame, uint32_t flipAt)
{
    const uint16_t expected = oracleCrc(frame);
    uint8_t crcL = 0;
    uint8_t crcH = 0;
    GetCRC(frame, int16_t(frame.size()), crcL, crcH);
    FUZZ_CHECK(crcL == (expected & 0xFF) && crcH == (expected >> 8),
               describe(frame) + QStringLiteral("\nCRC %1, expected %2").arg(crcH << 8 | crcL, 4, 16).arg(expected, 4, 16));

    QByteArray completed = frame;
    AppendCRC(completed);
    FUZZ_CHECK(completed == oracleFrame(frame), describe(frame));
    if (frame.isEmpty())
        return;  // two check bytes alone are no frame
    const auto length = int16_t(completed.size());
    FUZZ_CHECK(CheckCRC(completed, length), describe(completed));

    // CRC-16 finds every single-bit error.
    QByteArray damaged = completed;
    const uint32_t bit = flipAt % uint32_t(8 * damaged.size());
    damaged[int(bit / 8)] = char(damaged.at(int(bit / 8)) ^ (1 << (bit % 8)));
    FUZZ_CHECK(!CheckCRC(damaged, length), describe(damaged) + QStringLiteral("\nflipped bit %1").arg(bit));

    // The check over a count reads that many bytes and no more.
    for (const int n : {0, 1, 2, 3, int(flipAt % uint32_t(length)), length - 1, int(length)})
        FUZZ_CHECK(CheckCRC(completed, int16_t(n)) == oracleCrcOk(completed.left(n)),
                   describe(completed) + QStringLiteral("\nover %1 bytes").arg(n));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    checkOracle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    const QByteArray frame = in.rest();
    uint32_t flipAt = 0;
    for (const char c : frame)
        flipAt = flipAt * 31 + uint8_t(c);

    textRoundTrip(frame);
    checkBytes(frame, flipAt);

    // Text the program never builds: any outcome but a crash will do.
    (void)GetByteArrForHexString(QString::fromLatin1(frame), QStringLiteral(" "));
    (void)GetByteArrForHexString(QString::fromUtf8(frame), QStringLiteral(" "));
    const int split = frame.isEmpty() ? 0 : int(flipAt % uint32_t(frame.size()));
    (void)CheckReply(frame.left(split), frame.mid(split));
    return 0;
}
