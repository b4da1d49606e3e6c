#pragma once

#include "fake_sio.h"
#include "kv37sim.h"
#include "line_framing.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSet>
#include <atomic>
#include <optional>
#include <vector>

// A line with modules on it, on the fake clock: the virtual module's own
// register map and framing rules (a module hears a request only at its
// framing; a power cycle applies its stored settings and opens the reset
// window), answering after the request's wire time and its turnaround, and a
// line that misbehaves as lines in the field do. Every wait moves the clock.
class FakeLine : public SioBackend
{
public:
    explicit FakeLine(const QVector<quint8> &addresses = {1}, const SimFraming &framing = {});

    std::vector<Kv37Module> modules;
    FakeClock clock;
    TickSource tick() { return clock.source(); }

    // How the modules and the line misbehave.
    int turnaroundMs = 5;
    int lateMs = 0;              // answers come this much later still
    bool twice = false;          // each answer comes twice
    QByteArray noiseBefore;      // glued in front of each answer
    bool echo = false;           // the adapter hands back each request as it goes out
    bool swapped = false;        // no module hears; each request comes back inverted
    QByteArray chatter;          // another master's request, every chatterEveryMs
    int chatterEveryMs = 0;
    int noiseEveryMs = 0;        // unasked random bytes
    QSet<qint32> unsettableSpeeds;
    int openResult = SioOk;
    std::optional<quint32> powerCycleAtMs;
    // How one module misbehaves on its own, by address.
    struct ModuleFault {
        bool silent = false;
        int lateMs = 0;          // its answers come this much later
        quint8 answersAs = 0;    // it puts this address in its answers
    };
    QMap<quint8, ModuleFault> moduleFaults;
    // Real time each wait takes as well, for a window that must see a run in progress.
    int realSleepMs = 0;

    struct Sent {
        LineFraming framing;
        QByteArray bytes;
        quint32 at;
    };
    QList<Sent> sent;            // every write, with the framing it went at
    LineFraming framing;         // how the port is set now
    std::atomic_bool open{false}; // read by a test while a worker thread may close it

    int sio_open(int port) override;
    int sio_close(int port) override;
    int sio_ioctl(int port, int baudCode, int mode) override;
    int sio_flowctrl(int, int) override { return SioOk; }
    int sio_DTR(int, int) override { return SioOk; }
    int sio_RTS(int, int) override { return SioOk; }
    int sio_read(int port, char *buffer, int length) override;
    int sio_write(int port, const char *data, int length) override;
    qint32 sio_getbaud(int) override { return framing.baud; }
    int sio_GetWriteTimeouts(int, quint32 &timeoutMs) override { timeoutMs = 0; return SioOk; }
    int sio_SetWriteTimeouts(int, quint32) override { return SioOk; }
    bool waitForReadable(int port, int timeoutMs) override;

private:
    struct Arrival {
        quint32 at;
        QByteArray bytes;
    };
    void arrive(quint32 at, const QByteArray &bytes);
    void unaskedUntil(quint32 until);
    void powerCycleIfDue();
    SimFraming simFraming() const;

    QList<Arrival> m_pending;
    quint32 m_nextChatter = 0;
    quint32 m_nextNoise = 0;
    quint32 m_noiseSeed = 1;
};
