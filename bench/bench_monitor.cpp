#include "bench_support.h"

#include <QElapsedTimer>

namespace {

struct Figures {
    double firstAppendUs = 0;  // AppendMonitor alone
    double lastAppendUs = 0;
    double firstTotalUs = 0;   // with the event processing (layout, paint) it causes
    double lastTotalUs = 0;
    double fillSeconds = 0;
    long rssKb = 0;
};

// A reply entry as the engine writes it; the value changes like a live reading.
QString replyEntry(int i)
{
    ByteBuffer reply = GetByteArrForHexString(QStringLiteral("00 03 02 00 FD"));
    reply[3] = char((i >> 8) & 0xFF);
    reply[4] = char(i & 0xFF);
    AppendCRC(reply);
    return QStringLiteral("接收: \n") + GetHEXString(reply);
}

Figures fill(int entries, int batch)
{
    ConsoleRig rig;
    RequestEngine &engine = rig.window->engine();
    QStringList texts;
    texts.reserve(entries);
    for (int i = 0; i < entries; ++i)
        texts << replyEntry(i);
    QCoreApplication::processEvents();

    Figures f;
    QElapsedTimer all;
    all.start();
    QElapsedTimer clock;
    qint64 appendNs[2] = {0, 0};
    qint64 totalNs[2] = {0, 0};
    for (int i = 0; i < entries; ++i) {
        const int which = i < batch ? 0 : (i >= entries - batch ? 1 : -1);
        clock.start();
        engine.AppendMonitor(texts.at(i));
        const qint64 append = clock.nsecsElapsed();
        // Each reply arrives in its own turn of the event loop, followed by a repaint.
        QCoreApplication::processEvents();
        const qint64 total = clock.nsecsElapsed();
        if (which >= 0) {
            appendNs[which] += append;
            totalNs[which] += total;
        }
    }
    f.fillSeconds = all.elapsed() / 1000.0;
    f.firstAppendUs = appendNs[0] / 1000.0 / batch;
    f.lastAppendUs = appendNs[1] / 1000.0 / batch;
    f.firstTotalUs = totalNs[0] / 1000.0 / batch;
    f.lastTotalUs = totalNs[1] / 1000.0 / batch;
    f.rssKb = maxRssKb();
    return f;
}

} // namespace

int main(int argc, char *argv[])
{
    useOffscreenPlatform();
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Cost of one monitor entry on a short and a long log."));
    parser.addHelpOption();
    QCommandLineOption largest(QStringLiteral("entries"), QStringLiteral("Size of the long log (default 100000)."),
                               QStringLiteral("n"), QStringLiteral("100000"));
    parser.addOption(largest);
    parser.process(app);
    const int longLog = qMax(parser.value(largest).toInt(), 1000);

    out() << "bench_monitor: AppendMonitor of a reply entry (\"接收: \" + 7 bytes) on the window's monitor\n";
    out() << "platform " << QGuiApplication::platformName() << "; batch = first and last 1/10 of the entries, at most 1000\n";
    out() << Qt::flush;

    bool ok = true;
    for (int entries : {1000, longLog}) {
        const int batch = qMin(1000, entries / 10);
        const Figures f = fill(entries, batch);
        const double ratio = f.firstAppendUs > 0 ? f.lastAppendUs / f.firstAppendUs : 0;
        const double totalRatio = f.firstTotalUs > 0 ? f.lastTotalUs / f.firstTotalUs : 0;
        out() << QString::asprintf("%7d entries (%.1f s to fill, max RSS %ld MB)\n", entries, f.fillSeconds,
                                   f.rssKb / 1024);
        out() << QString::asprintf("  append only      : first %4d %8.1f us, last %4d %8.1f us, ratio %.2f\n",
                                   batch, f.firstAppendUs, batch, f.lastAppendUs, ratio);
        out() << QString::asprintf("  append + repaint : first %4d %8.1f us, last %4d %8.1f us, ratio %.2f\n",
                                   batch, f.firstTotalUs, batch, f.lastTotalUs, totalRatio);
        out() << Qt::flush;
        ok = ok && ratio <= 2.0 && totalRatio <= 2.0;
    }
    out() << "goal: the last entries cost no more than twice the first (ratio <= 2): " << (ok ? "met" : "NOT met")
          << Qt::endl;
    return 0;
}
