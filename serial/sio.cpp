/*
 * Turns speed codes into bit/s, checks and prints port names, and gives the fallback wait for
 * backends that have no better one. A message gets its text from portLabel, which passes the name
 * and the device through printablePortName.
 */
#include "sio.h"

#include <QThread>
#include <algorithm>

const SioSpeed kSioSpeeds[20] = {
    {"50", 0},     {"75", 1},     {"110", 2},    {"134", 3},     {"150", 4},
    {"300", 5},    {"600", 6},    {"1200", 7},   {"1800", 8},    {"2400", 9},
    {"4800", 10},  {"7200", 11},  {"9600", 12},  {"19200", 13},  {"38400", 14},
    {"57600", 15}, {"115200", 16}, {"230400", 17}, {"460800", 18}, {"921600", 19},
};

// A linear search: code 12 finds "9600" and gives 9600, a code outside 0 to 19 gives -1.
qint32 sioSpeedOfCode(int code)
{
    for (const SioSpeed &entry : kSioSpeeds) {
        if (entry.code == code)
            return QString::fromLatin1(entry.speed).toInt();
    }
    return -1;
}

namespace {
// Linux's PATH_MAX; Windows' own limit is lower.
constexpr int kLongestPath = 4096;
// What a message shows of a name at most.
constexpr int kShownLength = 120;
}

bool isSanePortName(const QString &name)
{
    // The limit itself is refused, so 4095 characters still pass. An empty name passes too;
    // callers test for that themselves.
    if (name.size() >= kLongestPath)
        return false;
    return std::none_of(name.begin(), name.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

QString printablePortName(const QString &name)
{
    QString shown;
    for (const QChar c : name) {
        if (c.category() == QChar::Other_Control)
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            shown += c;
        if (shown.size() > kShownLength)
            break;
    }
    if (shown.size() <= kShownLength && shown.size() >= name.size())
        return shown;
    // 120 plain characters are shown whole; 121 give the first 100 and "… (121 characters)", the
    // count being of the name before escaping.
    return QStringLiteral("%1… (%2 characters)").arg(shown.left(kShownLength - 20)).arg(name.size());
}

QString portLabel(const QString &portName, const QString &device)
{
    // On Windows the device is the port's own name: no need to say it twice.
    if (device.isEmpty() || device == portName)
        return printablePortName(portName);
    return QStringLiteral("%1 (%2)").arg(printablePortName(portName), printablePortName(device));
}

bool SioBackend::waitForReadable(int port, int timeoutMs)
{
    Q_UNUSED(port);
    if (timeoutMs > 0)
        QThread::msleep(1);
    return true;
}
