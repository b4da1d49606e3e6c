/*
 * A scripted serial backend: most calls are logged as text, and their results pass through
 * result(), where a test can set them. openPorts holds the baud code of each open port, which
 * sio_getbaud reads back. Incoming data comes from reads, with an optional list of delays beside
 * it that only waitForReadable counts down.
 */
#include "fake_sio.h"

#include <cstring>

QStringList FakeSio::callsNamed(const QString &name) const
{
    QStringList out;
    for (const QString &c : calls) {
        // The bracket ends the name, so a longer name with the same beginning doesn't match.
        if (c.startsWith(name + QLatin1Char('(')))
            out << c;
    }
    return out;
}

int FakeSio::sio_open(int port)
{
    calls << QStringLiteral("sio_open(%1)").arg(port);
    // A result set for this port is returned as it stands, and the port isn't entered in
    // openPorts.
    if (openResults.contains(port))
        return openResults.value(port);
    if (!present.contains(port) || openPorts.contains(port))
        return result(QStringLiteral("sio_open"), SioRefused);
    const int r = result(QStringLiteral("sio_open"), SioOk);
    if (r == SioOk)
        openPorts.insert(port, -1);
    return r;
}

int FakeSio::sio_close(int port)
{
    calls << QStringLiteral("sio_close(%1)").arg(port);
    openPorts.remove(port);
    // A port opened again starts with a write timeout of 0, not with the one from before.
    writeTimeouts.remove(port);
    return SioOk;
}

int FakeSio::sio_ioctl(int port, int baudCode, int mode)
{
    calls << QStringLiteral("sio_ioctl(%1,%2,%3)").arg(port).arg(baudCode).arg(mode);
    const int r = result(QStringLiteral("sio_ioctl"), SioOk);
    // A refused setting or a closed port leaves the stored code alone.
    if (r == SioOk && openPorts.contains(port))
        openPorts[port] = baudCode;
    return r;
}

int FakeSio::sio_flowctrl(int port, int mode)
{
    calls << QStringLiteral("sio_flowctrl(%1,%2)").arg(port).arg(mode);
    return result(QStringLiteral("sio_flowctrl"), SioOk);
}

int FakeSio::sio_DTR(int port, int state)
{
    calls << QStringLiteral("sio_DTR(%1,%2)").arg(port).arg(state);
    return result(QStringLiteral("sio_DTR"), SioOk);
}

int FakeSio::sio_RTS(int port, int state)
{
    calls << QStringLiteral("sio_RTS(%1,%2)").arg(port).arg(state);
    return result(QStringLiteral("sio_RTS"), SioOk);
}

int FakeSio::sio_read(int port, char *buffer, int length)
{
    Q_UNUSED(port);
    if (reads.isEmpty())
        return readResult;
    // Reading doesn't make time pass: until a wait has used up the delay, there are 0 bytes.
    if (!readDelays.isEmpty() && readDelays.first() > 0)
        return 0;
    // The delay goes together with its chunk, which keeps the two lists in step.
    if (!readDelays.isEmpty())
        readDelays.removeFirst();
    const QByteArray chunk = reads.takeFirst();
    const int n = qMin(length, int(chunk.size()));
    std::memcpy(buffer, chunk.constData(), size_t(n));
    return n;
}

int FakeSio::sio_write(int port, const char *data, int length)
{
    calls << QStringLiteral("sio_write(%1,%2)").arg(port).arg(length);
    written << QByteArray(data, length);
    // One entry for each write, in step with written, so a test can see which timeout was in
    // force.
    writeTimeoutsAtWrite << writeTimeouts.value(port);
    return result(QStringLiteral("sio_write"), length);
}

qint32 FakeSio::sio_getbaud(int port)
{
    calls << QStringLiteral("sio_getbaud(%1)").arg(port);
    return sioSpeedOfCode(openPorts.value(port, -1));
}

int FakeSio::sio_GetWriteTimeouts(int port, quint32 &timeoutMs)
{
    calls << QStringLiteral("sio_GetWriteTimeouts(%1)").arg(port);
    timeoutMs = writeTimeouts.value(port);
    return SioOk;
}

int FakeSio::sio_SetWriteTimeouts(int port, quint32 timeoutMs)
{
    calls << QStringLiteral("sio_SetWriteTimeouts(%1,%2)").arg(port).arg(timeoutMs);
    writeTimeouts[port] = timeoutMs;
    return SioOk;
}

bool FakeSio::waitForReadable(int port, int timeoutMs)
{
    Q_UNUSED(port);
    const quint32 wait = quint32(qMax(timeoutMs, 0));
    // With nothing queued the data is due one millisecond after the wait ends, so the wait always
    // fails; without a delay it is due at once.
    const quint32 due = reads.isEmpty() ? wait + 1 : (readDelays.isEmpty() ? 0 : readDelays.first());
    const quint32 passed = qMin(due, wait);
    if (clock)
        clock->now += passed;
    // Waiting uses up the delay bit by bit. With a delay of 30, a wait of 20 returns false and
    // leaves 10; a second wait of 20 moves the clock by only 10 and returns true.
    if (!readDelays.isEmpty() && !reads.isEmpty())
        readDelays.first() -= passed;
    return due <= wait;
}
