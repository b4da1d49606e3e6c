#pragma once

#include "comm.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSet>
#include <QStringList>

// A tick counter the test moves by hand.
struct FakeClock {
    quint32 now = 0;
    TickSource source() { return [this] { return now; }; }
};

// Scripted sio backend: records every call with its arguments and answers
// from a script. Ports in `present` open; `reads` feeds sio_read one chunk
// per call (an empty chunk reads nothing).
class FakeSio : public SioBackend
{
public:
    QSet<int> present;
    QMap<QString, int> results;   // call name -> forced result, e.g. "sio_ioctl" -> -2
    QMap<int, int> openResults;   // port -> what sio_open answers for it alone, e.g. 1 -> SioDenied
    QList<QByteArray> reads;
    int readResult = 0;           // returned when `reads` is empty
    QStringList calls;
    QList<QByteArray> written;
    QMap<int, int> openPorts;     // port -> baud code of the last ioctl
    QMap<int, quint32> writeTimeouts;
    QList<quint32> writeTimeoutsAtWrite;
    QMap<int, SioPortInfo> infos; // what portInfo tells of each port
    QSet<int> network;            // ports that are network gateways
    QList<SioNotice> notices;     // what takeNotices hands out, for the port each names

    SioPortInfo portInfo(int port) override { return infos.value(port); }
    bool isNetworkPort(int port) override { return network.contains(port); }
    QList<SioNotice> takeNotices(int port) override
    {
        QList<SioNotice> taken;
        for (int i = int(notices.size()) - 1; i >= 0; --i) {
            if (notices.at(i).port == port)
                taken.prepend(notices.takeAt(i));
        }
        return taken;
    }
    // For waitForReadable: readDelays[i] ms of waiting pass before reads[i]
    // can be read (none: at once), and the waits move `clock`. A chunk
    // still on its way reads as nothing.
    QList<quint32> readDelays;
    FakeClock *clock = nullptr;

    void clearCalls() { calls.clear(); }
    // Forgets every note of what was called and written, e.g. between the
    // inputs or hours of a long run.
    void forgetCalls()
    {
        calls.clear();
        written.clear();
        writeTimeoutsAtWrite.clear();
    }
    QStringList callsNamed(const QString &name) const;

    int sio_open(int port) override;
    int sio_close(int port) override;
    int sio_ioctl(int port, int baudCode, int mode) override;
    int sio_flowctrl(int port, int mode) override;
    int sio_DTR(int port, int state) override;
    int sio_RTS(int port, int state) override;
    int sio_read(int port, char *buffer, int length) override;
    int sio_write(int port, const char *data, int length) override;
    qint32 sio_getbaud(int port) override;
    int sio_GetWriteTimeouts(int port, quint32 &timeoutMs) override;
    int sio_SetWriteTimeouts(int port, quint32 timeoutMs) override;
    bool waitForReadable(int port, int timeoutMs) override;

private:
    int result(const QString &name, int fallback) const { return results.value(name, fallback); }
};

// A frame from hex text, completed with its CRC.
inline ByteBuffer frameWithCrc(const QString &hex)
{
    ByteBuffer bytes = GetByteArrForHexString(hex);
    AppendCRC(bytes);
    return bytes;
}

// The reply to "读取所有" from station 1: CH1 and CH2 in tenths of a degree.
inline QByteArray channelsFrame(qint16 ch1, qint16 ch2)
{
    QByteArray body("\x01\x03\x04", 3);
    for (qint16 v : {ch1, ch2})
        body += QByteArray(1, char(quint16(v) >> 8)) + QByteArray(1, char(quint16(v) & 0xFF));
    AppendCRC(body);
    return body;
}

// One poll tick, 50 ms after the last, that reads nothing new.
inline void pollTick(FakeClock &clock, cComm &comm)
{
    clock.now += 50;
    comm.oTimer_Timer();
}

// One poll tick, 50 ms after the last, that reads `chunk`.
inline void pollTick(FakeSio &sio, FakeClock &clock, cComm &comm, const QByteArray &chunk)
{
    sio.reads << chunk;
    pollTick(clock, comm);
}

// The bytes arrive at one poll tick; three empty ticks 50 ms apart then end
// the frame, so the port object raises OnComm.
inline void arriveAsFrame(FakeSio &sio, FakeClock &clock, cComm &comm, const QByteArray &bytes)
{
    pollTick(sio, clock, comm, bytes);
    for (int i = 0; i < 3; ++i)
        pollTick(clock, comm);
}
