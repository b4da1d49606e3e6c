#pragma once

#include "fake_sio.h"

#include <QMap>
#include <QRandomGenerator>

// A module at the far end of the fake line, on the fake clock: it answers
// the requests written to it (reads 03, writes 06) from its own registers,
// in the manner a test picks, as modules in the field do: late, twice,
// glued to noise, or only the first few. Time passes only in waitForReadable.
class FakeModule : public FakeSio
{
public:
    struct Manner {
        quint32 answerAfterMs = 5;  // from the end of a request to the start of its reply
        int answers = -1;           // how many requests it answers; -1: every one
        bool twice = false;         // each reply sent again...
        quint32 copyGapMs = 0;      // ...this long after the first ends
        QByteArray noiseBefore;     // glued before each reply
        QByteArray noiseAfter;      // glued after each reply
        bool echo = false;          // the adapter hands back each request as it goes out
        QList<quint16> badCrcFor;   // replies about these registers carry wrong check bytes
        // As modules in the field: now and then, at random (seeded).
        int latePercent = 0;        // of the replies come up to lateMaxMs later
        quint32 lateMaxMs = 0;
        int twicePercent = 0;       // of the replies are sent again, up to copyGapMaxMs after the first
        quint32 copyGapMaxMs = 0;
        bool gluePrevious = false;  // each reply goes out with the one before glued in front, in one burst
        int strayPercent = 0;       // of the requests to station 0 are answered by strayStation, with its values
        quint8 strayStation = 2;
        bool underZero = false;     // a request to station 0 is answered under 0
    };

    FakeModule(FakeClock &clock, quint8 address = 1, qint32 baud = 9600);

    // What the stray station holds where the module holds `value`.
    static quint16 strayValue(quint16 value) { return quint16(value + 1000); }

    Manner manner;
    QList<quint8> stations;            // it answers to each, as several modules with one register map; none: no module
    QMap<quint16, quint16> registers;  // a missing one answers "illegal data address"
    QList<QByteArray> requests;        // every frame written, in order
    QList<quint32> sentAt;             // when each began to go out
    QByteArray previousReply;          // the last reply sent: what gluePrevious puts in front of the next

    // The reply to one request, without any line manner; empty for none.
    QByteArray answer(const QByteArray &request);
    void setSeed(quint32 seed) { m_random.seed(seed); }

    int sio_read(int port, char *buffer, int length) override;
    int sio_write(int port, const char *data, int length) override;
    bool waitForReadable(int port, int timeoutMs) override;

private:
    struct Arrival {
        quint32 at;  // fake clock time at which all its bytes have come
        QByteArray bytes;
    };
    quint32 wireMs(int bytes) const;
    void schedule(quint32 at, const QByteArray &bytes);

    FakeClock &m_clock;
    qint32 m_baud;
    int m_answered = 0;
    QList<Arrival> m_line;  // in time order
    QRandomGenerator m_random{1};
};
