#pragma once

#include "fake_sio.h"

#include <QMap>

// A module on the fake line, for the window's tests: it answers each request
// it hears from its registers, after replyAfterMs, and misbehaves as told.
// Requests written between two poll ticks reach it as one burst, glued
// together, as on a real line.
struct ScriptedModule {
    enum class Fault {
        None,
        FirstOfBurst,  // of requests glued together it answers the first only
        OnceThenSilent,
        Twice,         // every reply comes again, 60 ms after the first
    };

    FakeSio &sio;
    FakeClock &clock;
    QMap<quint16, quint16> registers{{0x0005, 248}, {0x0028, 253}, {0x0029, 317}, {0x01F4, 15}};
    quint32 replyAfterMs = 20;
    Fault fault = Fault::None;
    int bursts = 0;        // bursts heard
    int gluedBursts = 0;   // of them, bursts of more than one request

    ScriptedModule(FakeSio &line, FakeClock &time)
        : sio(line)
        , clock(time)
    {
    }

    // Hears what was written since the last call and hands the poll tick the
    // bytes due by now.
    void step()
    {
        if (m_heard < sio.written.size()) {
            const QList<QByteArray> burst = sio.written.mid(m_heard);
            m_heard = int(sio.written.size());
            ++bursts;
            if (burst.size() > 1)
                ++gluedBursts;
            const int answered = fault == Fault::FirstOfBurst ? 1 : int(burst.size());
            for (int i = 0; i < answered; ++i)
                answer(burst.at(i));
        }
        QByteArray due;
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (qint32(clock.now - it->first) >= 0) {
                due += it->second;
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
        sio.reads << due;
    }

private:
    void answer(const QByteArray &request)
    {
        if (fault == Fault::OnceThenSilent && m_answers > 0)
            return;
        if (request.size() < 8 || !CheckCRC(request, int16_t(request.size())))
            return;
        QByteArray reply = request.left(2);
        reply[0] = char(1);
        const quint16 first = quint16(quint8(request.at(2)) << 8 | quint8(request.at(3)));
        if (request.at(1) == 0x03) {
            const int count = quint8(request.at(5));
            reply += char(2 * count);
            for (int i = 0; i < count; ++i) {
                const quint16 word = registers.value(quint16(first + i));
                reply += char(word >> 8);
                reply += char(word & 0xFF);
            }
            AppendCRC(reply);
        } else {
            registers[first] = quint16(quint8(request.at(4)) << 8 | quint8(request.at(5)));
            reply = request.left(8);
            reply[0] = char(1);
            reply = reply.left(6);
            AppendCRC(reply);
        }
        ++m_answers;
        m_pending << qMakePair(clock.now + replyAfterMs, reply);
        if (fault == Fault::Twice)
            m_pending << qMakePair(clock.now + replyAfterMs + 60, reply);
    }

    int m_heard = 0;
    int m_answers = 0;
    QList<QPair<quint32, QByteArray>> m_pending;
};
