// The link against a module as the field has them, every register holding a
// value of its own. The input picks the module's manners (late within 1 s,
// twice, noise before, a stray station at 0, answers under 0, bad check
// bytes, some unanswered) and the requests; a reading or a written value
// taken is never another register's or another module's. (A gateway that
// glues each answer to the one before has its own fixtures: with a module
// that also sends twice, copies of copies come without end.)

#include "fake_module.h"
#include "fuzz_support.h"
#include "modbus_link.h"

#include <cstdio>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    checkOracle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    FakeClock clock;
    const bool fast = in.byte() & 1;
    FakeModule module(clock, 1, fast ? 115200 : 9600);
    module.setSeed(in.dword());
    FakeModule::Manner &manner = module.manner;
    const uint8_t manners = in.byte();
    manner.answerAfterMs = in.byte() * 4;
    manner.latePercent = manners & 1 ? in.byte() % 60 : 0;
    manner.lateMaxMs = 1000;
    manner.twicePercent = manners & 2 ? in.byte() % 60 : 0;
    manner.copyGapMaxMs = in.byte() * 2;
    manner.strayPercent = manners & 8 ? in.byte() % 40 : 0;
    manner.underZero = manners & 16;
    if (manners & 32)
        manner.noiseBefore = in.bytes(in.byte() % 5);  // shorter than any frame: noise, not an answer
    if (manners & 64)
        manner.badCrcFor = {quint16(in.byte() % 0x2A)};
    if (manners & 128)
        manner.answers = in.byte();
    for (quint16 reg = 0; reg < 0x2A; ++reg)
        module.registers.insert(reg, quint16(0x1100 + reg));
    ModbusLink link(module, clock.source());
    // FUZZ_TRACE=1 shows the exchanges of an input that broke a property.
    static const bool traced = qEnvironmentVariableIsSet("FUZZ_TRACE");
    if (traced)
        link.setTrace([&clock](const QString &line) { fprintf(stderr, "%u %s\n", clock.now, qPrintable(line)); });
    link.setRetries(in.byte() % 3);
    if (link.open(1, fast ? 115200 : 9600) != SioOk)
        return 0;
    QMap<quint16, quint16> written;
    for (int i = 0; i < 40 && !in.atEnd(); ++i) {
        const uint8_t step = in.byte();
        const quint8 station = step & 1 ? 0 : 1;
        const quint16 first = quint16(in.byte() % 0x29);
        Reply reply;
        if (step & 2) {
            const quint16 value = in.word();
            reply = link.writeRegister(station, first, value);
            if (reply.ok())
                FUZZ_CHECK(reply.frame.mid(2, 4) == ModbusLink::writeRequest(1, first, value).mid(2, 4),
                           oracleHex(reply.frame));
            // Written or not, the register's value is now unknown unless read back.
            written.insert(first, value);
            continue;
        }
        const quint16 count = step & 4 ? 2 : 1;
        reply = link.readRegisters(station, first, count);
        if (!reply.ok())
            continue;
        FUZZ_CHECK(oracleCrcOk(reply.frame), oracleHex(reply.frame));
        const bool stray = station == 0 && link.moduleStation() == manner.strayStation;
        for (int k = 0; k < count; ++k) {
            const quint16 reg = quint16(first + k);
            if (written.contains(reg))
                continue;
            const quint16 held = quint16(0x1100 + reg);
            const quint16 expected = stray ? FakeModule::strayValue(held) : held;
            FUZZ_CHECK(reply.word(k) == expected, QStringLiteral("register %1 read %2 where it holds %3")
                                                      .arg(reg, 4, 16, QLatin1Char('0'))
                                                      .arg(reply.word(k), 4, 16, QLatin1Char('0'))
                                                      .arg(expected, 4, 16, QLatin1Char('0')));
        }
    }
    return 0;
}
