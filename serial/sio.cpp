#include "sio.h"

#include <QThread>

const SioSpeed kSioSpeeds[20] = {
    {"50", 0},     {"75", 1},     {"110", 2},    {"134", 3},     {"150", 4},
    {"300", 5},    {"600", 6},    {"1200", 7},   {"1800", 8},    {"2400", 9},
    {"4800", 10},  {"7200", 11},  {"9600", 12},  {"19200", 13},  {"38400", 14},
    {"57600", 15}, {"115200", 16}, {"230400", 17}, {"460800", 18}, {"921600", 19},
};

qint32 sioSpeedOfCode(int code)
{
    for (const SioSpeed &entry : kSioSpeeds) {
        if (entry.code == code)
            return QString::fromLatin1(entry.speed).toInt();
    }
    return -1;
}

QString portLabel(const QString &portName, const QString &device)
{
    // On Windows the device is the port's own name: no need to say it twice.
    if (device.isEmpty() || device == portName)
        return portName;
    return QStringLiteral("%1 (%2)").arg(portName, device);
}

bool SioBackend::waitForReadable(int port, int timeoutMs)
{
    Q_UNUSED(port);
    if (timeoutMs > 0)
        QThread::msleep(1);
    return true;
}
