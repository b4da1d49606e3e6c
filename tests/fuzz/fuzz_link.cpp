// The link against whatever a line carries. The input is a script: requests
// (reads and writes to stations 0 to 3), and the line's bytes in chunks, each
// after a delay on the fake clock:
// - every exchange ends within a bound of its deadline and late windows,
//   however many bytes keep coming;
// - a reply's frame is never longer than an RTU frame;
// - an answer taken passes its check bytes, comes from the station asked
//   (for a request to 0 any, and 0 only for a write's answer, which repeats
//   it) with the request's function, and a write's names its register and
//   value.

#include "fake_sio.h"
#include "fuzz_support.h"
#include "modbus_link.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    checkOracle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    FakeClock clock;
    FakeSio sio;
    sio.present = {1};
    sio.clock = &clock;
    ModbusLink link(sio, clock.source());
    link.setRetries(in.byte() % 3);
    if (link.open(1, in.byte() & 1 ? 115200 : 9600) != SioOk)
        return 0;
    while (!in.atEnd()) {
        const uint8_t step = in.byte();
        if (step >= 32) {
            // Bytes on the line: some at once, some later.
            sio.reads << in.bytes(size_t(step - 31) * 8);
            sio.readDelays << quint32(in.byte()) * 8;
            continue;
        }
        const quint8 station = step % 4;
        const bool read = step & 4;
        const quint16 reg = in.word();
        const quint16 value = in.word();
        const ByteBuffer request = read ? ModbusLink::readRequest(station, reg, quint16(value % 3 + 1))
                                        : ModbusLink::writeRequest(station, reg, value);
        const quint32 start = clock.now;
        const Reply reply = link.transact(request);
        const qint64 bound = qint64(link.retries() + 2)
            * (link.timeoutMs(request) + 2 * link.lateWindowMs(request) + ModbusLink::kQuietLimitMs);
        const qint64 took = qint32(clock.now - start);
        FUZZ_CHECK(took <= bound, QStringLiteral("%1 ms against %2").arg(took).arg(bound));
        FUZZ_CHECK(reply.frame.size() <= 256, QString::number(reply.frame.size()));
        if (!reply.ok())
            continue;
        const QString detail = oracleHex(request) + QStringLiteral(" / ") + oracleHex(reply.frame);
        FUZZ_CHECK(oracleCrcOk(reply.frame), detail);
        // A write's answer repeats it: to station 0 it may come under 0.
        FUZZ_CHECK(station == 0 ? reply.frame.at(0) != 0 || (!read && reply.frame == request)
                                : quint8(reply.frame.at(0)) == station,
                   detail);
        FUZZ_CHECK(reply.frame.at(1) == request.at(1), detail);
        FUZZ_CHECK(read ? quint8(reply.frame.at(2)) == 2 * (value % 3 + 1) : reply.frame.mid(2, 4) == request.mid(2, 4),
                   detail);
    }
    return 0;
}
