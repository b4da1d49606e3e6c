// The bus poller over a line of virtual modules on the fake clock. The input
// picks the modules (1 to 4 of addresses 1-8), how the line misbehaves (late
// answers up to 1.2 s, answers twice, noise glued in front, an echo, unasked
// noise) and how each module does (silent, late), and how long to poll:
// - every value a reading carries is its own module's (each module's
//   temperatures tell its address);
// - every round ends, and a reading is told once per module asked.

#include "bus_poller.h"
#include "fake_line.h"
#include "fuzz_support.h"

namespace {

qint16 ch1Of(int address) { return qint16(200 + 10 * address); }
qint16 ch2Of(int address) { return qint16(300 + 10 * address); }
qint16 moduleOf(int address) { return qint16(100 + address); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    checkOracle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    QVector<quint8> addresses;
    const uint8_t chosen = in.byte();
    for (quint8 a = 1; a <= 8; ++a) {
        if (chosen & (1 << (a - 1)) && addresses.size() < 4)
            addresses << a;
    }
    if (addresses.isEmpty())
        addresses << 1;
    FakeLine line(addresses);
    for (Kv37Module &module : line.modules) {
        module.setDrift(false);
        module.setRegister(0x0028, quint16(ch1Of(module.address())));
        module.setRegister(0x0029, quint16(ch2Of(module.address())));
        module.setRegister(0x0005, quint16(moduleOf(module.address())));
    }
    const uint8_t manner = in.byte();
    line.lateMs = manner & 1 ? int(in.word() % 1200) : 0;
    line.twice = manner & 2;
    if (manner & 4)
        line.noiseBefore = in.bytes(in.byte() % 8);
    line.echo = manner & 8;
    line.noiseEveryMs = manner & 16 ? 200 + in.byte() * 4 : 0;
    for (quint8 a : addresses) {
        const uint8_t fault = in.byte();
        FakeLine::ModuleFault f;
        f.silent = (fault & 7) == 0;
        f.lateMs = fault & 8 ? int(fault) * 4 : 0;
        line.moduleFaults.insert(a, f);
    }
    const quint32 runMs = 2000 + quint32(in.word() % 20000);

    ModbusLink link(line, line.tick());
    BusPoller poller(link, line.tick(), [&line] { return QDateTime::fromMSecsSinceEpoch(line.clock.now); });
    if (link.open(1, 9600) != SioOk)
        return 0;
    QVector<int> list;
    for (quint8 a : addresses)
        list << a;
    poller.setAddresses(list);
    poller.setObserver([&](const BusReading &r) {
        const QString detail = QStringLiteral("address %1 at %2 ms").arg(r.address).arg(line.clock.now);
        FUZZ_CHECK(list.contains(r.address), detail);
        FUZZ_CHECK(!r.row.ch1 || qRound(*r.row.ch1 * 10) == ch1Of(r.address), detail);
        FUZZ_CHECK(!r.row.ch2 || qRound(*r.row.ch2 * 10) == ch2Of(r.address), detail);
        FUZZ_CHECK(!r.row.module || qRound(*r.row.module * 10) == moduleOf(r.address), detail);
    });
    const quint32 end = line.clock.now + runMs;
    while (qint32(end - line.clock.now) > 0) {
        const int read = poller.round();
        FUZZ_CHECK(read <= list.size(), QString::number(read));
        if (read == 0)
            line.clock.now += quint32(qMax(1, poller.msUntilDue()));
    }
    return 0;
}
