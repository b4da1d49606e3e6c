#pragma once

// Shared by the fuzz targets: reading an input, failing a property, and the
// oracles' own CRC and hex text. These are written apart from the codec on
// purpose, so that a fault there cannot hide itself.

#include <QByteArray>
#include <QString>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Reads an input front to back; past its end every read gives zeros.
class FuzzInput
{
public:
    FuzzInput(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}

    bool atEnd() const { return m_pos >= m_size; }
    size_t remaining() const { return m_size - m_pos; }
    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint16_t word()
    {
        const uint16_t high = byte();
        return uint16_t(high << 8 | byte());
    }
    uint32_t dword()
    {
        const uint32_t high = word();
        return high << 16 | word();
    }
    QByteArray bytes(size_t n)
    {
        n = n < remaining() ? n : remaining();
        const QByteArray out(reinterpret_cast<const char *>(m_data + m_pos), int(n));
        m_pos += n;
        return out;
    }
    QByteArray rest() { return bytes(remaining()); }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// A broken property: say which and why, then abort so that libFuzzer keeps the input.
[[noreturn]] inline void fuzzFail(const char *property, const QString &detail)
{
    std::fprintf(stderr, "\nproperty broken: %s\n%s\n", property, detail.toUtf8().constData());
    std::fflush(stderr);
    std::abort();
}

// `detail` is only built when the property fails.
#define FUZZ_CHECK(condition, detail)                                                                                \
    do {                                                                                                             \
        if (!(condition))                                                                                            \
            fuzzFail(#condition, (detail));                                                                          \
    } while (0)

// CRC-16/MODBUS the table-driven way, a byte at a time.
inline uint16_t oracleCrc(const QByteArray &bytes)
{
    static const std::array<uint16_t, 256> table = [] {
        std::array<uint16_t, 256> t {};
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t c = uint16_t(i);
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? uint16_t((c >> 1) ^ 0xA001) : uint16_t(c >> 1);
            t[i] = c;
        }
        return t;
    }();
    uint16_t crc = 0xFFFF;
    for (const char ch : bytes)
        crc = uint16_t((crc >> 8) ^ table[(crc ^ uint8_t(ch)) & 0xFF]);
    return crc;
}

inline QByteArray oracleFrame(QByteArray body)
{
    const uint16_t crc = oracleCrc(body);
    body.append(char(crc & 0xFF));
    body.append(char(crc >> 8));
    return body;
}

// At least three bytes, the last two the CRC of the others, low byte first.
inline bool oracleCrcOk(const QByteArray &frame)
{
    const int n = int(frame.size());
    if (n < 3)
        return false;
    const uint16_t crc = oracleCrc(frame.left(n - 2));
    return uint8_t(frame.at(n - 2)) == (crc & 0xFF) && uint8_t(frame.at(n - 1)) == (crc >> 8);
}

inline QString oracleHex(const QByteArray &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    QString out;
    for (int i = 0; i < bytes.size(); ++i) {
        const uint8_t b = uint8_t(bytes.at(i));
        if (i > 0)
            out += QLatin1Char(' ');
        out += QLatin1Char(digits[b >> 4]);
        out += QLatin1Char(digits[b & 0xF]);
    }
    return out;
}

// The oracle's own CRC against the standard check value, once per run.
inline void checkOracle()
{
    FUZZ_CHECK(oracleCrc("123456789") == 0x4B37, QStringLiteral("the oracle's CRC is wrong"));
}
