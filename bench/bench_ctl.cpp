// Times kv37ctl as a script runs it: the program against the kv37sim program
// on a pseudo-terminal, at 9600 and 115200 bit/s.
#include "bench_stats.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cmath>

namespace {

constexpr int kTurnaroundMs = 5;  // the virtual module's answer delay after a request
constexpr int kBitsPerByte = 10;
constexpr int kReplyAllowanceMs = 100;

// Negative means not measured. repeat() drops a run without a wall time, but keeps one that lacks
// just the program's own figure.
struct Timing {
    double wallMs = -1;  // process start to exit
    double ownMs = -1;   // kv37ctl's own figure: the whole command, port lookup to port closed
};

// The lists can differ in length, so entries with the same index need not come from the same run.
struct Series {
    QList<double> wall;
    QList<double> own;
};

double wireMs(int bytes, int baud)
{
    return bytes * kBitsPerByte * 1000.0 / baud;
}

// At 9600 bit/s a request of 8 bytes and a reply of 7 take 15.6 ms, rounded up to 16, which gives
// 116 ms; at 115200 it is 102 ms. The scan's figure is judged against this, so it has to follow
// the timeout kv37ctl uses by default.
int defaultTimeoutMs(int requestBytes, int replyBytes, int baud)
{
    return int(std::ceil(wireMs(requestBytes + replyBytes, baud))) + kReplyAllowanceMs;
}

Timing runCtl(const QStringList &arguments)
{
    QProcess process;
    QElapsedTimer clock;
    clock.start();
    process.start(QStringLiteral(KV37CTL_PATH), arguments);
    // A failed run is reported at once and returns the negative defaults, so that its time does
    // not mix with those of runs that did the work.
    if (!process.waitForFinished(600000) || process.exitCode() != 0) {
        out() << "  kv37ctl " << arguments.join(' ') << " failed: " << process.readAllStandardError() << Qt::flush;
        return {};
    }
    Timing t;
    // Taken before the output is searched, so the matching is not part of the time.
    t.wallMs = clock.nsecsElapsed() / 1e6;
    // From "finished in 12.3 ms" it takes 12.3. Without such a line ownMs stays -1. Being static,
    // the pattern is compiled once for all runs.
    static const QRegularExpression finished(QStringLiteral("finished in ([0-9.]+) ms"));
    const auto m = finished.match(QString::fromUtf8(process.readAllStandardError()));
    if (m.hasMatch())
        t.ownMs = m.captured(1).toDouble();
    return t;
}

// Failed runs are not made up for: ten runs with two failures give eight values.
Series repeat(const QStringList &arguments, int times)
{
    Series s;
    for (int i = 0; i < times; ++i) {
        const Timing t = runCtl(arguments);
        if (t.wallMs < 0)
            continue;
        s.wall << t.wallMs;
        if (t.ownMs >= 0)
            s.own << t.ownMs;
    }
    return s;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Times kv37ctl read, backup and scan against kv37sim."));
    parser.addHelpOption();
    const QCommandLineOption repeatsOption(QStringLiteral("repeats"),
                                           QStringLiteral("Runs of read and backup (default 10)."),
                                           QStringLiteral("n"), QStringLiteral("10"));
    const QCommandLineOption scansOption(QStringLiteral("scans"), QStringLiteral("Runs of scan (default 3)."),
                                         QStringLiteral("n"), QStringLiteral("3"));
    parser.addOptions({repeatsOption, scansOption});
    parser.process(app);
    // At least one run of read and backup, whereas 0 scans is allowed and skips the scan, by far
    // the longest part.
    const int repeats = qMax(parser.value(repeatsOption).toInt(), 1);
    const int scans = qMax(parser.value(scansOption).toInt(), 0);
    QTemporaryDir dir;

    out() << "bench_ctl: kv37ctl against kv37sim on a pseudo-terminal; figures min / median / max in ms\n"
          << "own = kv37ctl's own time for the command: finding and opening the port, the exchanges, any\n"
          << "      backup file, closing the port; wall = the whole process\n"
          << Qt::flush;
    // A new simulator for each speed, set to the same speed as the commands.
    for (const int baud : {9600, 115200}) {
        QProcess sim;
        sim.start(QStringLiteral(KV37SIM_PATH), {QStringLiteral("--baud"), QString::number(baud)});
        if (!sim.waitForReadyRead(5000)) {
            out() << "bench_ctl: kv37sim did not start" << Qt::endl;
            return 1;
        }
        const QString pty = QString::fromLocal8Bit(sim.readLine()).trimmed();
        const QStringList line{"--port", pty, "--baud", QString::number(baud), "--verbose"};
        // The result is dropped; this run keeps the cost of a first start out of the series.
        runCtl(line + QStringList{"read"});  // warm the caches

        out() << "\n== " << baud << " bit/s\n";
        // read: channels (8 + 9 bytes) and module temperature (8 + 7 bytes).
        const double readGoal = wireMs(8 + 9 + 8 + 7, baud) + 2 * kTurnaroundMs;
        // The goal allows 20 ms on top of the line's own time: 43.3 + 20 = 63.3 ms at 9600 bit/s
        // and 12.8 + 20 = 32.8 ms at 115200.
        const Series read = repeat(line + QStringList{"read"}, repeats);
        out() << QString::asprintf("read     own %s, wall %s; frames' wire time + turnaround %.1f ms, goal own <= %.1f\n",
                                   qPrintable(figures(read.own, 1)), qPrintable(figures(read.wall, 1)), readGoal,
                                   readGoal + 20)
              << Qt::flush;

        // backup: the id and 17 settings, one register each (8 + 7 bytes).
        const double backupWire = 18 * (wireMs(15, baud) + kTurnaroundMs);
        // The line alone needs 18 x (15.6 + 5), about 371 ms, at 9600 bit/s and about 113 ms at
        // 115200. All runs are given the same target path, so after the first the file already
        // exists.
        const Series backup = repeat(line + QStringList{"backup", dir.filePath("b.json")}, repeats);
        out() << QString::asprintf("backup   own %s, wall %s; frames' wire time + turnaround %.1f ms\n",
                                   qPrintable(figures(backup.own, 1)), qPrintable(figures(backup.wall, 1)), backupWire)
              << Qt::flush;

        // scan: 247 addresses, 246 of them silent; no retries.
        if (scans > 0) {
            // 247 x 116 = 28652 ms at 9600 bit/s. The address that answers is counted with a full
            // timeout as well.
            const double timeouts = 247.0 * defaultTimeoutMs(8, 7, baud);
            const Series scan = repeat({"scan", "--ports", pty, "--bauds", QString::number(baud), "--verbose"}, scans);
            QList<double> ratios;
            // The wall time is used, so program start and exit count against the goal: 30000 ms
            // against 28652 is a ratio of 1.047.
            for (double wall : scan.wall)
                ratios << wall / timeouts;
            out() << QString::asprintf("scan     own %s, wall %s; sum of its timeouts %.0f ms, wall / sum %s "
                                       "(goal <= 1.10)\n",
                                       qPrintable(figures(scan.own, 1)), qPrintable(figures(scan.wall, 1)), timeouts,
                                       qPrintable(figures(ratios, 3)))
                  << Qt::flush;
        }
        sim.terminate();
        sim.waitForFinished(5000);
    }
    return 0;
}
