// The bus view's figures: readings per second on a bus of 32 virtual
// modules (the kv37sim program) at 9600 and 115200 bit/s against the line's
// limit, with and without a silent module; memory after a simulated day of
// 32 modules at full rate (fake clock, fake line); CPU of the window at full
// rate. Prints figures, checks nothing.
#include "bus_poller.h"
#include "bus_window.h"
#include "fake_line.h"
#include "qt_sio.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTextStream>
#include <QTimer>
#include <cmath>
#include <sys/resource.h>

namespace {

constexpr int kModules = 32;
// Has to lie within 1 to kModules, because measureRate takes one module off the divisor when a
// silent one is asked for.
constexpr int kSilent = 5;
constexpr int kSimTurnaroundMs = 5;  // kv37sim's, after each request

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// Ten bits on the line for each byte: 32 bytes take 33.3 ms at 9600 bit/s and 2.8 ms at 115200.
// The factor 1000.0 makes the division a floating-point one.
double wireMs(int bytes, int baud)
{
    return bytes * 10 * 1000.0 / baud;
}

// One reading: channels (8 + 9 bytes), module temperature (8 + 7 bytes).
double readingLimitMs(int baud, bool requests = true)
{
    // At 9600 bit/s the 32 bytes and two turnarounds give 43.3 ms, or 23.1 readings a second; the
    // 16 reply bytes alone give 26.7 ms, or 37.5 a second.
    const int bytes = requests ? 8 + 9 + 8 + 7 : 9 + 7;
    return wireMs(bytes, baud) + 2 * kSimTurnaroundMs;
}

// Resident memory of this process from Linux's /proc, in kB, or -1 if it cannot be read. The label
// "VmRSS:" is six characters long; what follows is padding, the number and the unit, so the number
// is the first word after trimming.
long rssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// User plus system time used so far, for the whole process or for the calling thread depending on
// who. The absolute value includes start-up, so callers take the difference of two calls.
double cpuMs(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    auto ms = [](const timeval &t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Declare it before the backend and link that use its terminal: locals are destroyed in reverse
// order, so the simulator then goes last and the link does not lose its far end while it still
// exists.
struct Sim {
    QProcess process;
    QString pty;

    // Call once per object. pty is set when this returns true; the simulator prints the path as
    // its first line, which also serves as the sign that it is ready.
    bool start(int baud, bool silent)
    {
        QStringList arguments{"--address", QStringLiteral("1-%1").arg(kModules), "--baud", QString::number(baud)};
        if (silent)
            arguments << "--fault-at" << QStringLiteral("%1:silent").arg(kSilent);
        process.start(QStringLiteral(KV37SIM_PATH), arguments);
        if (!process.waitForReadyRead(5000))
            return false;
        pty = QString::fromLocal8Bit(process.readLine()).trimmed();
        return true;
    }
    ~Sim()
    {
        process.terminate();
        process.waitForFinished(5000);
    }
};

// All zeros when the run could not start, so the caller's report goes on with the next figures.
struct Rate {
    double total = 0;     // good readings a second, all modules
    double perModule = 0; // of the modules that answer
    int silenceMs = 0;    // what the link leaves quiet after each answer
};

// Rounds back to back for `seconds` through the real serial backend.
Rate measureRate(int baud, bool silent, double seconds)
{
    Sim sim;
    if (!sim.start(baud, silent)) {
        out() << "  kv37sim did not start\n";
        return {};
    }
    // The path is looked up through sim at each call, under the port number 1 that the link then
    // opens.
    QtSioBackend sio([&sim] { return PortTable{{1, sim.pty}}; });
    ModbusLink link(sio, systemTickCount);
    if (link.open(1, baud) != SioOk) {
        out() << "  the pseudo-terminal did not open\n";
        return {};
    }
    BusPoller poller(link, systemTickCount);
    QVector<int> addresses;
    for (int a = 1; a <= kModules; ++a)
        addresses << a;
    poller.setAddresses(addresses);
    // A first round to warm up: the simulator's first answer may take 10 ms more.
    poller.round();
    poller.setAddresses(addresses);
    int good = 0;
    // Set after the warm-up round so that its readings are left out. Readings of a silent module
    // have another status and do not add to the count.
    poller.setObserver([&good](const BusReading &r) { good += r.row.status == QLatin1String("ok") ? 1 : 0; });
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < seconds * 1000)
        poller.round();
    // The loop tests the time between rounds, so the last round runs past the end. Dividing by the
    // real time keeps the rate right: a run of 20 s that ends at 20.4 s is divided by 20.4.
    const double s = clock.elapsed() / 1000.0;
    Rate rate;
    rate.silenceMs = link.silenceMs();
    rate.total = good / s;
    // With one module silent the total is shared by the 31 that answer, which makes the figure
    // comparable with a run where all 32 do.
    rate.perModule = rate.total / (silent ? kModules - 1 : kModules);
    return rate;
}

void rates(double seconds)
{
    out() << "== readings per second, 32 modules of kv37sim on a pseudo-terminal, rounds back to back, " << seconds
          << " s each\n"
          << "   limit: 1000 / (wire time of both requests and replies + 2 x 5 ms turnaround of the simulator);\n"
          << "   a pseudo-terminal carries the requests at once (only the simulator's replies are paced), so the\n"
          << "   limit without the requests' wire time is given too\n";
    for (const int baud : {9600, 115200}) {
        // Each run starts a simulator of its own, so the silent module of the second run leaves no
        // trace in the next speed's first run.
        const Rate all = measureRate(baud, false, seconds);
        const Rate oneSilent = measureRate(baud, true, seconds);
        const double limit = 1000.0 / readingLimitMs(baud);
        const double ptyLimit = 1000.0 / readingLimitMs(baud, false);
        // RTU ends a frame with 3.5 characters of silence: the link leaves it after each answer.
        const double rtuLimit = 1000.0 / (readingLimitMs(baud) + 2 * all.silenceMs);
        // The silence counts twice because a reading is two exchanges. With 4 ms of it at 9600
        // bit/s, 43.3 ms would become 51.3 ms and the limit would fall from 23.1 to 19.5 readings
        // a second.
        const double rtuPtyLimit = 1000.0 / (readingLimitMs(baud, false) + 2 * all.silenceMs);
        out() << QString::asprintf("%6d bit/s: %.1f readings/s; limit %.1f (%.0f %%), without the requests' wire time "
                                   "%.1f (%.0f %%)\n",
                                   baud, all.total, limit, 100 * all.total / limit, ptyLimit, 100 * all.total / ptyLimit);
        out() << QString::asprintf("              with the %d ms of silence after each answer: limit %.1f (%.0f %%), "
                                   "without the requests' wire time %.1f (%.0f %%)\n",
                                   all.silenceMs, rtuLimit, 100 * all.total / rtuLimit, rtuPtyLimit,
                                   100 * all.total / rtuPtyLimit);
        // The percentage is the change for a module that still answers: 0.70 against 0.72 readings
        // a second prints as -2.8 %. It shows how much waiting for the silent one costs the
        // others.
        out() << QString::asprintf("              module %d silent: %.1f readings/s, %.3f a module against %.3f "
                                   "(%+.1f %%; its share 1/32 = 3.1 %%)\n",
                                   kSilent, oneSilent.total, oneSilent.perModule, all.perModule,
                                   100 * (oneSilent.perModule / all.perModule - 1))
              << Qt::flush;
    }
}

// A day of 32 modules at full rate on the fake clock, into a series store a module.
void memory(double hours)
{
    out() << "\n== memory: 32 modules at full rate, 115200 bit/s, on the fake clock, " << hours << " h\n" << Qt::flush;
    QVector<quint8> list;
    QVector<int> addresses;
    for (int a = 1; a <= kModules; ++a) {
        list << quint8(a);
        addresses << a;
    }
    // Link and poller both run on this line's clock, so time passes as fast as the rounds can be
    // computed and not as in the real world.
    FakeLine line(list, SimFraming{115200, SimFraming::Parity::None, 1});
    ModbusLink link(line, line.tick());
    link.open(1, 115200);
    // The real date is read once and the fake clock added to it, so that timestamps advance with
    // simulated time. Reading the date at each call would squeeze a day of readings into the few
    // moments the run takes.
    const qint64 epoch = QDateTime::currentMSecsSinceEpoch();
    BusPoller poller(link, line.tick(), [&line, epoch] { return QDateTime::fromMSecsSinceEpoch(epoch + line.clock.now); });
    poller.setAddresses(addresses);
    BusSeries series;
    qint64 readings = 0;
    poller.setObserver([&](const BusReading &r) {
        series.add(r);
        ++readings;
    });
    const long start = rssKb();
    QElapsedTimer clock;
    clock.start();
    // Milliseconds in 32 bits, like the fake clock's limit it is compared with: 24 h are
    // 86,400,000, and the range ends near 1193 h.
    const quint32 end = quint32(hours * 3600 * 1000);
    long hourRss = 0;
    while (line.clock.now < end) {
        poller.round();
        // Emptied after every round, so that the fake line's own record does not grow and count as
        // memory of the bus view's classes.
        line.sent.clear();
        // Taken once, after the first round that ends at or past one hour. It shows how much
        // growth comes later; in a shorter run it stays 0.
        if (!hourRss && line.clock.now >= 3600 * 1000)
            hourRss = rssKb();
    }
    const long after = rssKb();
    // One module stands for the others, since each is polled in the same rounds.
    const SeriesStore *store = series.store(1);
    out() << QString::asprintf("   %lld readings (%.1f a second), %d points a module's series (CH1), "
                               "RSS %.1f MB at the start, %.1f MB after 1 h, %.1f MB after %.0f h (+%.1f MB); "
                               "%.0f s to simulate\n",
                               readings, readings / (hours * 3600), store ? store->size(SeriesStore::Ch1) : 0,
                               start / 1024.0, hourRss / 1024.0, after / 1024.0, hours, (after - start) / 1024.0,
                               clock.elapsed() / 1000.0)
          << Qt::flush;
}

// The bus view on the kv37sim program at 115200 bit/s, rounds back to back, shown, a trend open.
void windowCpu(double seconds)
{
    out() << "\n== CPU of the bus view: 32 modules of kv37sim at 115200 bit/s, rounds back to back, " << seconds
          << " s, the window shown (offscreen) with a trend open\n"
          << Qt::flush;
    Sim sim;
    if (!sim.start(115200, false)) {
        out() << "   kv37sim did not start\n";
        return;
    }
    const QString pty = sim.pty;
    // Both lambdas hold the path by value, so the backend they make depends on no local variable
    // here, whichever thread creates or uses it.
    const WorkerLineFactory factory = [pty] {
        return WorkerLine{std::make_unique<QtSioBackend>([pty] { return PortTable{{1, pty}}; }), systemTickCount};
    };
    Dialogs dialogs;
    // Answers yes to each confirmation, because nobody is there to close a dialog and the run
    // would hang.
    dialogs.confirm = [](QWidget *, const QString &) { return true; };
    frmBus view(1, LineFraming{115200}, factory, dialogs);
    view.show();
    QString why;
    if (!view.startUnattended(QStringLiteral("1-%1").arg(kModules), QString(), &why)) {
        out() << "   did not start: " << why << "\n";
        return;
    }
    QEventLoop loop;
    // The window works through events, so time has to pass inside a loop. These two seconds keep
    // start-up out of the figures; the trend is opened afterwards and before the counters are
    // read.
    QTimer::singleShot(2000, &loop, &QEventLoop::quit);  // the first rounds
    loop.exec();
    view.openTrend(7);
    const int readingsBefore = view.readings();
    const double processBefore = cpuMs(RUSAGE_SELF);
    // RUSAGE_THREAD is Linux's figure for the calling thread, here the one that runs the window.
    // It must be read on this thread both times.
    const double guiBefore = cpuMs(RUSAGE_THREAD);
    QElapsedTimer clock;
    clock.start();
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    const double ms = clock.elapsed();
    // RUSAGE_SELF leaves out child processes, so the simulator's own CPU time is not in it. What
    // the process used beyond the window's thread is printed as the poller's: 900 ms in 30 s would
    // be 3 % of one core.
    const double process = cpuMs(RUSAGE_SELF) - processBefore;
    const double gui = cpuMs(RUSAGE_THREAD) - guiBefore;
    const int readings = view.readings() - readingsBefore;
    out() << QString::asprintf("   %d readings (%.1f a second); CPU %.1f %% of one core in all, of it the window's "
                               "thread %.1f %% and the poller's %.1f %%\n",
                               readings, readings * 1000.0 / ms, 100 * process / ms, 100 * gui / ms,
                               100 * (process - gui) / ms)
          << Qt::flush;
    view.close();
}

} // namespace

int main(int argc, char *argv[])
{
    // QApplication picks its platform in the constructor, so this has to come first. A platform
    // already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Figures of the bus view on 32 virtual modules."));
    parser.addHelpOption();
    const QCommandLineOption seconds(QStringLiteral("seconds"), QStringLiteral("Length of each rate run (default 20)."),
                                     QStringLiteral("s"), QStringLiteral("20"));
    const QCommandLineOption hours(QStringLiteral("hours"), QStringLiteral("Simulated hours of the memory run (default 24)."),
                                   QStringLiteral("h"), QStringLiteral("24"));
    const QCommandLineOption cpuSeconds(QStringLiteral("cpu-seconds"),
                                        QStringLiteral("Length of the window's CPU run (default 30)."), QStringLiteral("s"),
                                        QStringLiteral("30"));
    const QCommandLineOption ratesOnly(QStringLiteral("rates-only"), QStringLiteral("Only the rates."));
    parser.addOptions({seconds, hours, cpuSeconds, ratesOnly});
    parser.process(app);
    // Four runs of this length, two at each speed. The lower bounds also catch text that is not a
    // number, which converts to 0; for the memory run 0.01 h is 36 simulated seconds.
    rates(qMax(1.0, parser.value(seconds).toDouble()));
    if (parser.isSet(ratesOnly))
        return 0;
    memory(qMax(0.01, parser.value(hours).toDouble()));
    windowCpu(qMax(1.0, parser.value(cpuSeconds).toDouble()));
    return 0;
}
