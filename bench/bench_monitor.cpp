/*
 * Checks that adding an entry to the monitor does not get slower as the log grows. For a log of
 * 1000 entries and for a long one, it opens a new console, appends prepared reply texts one at a
 * time, and times the first and last batch, both for the append alone and with the event
 * processing that follows. The goal compares the mean of the last batch with that of the first. A
 * missed goal is printed but does not change the exit code.
 */
#include "bench_support.h"

#include <QElapsedTimer>
#include <numeric>

namespace {

// Per append, in microseconds: mean and median of a batch.
struct Batch {
    QList<double> us;
    double mean() const { return us.isEmpty() ? 0 : std::accumulate(us.cbegin(), us.cend(), 0.0) / us.size(); }
};

struct Figures {
    Batch firstAppend;  // AppendMonitor alone
    Batch lastAppend;
    Batch firstTotal;   // with the event processing (layout, paint) it causes
    Batch lastTotal;
    double fillSeconds = 0;
    // The peak of the whole process in KiB, so the figure for the long log also covers the short
    // run before it.
    long rssKb = 0;
};

// A reply entry as the engine writes it; the value changes like a live reading.
QString replyEntry(int i)
{
    ByteBuffer reply = GetByteArrForHexString(QStringLiteral("00 03 02 00 FD"));
    // High byte first: entry 300 carries 01 2C. The checksum is appended only afterwards, since it
    // has to cover these two bytes.
    reply[3] = char((i >> 8) & 0xFF);
    reply[4] = char(i & 0xFF);
    AppendCRC(reply);
    return QStringLiteral("接收: \n") + GetHEXString(reply);
}

Figures fill(int entries, int batch)
{
    // A new console for each call, so the log starts without the entries of the previous run.
    ConsoleRig rig;
    rig.window->show();
    RequestEngine &engine = rig.window->engine();
    // Built ahead of the loop, so that making the frames and their text is not counted as append
    // time.
    QStringList texts;
    texts.reserve(entries);
    for (int i = 0; i < entries; ++i)
        texts << replyEntry(i);
    // Lets the work caused by showing the window finish before the first entry is timed.
    QCoreApplication::processEvents();

    Figures f;
    QElapsedTimer all;
    all.start();
    QElapsedTimer clock;
    for (int i = 0; i < entries; ++i) {
        clock.start();
        engine.AppendMonitor(texts.at(i));
        const qint64 append = clock.nsecsElapsed();
        // Each reply arrives in its own turn of the event loop, followed by a repaint.
        QCoreApplication::processEvents();
        // The clock is not restarted after the append, so this figure contains the append as well
        // as the events.
        const qint64 total = clock.nsecsElapsed();
        // For 1000 entries and a batch of 100, entries 0 to 99 and 900 to 999 are sampled; the
        // middle only fills the log.
        if (i < batch) {
            f.firstAppend.us << append / 1000.0;
            f.firstTotal.us << total / 1000.0;
        } else if (i >= entries - batch) {
            f.lastAppend.us << append / 1000.0;
            f.lastTotal.us << total / 1000.0;
        }
    }
    f.fillSeconds = all.elapsed() / 1000.0;
    f.rssKb = maxRssKb();
    return f;
}

} // namespace

int main(int argc, char *argv[])
{
    useOffscreenPlatform();
    QApplication app(argc, argv);
    const int longLog = int(numberOption(app, QStringLiteral("Cost of one monitor entry on a short and a long log."),
                                         QStringLiteral("entries"), QStringLiteral("Size of the long log (default 100000)."),
                                         100000, 1000));

    out() << "bench_monitor: AppendMonitor of a reply entry (\"接收: \" + 7 bytes) on the window's monitor\n";
    out() << "platform " << QGuiApplication::platformName()
          << "; batch = first and last 1/10 of the entries, at most 1000" << Qt::endl;

    bool ok = true;
    for (int entries : {1000, longLog}) {
        // At most a tenth of the entries, so the two batches cannot overlap: 1000 entries give
        // 100, 100000 give 1000.
        const int batch = qMin(1000, entries / 10);
        const Figures f = fill(entries, batch);
        auto line = [batch](const char *what, const Batch &first, const Batch &last) {
            const double ratio = first.mean() > 0 ? last.mean() / first.mean() : 0;
            out() << QString::asprintf("  %-16s: first %4d %7.1f us (median %6.1f), last %4d %7.1f us (median %6.1f),"
                                       " ratio %.2f\n",
                                       what, batch, first.mean(), median(first.us), batch, last.mean(),
                                       median(last.us), ratio);
            return ratio;
        };
        out() << QString::asprintf("%7d entries (%.1f s to fill, max RSS %ld MB)\n", entries, f.fillSeconds,
                                   f.rssKb / 1024);
        const double ratio = line("append only", f.firstAppend, f.lastAppend);
        const double totalRatio = line("append + repaint", f.firstTotal, f.lastTotal);
        out() << Qt::flush;
        // Both ratios must hold at both log sizes; one failure keeps the result at NOT met.
        ok = ok && ratio <= 2.0 && totalRatio <= 2.0;
    }
    out() << "goal: the last entries cost no more than twice the first (ratio <= 2): " << (ok ? "met" : "NOT met")
          << Qt::endl;
    return 0;
}
