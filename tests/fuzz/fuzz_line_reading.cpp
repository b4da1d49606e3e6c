// The doctor's reading of a window. The input is a request (read or write,
// stations 0 to 3), then the bytes the line carried:
// - a reply found is a stretch of the window with sound check bytes, from
//   the station asked (any but 0 for a request to 0), with the request's
//   function or its exception, and a write's names its register and value;
// - a copy of a read request is never its reply;
// - every byte is counted once: stray bytes and the longest run of them
//   never exceed the window, and each other master's station is named once.

#include "fuzz_support.h"
#include "line_reading.h"
#include "modbus_link.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    checkOracle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t kind = in.byte();
    const quint8 station = kind % 4;
    const bool read = kind & 4;
    const quint16 reg = in.word();
    const quint16 value = in.word();
    ByteBuffer request;
    if (!(kind & 8))
        request = read ? ModbusLink::readRequest(station, reg, quint16(value % 4 + 1))
                       : ModbusLink::writeRequest(station, reg, value);
    const ByteBuffer bytes = in.rest();
    const WindowReading reading = readWindow(request, bytes);

    const QString detail = oracleHex(request) + QStringLiteral(" / ") + oracleHex(bytes.left(300));
    FUZZ_CHECK(reading.strayBytes <= bytes.size() && reading.longestStrayRun.size() <= reading.strayBytes, detail);
    for (int i = 0; i < reading.polled.size(); ++i)
        FUZZ_CHECK(reading.polled.indexOf(reading.polled.at(i)) == i, detail);
    if (!reading.reply)
        return 0;
    const ByteBuffer &reply = *reading.reply;
    FUZZ_CHECK(!request.isEmpty() && bytes.contains(reply) && oracleCrcOk(reply), detail);
    FUZZ_CHECK(station == 0 ? reply.at(0) != 0 : quint8(reply.at(0)) == station, detail);
    FUZZ_CHECK((quint8(reply.at(1)) & 0x7F) == quint8(request.at(1)), detail);
    FUZZ_CHECK(!(read && reply == request), detail);
    if (!read && !(quint8(reply.at(1)) & 0x80))
        FUZZ_CHECK(reply.mid(2, 4) == request.mid(2, 4), detail);
    return 0;
}
