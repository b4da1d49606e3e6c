// The port object's framing over the scripted fake backend. The input is a
// script of poll ticks (reading given bytes, a generated run of up to 1024
// bytes, nothing, or a failure), clock steps (small, or any jump across the
// counter's wrap), takes or discards of the waiting bytes and reopens. After
// every step:
// - never more bytes wait than the receive buffer holds (20480);
// - the bytes taken are exactly the bytes read since the last take, in order,
//   up to the buffer's size; never a byte that was not received. The one
//   exception is fixed by the port object's contract: a take with nothing
//   waiting gives one byte, the first byte of the storage;
// - after a discard nothing waits and no frame is reported until new bytes
//   are read;
// - a frame is reported once, by the first tick that reads nothing more than
//   100 ms (modulo 2^32) after the last tick that read bytes;
// - a vanished device closes the port and is reported once.

#include "fake_sio.h"
#include "fuzz_support.h"

#include <vector>

namespace {

enum Step : uint8_t {
    ReadBytes,      // a tick reads the next n (0 to 255) bytes of the input
    ReadGenerated,  // a tick reads a run of up to 1024 bytes from a seed
    ReadNothing,
    ReadFailure,    // a tick whose read fails: the device vanished, or another error
    ClockStep,      // 0 to 255 ms
    ClockJump,      // any 32-bit step
    Take,           // GetData
    Discard,        // DiscardData, as before each request
    Reopen,
    StepCount
};

// What the port object's state must be, from the bytes the fake delivered.
struct Expected {
    QByteArray waiting;
    char storageFirst = 0;  // the byte a take with nothing waiting gives
    bool idle = true;
    quint32 lastRead = 0;
    int frames = 0;
    int lost = 0;
    bool open = true;
};

struct Harness {
    FakeSio sio;
    FakeClock clock;
    cComm comm{sio, clock.source()};
    Expected expected;
    int frames = 0;
    int lost = 0;
    // The steps so far, each with its number (bytes read, result, clock),
    // written out only when a property fails.
    std::vector<std::pair<Step, quint32>> trace;

    Harness()
    {
        sio.present = {1};
        QObject::connect(&comm, &cComm::OnComm, [this] { ++frames; });
        QObject::connect(&comm, &cComm::PortLost, [this] { ++lost; });
    }

    void note(Step step, quint32 value = 0) { trace.emplace_back(step, value); }

    QString context() const
    {
        QString steps;
        for (const auto &[step, value] : trace) {
            switch (step) {
            case ReadBytes: steps += QStringLiteral(" read%1").arg(value); break;
            case ReadGenerated: steps += QStringLiteral(" run%1").arg(value); break;
            case ReadNothing: steps += QStringLiteral(" idle"); break;
            case ReadFailure: steps += QStringLiteral(" fail%1").arg(qint32(value)); break;
            case ClockStep:
            case ClockJump: steps += QStringLiteral(" t=%1").arg(value); break;
            case Take: steps += QStringLiteral(" take"); break;
            case Discard: steps += QStringLiteral(" discard"); break;
            case Reopen: steps += QStringLiteral(" open"); break;
            case StepCount: break;
            }
        }
        return QStringLiteral("steps:%1").arg(steps);
    }

    void tick(const QByteArray &chunk)
    {
        sio.reads << chunk;
        comm.oTimer_Timer();
        if (!chunk.isEmpty()) {
            const int room = cComm::kRecvBufferSize - int(expected.waiting.size());
            const QByteArray kept = chunk.left(room);
            if (expected.waiting.isEmpty() && !kept.isEmpty())
                expected.storageFirst = kept.at(0);
            expected.waiting += kept;
            expected.idle = false;
            expected.lastRead = clock.now;
            return;
        }
        silentTick();
    }

    void failingTick(int result)
    {
        sio.readResult = result;
        comm.oTimer_Timer();
        sio.readResult = 0;
        if (result == SioGone && expected.open) {
            expected.open = false;
            ++expected.lost;
        }
        silentTick();
    }

    void silentTick()
    {
        if (!expected.idle && quint32(clock.now - expected.lastRead) > 100) {
            expected.idle = true;
            ++expected.frames;
        }
    }

    void take()
    {
        const ByteBuffer got = comm.GetData();
        if (expected.waiting.isEmpty()) {
            FUZZ_CHECK(got == QByteArray(1, expected.storageFirst),
                       context() + QStringLiteral("\nnothing waiting, took %1").arg(oracleHex(got)));
        } else {
            FUZZ_CHECK(got == expected.waiting, context() + QStringLiteral("\ntook %1 bytes, %2 were received")
                                                                .arg(got.size())
                                                                .arg(expected.waiting.size()));
        }
        expected.waiting.clear();
    }

    void discard()
    {
        comm.DiscardData();
        expected.waiting.clear();
        expected.idle = true;
    }

    void reopen()
    {
        const qint32 result = comm.OpenComm(1, 9600, 0, 0);
        FUZZ_CHECK(result == (expected.open ? cComm::AlreadyOpen : cComm::Opened),
                   context() + QStringLiteral("\nopen gave %1").arg(result));
        expected.open = true;
    }

    void compare()
    {
        FUZZ_CHECK(comm.DataLen() <= cComm::kRecvBufferSize, context());
        FUZZ_CHECK(comm.DataLen() == expected.waiting.size(),
                   context() + QStringLiteral("\n%1 bytes waiting, %2 received")
                                   .arg(comm.DataLen())
                                   .arg(expected.waiting.size()));
        FUZZ_CHECK(frames == expected.frames,
                   context() + QStringLiteral("\n%1 frames reported, %2 expected").arg(frames).arg(expected.frames));
        FUZZ_CHECK(lost == expected.lost, context());
        FUZZ_CHECK(comm.PortOpen() == expected.open, context());
    }
};

QByteArray generated(int length, uint8_t seed)
{
    QByteArray out(length, '\0');
    for (int i = 0; i < length; ++i)
        out[i] = char(seed + i * 0x9D);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    Harness h;
    FUZZ_CHECK(h.comm.OpenComm(1, 9600, 0, 0) == cComm::Opened, QStringLiteral("the fake port did not open"));

    while (!in.atEnd()) {
        const auto step = Step(in.byte() % StepCount);
        switch (step) {
        case ReadBytes: {
            const QByteArray chunk = in.bytes(in.byte());
            h.note(step, quint32(chunk.size()));
            h.tick(chunk);
            break;
        }
        case ReadGenerated: {
            const int length = in.word() % (cComm::kReadChunkSize + 1);
            h.note(step, quint32(length));
            h.tick(generated(length, in.byte()));
            break;
        }
        case ReadNothing:
            h.note(step);
            h.tick(QByteArray());
            break;
        case ReadFailure: {
            const int result = (in.byte() & 1) ? SioGone : SioNoPort;
            h.note(step, quint32(result));
            h.failingTick(result);
            break;
        }
        case ClockStep:
            h.clock.now += in.byte();
            h.note(step, h.clock.now);
            break;
        case ClockJump:
            h.clock.now += in.dword();
            h.note(step, h.clock.now);
            break;
        case Take:
            h.note(step);
            h.take();
            break;
        case Discard:
            h.note(step);
            h.discard();
            break;
        case Reopen:
            h.note(step);
            h.reopen();
            break;
        case StepCount:
            break;
        }
        h.compare();
    }
    return 0;
}
