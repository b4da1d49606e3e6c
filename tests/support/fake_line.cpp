/*
 * Simulates a serial line with several modules in fake time. A write lets the modules hear the
 * request and queues their answer with the time at which it will have arrived; it doesn't move the
 * clock. waitForReadable moves the clock to the next arrival or to the end of the timeout, and
 * sio_read hands over what has arrived by then. The queue must stay in time order, since both look
 * only at its first entry.
 */
#include "fake_line.h"

#include <QThread>

#include <algorithm>
#include <cmath>

FakeLine::FakeLine(const QVector<quint8> &addresses, const SimFraming &moduleFraming)
{
    for (quint8 address : addresses) {
        modules.emplace_back(address, moduleFraming);
        modules.back().setDrift(false);
        // Each its own id, as on a real bus.
        modules.back().setRegister(Kv37Module::kIdRegister, quint16(0x1000 + address));
    }
}

SimFraming FakeLine::simFraming() const
{
    const auto parity = framing.parity == LineFraming::Parity::Odd ? SimFraming::Parity::Odd
        : framing.parity == LineFraming::Parity::Even             ? SimFraming::Parity::Even
                                                                   : SimFraming::Parity::None;
    return SimFraming{framing.baud, parity, framing.stopBits};
}

int FakeLine::sio_open(int)
{
    // A port that is already open refuses whatever openResult says; otherwise a failing openResult
    // is returned and the port stays closed.
    if (openResult != SioOk || open)
        return open ? SioRefused : openResult;
    open = true;
    return SioOk;
}

int FakeLine::sio_close(int)
{
    open = false;
    return SioOk;
}

int FakeLine::sio_ioctl(int, int baudCode, int mode)
{
    const qint32 baud = sioSpeedOfCode(baudCode);
    // Refused before framing is touched, so a failed call leaves the earlier settings in force.
    if (!open || baud <= 0 || unsettableSpeeds.contains(baud))
        return SioRefused;
    framing.baud = baud;
    // The mask keeps bits 3 to 5, the parity part of the mode; a value that is neither odd nor
    // even counts as no parity.
    const int parity = mode & 0x38;
    framing.parity = parity == SioParityOdd ? LineFraming::Parity::Odd
        : parity == SioParityEven           ? LineFraming::Parity::Even
                                            : LineFraming::Parity::None;
    framing.stopBits = (mode & SioStop2) ? 2 : 1;
    return SioOk;
}

void FakeLine::arrive(quint32 at, const QByteArray &bytes)
{
    // upper_bound puts a new entry behind those with the same time, so bytes due together are read
    // in the order they were queued.
    const auto later = std::upper_bound(m_pending.begin(), m_pending.end(), at,
                                        [](quint32 t, const Arrival &a) { return t < a.at; });
    m_pending.insert(later, Arrival{at, bytes});
}

void FakeLine::powerCycleIfDue()
{
    if (!powerCycleAtMs || clock.now < *powerCycleAtMs)
        return;
    // The modules are given the planned time, not the present one, which may be later because this
    // is checked only when a request is written. The reset below makes it happen once.
    for (Kv37Module &module : modules)
        module.powerCycle(*powerCycleAtMs);
    powerCycleAtMs.reset();
}

// Unasked bytes: another master's requests and noise, at their times.
void FakeLine::unaskedUntil(quint32 until)
{
    if (chatterEveryMs > 0 && !chatter.isEmpty()) {
        // 0 means not started, so the first request comes one full period in. With a period of 50
        // and until at 120, entries are queued for 50 and 100, and 150 is kept for a later call.
        if (m_nextChatter == 0)
            m_nextChatter = quint32(chatterEveryMs);
        for (; m_nextChatter <= until; m_nextChatter += quint32(chatterEveryMs))
            arrive(m_nextChatter, chatter);
    }
    if (noiseEveryMs > 0) {
        if (m_nextNoise == 0)
            m_nextNoise = quint32(noiseEveryMs);
        for (; m_nextNoise <= until; m_nextNoise += quint32(noiseEveryMs)) {
            QByteArray bytes;
            for (int i = 0; i < 3; ++i) {
                // A fixed generator with a fixed start value, so each run gets the same noise; the
                // unsigned product wraps by design.
                m_noiseSeed = m_noiseSeed * 1103515245u + 12345u;
                bytes.append(char(m_noiseSeed >> 16));
            }
            arrive(m_nextNoise, bytes);
        }
    }
}

int FakeLine::sio_write(int, const char *data, int length)
{
    if (!open)
        return SioNoPort;
    // Must come before the modules hear the request, so that they meet it in their state after the
    // restart.
    powerCycleIfDue();
    const QByteArray request(data, length);
    sent << Sent{framing, request, clock.now};
    const auto wire = [this](int bytes) { return quint32(std::ceil(framing.wireTimeMs(bytes))); };
    // The time at which the last byte of the request is in; wire times are rounded up to whole
    // milliseconds.
    const quint32 heard = clock.now + wire(length);
    if (echo)
        arrive(heard, request);
    if (swapped) {
        QByteArray back = request;
        for (char &b : back)
            b = char(~b);
        arrive(heard + quint32(turnaroundMs), back);
        return length;
    }
    QByteArray reply;
    int ownLateMs = 0;
    for (Kv37Module &module : modules) {
        // A silent module still hears the request, so its state can change although its answer is
        // dropped.
        QByteArray own = module.hear(request, simFraming(), heard);
        const ModuleFault fault = moduleFaults.value(module.address());
        if (own.isEmpty() || fault.silent)
            continue;
        if (fault.answersAs != 0) {
            own[0] = char(fault.answersAs);
            // The check bytes cover the address, so they are cut off and made again; the frame
            // stays valid under the wrong address.
            own.chop(2);
            AppendCRC(own);
        }
        ownLateMs = qMax(ownLateMs, fault.lateMs);
        // Modules answering at once: a driven 0 wins on the line.
        if (reply.isEmpty()) {
            reply = own;
        } else {
            // Answers from addresses 1 and 2 start with 0x01 & 0x02 = 0x00, so the collision
            // spoils the frame.
            for (int i = 0; i < qMin(reply.size(), own.size()); ++i)
                reply[i] = char(reply.at(i) & own.at(i));
        }
    }
    if (reply.isEmpty())
        return length;
    const QByteArray answer = noiseBefore + reply;
    // Time at which the whole answer is in, noise included. Heard at 10, with a turnaround of 5
    // and 9 on the wire, it is due at 24; a second copy without noise would follow at 38.
    const quint32 done = heard + quint32(turnaroundMs + lateMs + ownLateMs) + wire(int(answer.size()));
    arrive(done, answer);
    if (twice)
        arrive(done + quint32(turnaroundMs) + wire(int(reply.size())), reply);
    return length;
}

bool FakeLine::waitForReadable(int, int timeoutMs)
{
    if (realSleepMs > 0)
        QThread::msleep(ulong(realSleepMs));
    const quint32 until = clock.now + quint32(qMax(timeoutMs, 0));
    unaskedUntil(until);
    if (!m_pending.isEmpty() && m_pending.first().at <= until) {
        // An entry may already be overdue, and the clock must not run backwards.
        clock.now = qMax(clock.now, m_pending.first().at);
        return true;
    }
    clock.now = until;
    return false;
}

int FakeLine::sio_read(int, char *buffer, int length)
{
    if (!open)
        return SioNoPort;
    // Queues unasked bytes that are due by now even if nobody has waited since the clock moved.
    unaskedUntil(clock.now);
    int n = 0;
    while (!m_pending.isEmpty() && m_pending.first().at <= clock.now && n < length) {
        Arrival &first = m_pending.first();
        const int take = qMin(length - n, int(first.bytes.size()));
        std::copy_n(first.bytes.constData(), take, buffer + n);
        n += take;
        // What didn't fit in the buffer stays at the head with its old time, so the next read gets
        // it at once.
        first.bytes.remove(0, take);
        if (first.bytes.isEmpty())
            m_pending.removeFirst();
    }
    return n;
}
