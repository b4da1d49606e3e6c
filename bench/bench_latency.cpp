/*
 * Times how long a reply takes from its last byte on the line to its entry in the monitor, and
 * splits that at the OnComm signal. Three signal handlers stamp one shared clock: bytes sent by
 * the module, OnComm, and the text change that completes an entry. Each read resets the stamps,
 * sends one request, and waits in the event loop, since the handlers run from there. The samples
 * are then reduced to minimum, median and maximum and held against the goal.
 */
#include "sim_console.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTextBlock>
#include <QTimer>

namespace {

// Both times are in milliseconds and -1 means not measured. What remains of totalMs after gapMs is
// reported as the Timer1 part.
struct Sample {
    double gapMs = -1;    // last reply byte -> OnComm
    double totalMs = -1;  // last reply byte -> monitor entry
};

// Waits in the event loop for done() or the deadline; false on time-out.
bool waitFor(const std::function<bool()> &done, int deadlineMs)
{
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before the clock, so a result that came with the last batch of
    // events still counts even if the deadline has passed by then.
    while (!done()) {
        if (clock.elapsed() > deadlineMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool isReplyEntry(const QPlainTextEdit &monitor)
{
    // An entry ends with a line break: "接收: ", the frame, then an empty block.
    const QTextDocument *doc = monitor.document();
    const int blocks = doc->blockCount();
    // With exactly 3 blocks the header is block 0; with fewer the index would be negative, hence
    // the count is tested first.
    return blocks >= 3 && doc->findBlockByNumber(blocks - 3).text() == QStringLiteral("接收: ");
}

} // namespace

int main(int argc, char *argv[])
{
    useOffscreenPlatform();
    QApplication app(argc, argv);
    const int repeats = int(numberOption(app, QStringLiteral("Time from the last reply byte to its monitor entry."),
                                         QStringLiteral("repeats"), QStringLiteral("Number of reads (default 10)."),
                                         10, 1));
    SimServer sim;
    const auto rigOwner = consoleOnVirtualModule(sim, "bench_latency");
    if (!rigOwner)
        return 1;
    ConsoleRig &rig = *rigOwner;

    QElapsedTimer clock;
    clock.start();
    qint64 sentNs = -1;
    qint64 commNs = -1;
    qint64 shownNs = -1;
    // Overwritten at each signal, so when a reply leaves in several pieces the stamp ends up at
    // the last one.
    QObject::connect(&sim, &SimServer::bytesSent, [&](const QByteArray &) { sentNs = clock.nsecsElapsed(); });
    QObject::connect(&rig.window->comm(), &cComm::OnComm, [&] { commNs = clock.nsecsElapsed(); });
    QObject::connect(&rig.monitor(), &QPlainTextEdit::textChanged, [&] {
        // Only the first match is kept: later text changes could otherwise move the stamp while
        // the same entry is still the last one.
        if (shownNs < 0 && isReplyEntry(rig.monitor()))
            shownNs = clock.nsecsElapsed();
    });

    out() << "bench_latency: read of channel 1 (PendingRequest 2) through Qt SerialPort and the virtual module on "
          << sim.slavePath() << "\n";
    out() << "last reply byte = the module's bytesSent; entry = \"接收: \" in the monitor\n" << Qt::flush;

    RequestEngine &engine = rig.window->engine();
    QList<Sample> samples;
    for (int i = 0; i < repeats; ++i) {
        // Start at a different point of the 50 ms poll cycle each time.
        pause(200 + (i * 17) % 50);
        // Cleared after the pause and before sending, so that a late signal from the previous read
        // cannot be taken for this one.
        sentNs = commNs = shownNs = -1;
        engine.PendingRequest = 2;
        engine.SendCommand(QStringLiteral("00 03 00 28 00 01"));
        Sample s;
        if (waitFor([&] { return shownNs >= 0; }, 5000) && sentNs >= 0) {
            s.totalMs = (shownNs - sentNs) / 1e6;
            s.gapMs = commNs >= sentNs ? (commNs - sentNs) / 1e6 : -1;
        }
        samples << s;
        if (s.totalMs < 0)
            out() << QString::asprintf("  read %2d: no entry within 5 s\n", i + 1);
        else
            out() << QString::asprintf("  read %2d: %6.1f ms  (frame gap %6.1f ms + Timer1 %6.1f ms)\n", i + 1,
                                       s.totalMs, s.gapMs, s.totalMs - s.gapMs);
        out() << Qt::flush;
    }

    QList<double> totals;
    QList<double> gaps;
    for (const Sample &s : samples) {
        // A read without an entry is left out of both lists, which keeps them the same length and
        // lets the Timer1 part be taken index by index below.
        if (s.totalMs >= 0) {
            totals << s.totalMs;
            gaps << s.gapMs;
        }
    }
    // Must come before the minimum and maximum are read: on an empty list those iterators point at
    // the end and may not be dereferenced.
    if (totals.isEmpty()) {
        out() << "no reply reached the monitor" << Qt::endl;
        return 1;
    }
    const auto [minTotal, maxTotal] = std::minmax_element(totals.cbegin(), totals.cend());
    const auto [minGap, maxGap] = std::minmax_element(gaps.cbegin(), gaps.cend());
    out() << QString::asprintf("%lld of %d reads shown; min %.1f / median %.1f / max %.1f ms\n", totals.size(),
                               repeats, *minTotal, median(totals), *maxTotal);
    out() << QString::asprintf("frame gap part (byte -> OnComm):  min %.1f / median %.1f / max %.1f ms\n", *minGap,
                               median(gaps), *maxGap);
    // Subtracted read by read, because the difference of two medians is in general not the median
    // of the differences.
    QList<double> timer1;
    for (qsizetype i = 0; i < totals.size(); ++i)
        timer1 << totals.at(i) - gaps.at(i);
    const auto [minTimer1, maxTimer1] = std::minmax_element(timer1.cbegin(), timer1.cend());
    out() << QString::asprintf("Timer1 part (OnComm -> entry):    min %.1f / median %.1f / max %.1f ms\n", *minTimer1,
                               median(timer1), *maxTimer1);
    const auto inside =
        std::count_if(totals.cbegin(), totals.cend(), [](double t) { return t >= 450.0 && t <= 510.0; });
    // Compared with the reads asked for, not those shown: with 10 repeats and one lost reply, 9
    // inside is not enough.
    const bool met = inside == repeats;
    out() << QString::asprintf("inside 450 to 510 ms: %lld of %d reads\n", qlonglong(inside), repeats);
    out() << "goal: every read within 450 to 510 ms (50 ms poll + 100 ms gap + 300 ms Timer1, plus 10 ms): "
          << (met ? "met" : "NOT met") << Qt::endl;
    return 0;
}
