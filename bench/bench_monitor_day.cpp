/*
 * Simulates a long recording session in little real time and checks that memory and chart cost
 * stay bounded. A fake device supplies the replies and a fake clock is moved on by hand, one
 * second of polling per pass of the main loop, while the monitoring window polls, stores and
 * records to a temporary file. Chart updates are timed after 60 ticks and again at the end, and
 * resident memory is read before and after. Dialogs are replaced and the port is opened before the
 * monitoring window starts its work.
 */
#include "bench_support.h"
#include "fake_console_rig.h"
#include "monitor_window.h"

#include <QChartView>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <cmath>

namespace {

// Resident memory of this process in KiB, now (not the peak).
long rssKb()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    // The second field counts resident pages, taken as 4 KiB each: 25600 pages are 102400 KiB. An
    // unreadable or short file gives 0.
    return fields.size() > 1 ? fields.at(1).toLong() * 4 : 0;
}

// A module answering "读取所有" with slowly wandering temperatures, one reply in 200 missing.
QByteArray channelsReply(int tick)
{
    // The register values swing between 238 and 268 for the first channel and between 307 and 327
    // for the second, so the chart has a moving curve to draw.
    const qint16 ch1 = qint16(253 + std::lround(15 * std::sin(tick / 3000.0)));
    const qint16 ch2 = qint16(317 + std::lround(10 * std::cos(tick / 5000.0)));
    return channelsFrame(ch1, ch2);
}

} // namespace

int main(int argc, char *argv[])
{
    useOffscreenPlatform();
    QApplication app(argc, argv);
    // The minimum of 1/60 hour is 60 ticks, so the first chart measurement at tick 59 is reached
    // even in the shortest run; the table at the end reads its results by index.
    const int ticks = int(numberOption(app, QStringLiteral("A day of polling at 1 s through the fake clock and the fake "
                                                           "device: memory and the cost of a chart update."),
                                       QStringLiteral("hours"), QStringLiteral("Hours to simulate (default 24)."), 24,
                                       1.0 / 60) * 3600);

    FakeConsoleRig rig;
    FakeSio &sio = rig.sio;
    FakeClock &clock = rig.clock;
    frmMain &window = *rig.window;
    const QDateTime start = QDateTime::currentDateTime();
    // Row times follow the fake clock, so a simulated day spans 24 hours in the data however fast
    // the loop runs.
    window.setWallClock([&] { return start.addMSecs(clock.now); });
    Dialogs dialogs;
    const QString recordPath = rig.dir.filePath(QStringLiteral("day.csv"));
    // Answers the file and confirmation questions in code; it has to be in place before the record
    // button is clicked, as nobody is there to answer a dialog.
    dialogs.savePath = [&](QWidget *, const QString &, const QString &, const QString &) { return recordPath; };
    dialogs.confirm = [](QWidget *, const QString &) { return true; };
    window.setDialogs(dialogs);
    window.show();
    window.control<QComboBox>(QStringLiteral("ComboPort"))->setCurrentIndex(0);
    window.cmdOpenPort_Click();
    window.cmdMonitor_Click();
    frmMonitor &monitor = *window.monitorWindow();
    monitor.findChild<QPushButton *>(QStringLiteral("cmdRecord"))->click();
    QCoreApplication::processEvents();

    // One chart update at each span: the store into the series, axes and
    // statistics, then a paint of the chart. Leaves the first span chosen.
    auto *span = monitor.findChild<QComboBox *>(QStringLiteral("cboSpan"));
    auto updateMs = [&] {
        QList<double> medians;
        // Runs from the last span down to the first and prepends each result, so the list is in
        // the order of the combo box and the first span is left selected.
        for (int s = span->count() - 1; s >= 0; --s) {
            span->setCurrentIndex(s);
            QList<double> times;
            for (int i = 0; i < 15; ++i) {
                QElapsedTimer t;
                t.start();
                monitor.refresh();
                // Rendering into a pixmap paints the chart at once, inside the timed stretch,
                // instead of at some later turn of the event loop.
                monitor.chartView()->grab();
                times << t.nsecsElapsed() / 1e6;
            }
            medians.prepend(median(times));
        }
        return medians;
    };

    const long rssStart = rssKb();
    out() << "bench_monitor_day: " << ticks << " ticks of 1 s, CH1 and CH2, recording to a CSV file, "
          << "window shown on the " << QGuiApplication::platformName() << " platform" << Qt::endl;
    out() << QString::asprintf("memory at the start: %.1f MB resident\n", rssStart / 1024.0);

    QList<double> firstUpdate;
    QElapsedTimer wall;
    wall.start();
    monitor.findChild<QPushButton *>(QStringLiteral("cmdStart"))->click();
    for (int tick = 0; tick < ticks; ++tick) {
        // The request went out at the tick; the reply, the frame gap and the reply delay follow.
        if (tick % 200 != 199) {
            arriveAsFrame(sio, clock, window.comm(), channelsReply(tick));
            // The handler is called directly instead of waiting in real time for the timer to
            // fire.
            window.engine().Timer1_Timer();
            clock.now += 800;
        } else {
            clock.now += 1000;
        }
        // Called by hand once the fake clock has moved, so the scheduler sees the new time on each
        // pass.
        monitor.scheduler().service();
        // The fake device notes every call for tests; that is not the console's memory.
        sio.forgetCalls();
        if (tick == 59)
            firstUpdate = updateMs();
        if (tick % 3600 == 3599)
            out() << QString::asprintf("  %5.1f h simulated: %.1f MB resident, %d readings held, %.0f s so far\n",
                                       (tick + 1) / 3600.0, rssKb() / 1024.0, monitor.store().size(SeriesStore::Ch1),
                                       wall.elapsed() / 1000.0)
                  << Qt::flush;
    }
    const QList<double> lastUpdate = updateMs();
    // Read after the closing chart measurement, so memory still held from that drawing is part of
    // the growth.
    const long rssEnd = rssKb();
    const PollCounters &c = monitor.scheduler().counters();

    out() << QString::asprintf("rows recorded %d, requests %d, good %d, no reply %d, skipped %d\n",
                               monitor.record().rows(), c.sent, c.good, c.noReply, c.skipped);
    // The values are in KiB, so the limit of 20 MB is written as 20 * 1024.
    out() << QString::asprintf("memory: %.1f MB at the start, %.1f MB at the end: %.1f MB more (goal: at most 20 MB): %s\n",
                               rssStart / 1024.0, rssEnd / 1024.0, (rssEnd - rssStart) / 1024.0,
                               rssEnd - rssStart <= 20 * 1024 ? "met" : "NOT met");
    out() << "chart update (refresh and paint, median of 15), after 60 readings and after " << ticks
          << " (goal: the last at most twice the first):\n";
    for (int s = 0; s < span->count(); ++s)
        out() << QString::asprintf("  span %-8s %6.2f ms  %6.2f ms  ratio %.2f  %s\n",
                                   qPrintable(span->itemText(s)), firstUpdate.at(s), lastUpdate.at(s),
                                   lastUpdate.at(s) / firstUpdate.at(s),
                                   lastUpdate.at(s) <= 2 * firstUpdate.at(s) ? "met" : "NOT met");
    out() << "simulation took " << wall.elapsed() / 1000 << " s" << Qt::endl;
    return 0;
}
