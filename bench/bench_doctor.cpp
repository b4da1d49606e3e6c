// The line doctor and the rescue against the kv37sim program on a
// pseudo-terminal, through the Qt SerialPort backend, at their defaults:
// per cause, whether it is named right, the time to the finding against the
// sum of the listening, the wire times and the reply windows of what was sent,
// and the longest probe window against its need; then the rescue's time from
// the power cycle to its report.
#include "bench_stats.h"
#include "line_doctor.h"
#include "qt_sio.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <chrono>
#include <cmath>
#include <csignal>
#include <thread>

namespace {

struct Cause {
    const char *name;
    QStringList sim;     // kv37sim's options
    int address;         // the station address in use
    DoctorCause expected;
};

const Cause kCauses[] = {
    {"wrong speed", {"--baud", "4800"}, 0, DoctorCause::OtherSettings},
    {"wrong parity", {"--parity", "even"}, 0, DoctorCause::OtherSettings},
    {"wrong stop bits", {"--stop-bits", "2"}, 0, DoctorCause::OtherSettings},
    {"wrong address", {"--address", "17"}, 5, DoctorCause::OtherSettings},
    {"echoing adapter", {"--fault", "localecho"}, 0, DoctorCause::Echo},
    {"second master", {"--fault", "chatter"}, 0, DoctorCause::OtherMaster},
    {"noise", {"--fault", "noise"}, 0, DoctorCause::Noise},
    {"several modules", {"--address", "3,9"}, 0, DoctorCause::SeveralModules},
    {"swapped wires", {"--fault", "swapped"}, 0, DoctorCause::NoFrames},
    {"nothing connected", {"--fault", "silent"}, 0, DoctorCause::Silence},
};

// The kv37sim program, its pseudo-terminal's path from its first line.
struct Sim {
    QProcess process;
    QString path;

    bool start(const QStringList &options)
    {
        process.start(QStringLiteral(KV37SIM_PATH), options);
        if (!process.waitForStarted(10000))
            return false;
        while (!process.canReadLine()) {
            if (!process.waitForReadyRead(10000))
                return false;
        }
        path = QString::fromUtf8(process.readLine()).trimmed();
        return !path.isEmpty();
    }
    ~Sim()
    {
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
    }
};

// What the run had to spend at the least: the listening, every probe's window
// and those of the exchanges that followed (the reading of the settings, a
// bus's scan, each at most its window).
double budgetMs(const LineDoctor &doctor, const DoctorReport &report, int scanned)
{
    double total = report.listenMs;
    for (const FramingTrial &trial : report.trials)
        total += trial.windowMs;
    if (report.found && report.modules.size() < 2)
        total += doctor.windowMs(report.framing, 8, 9) + doctor.windowMs(report.framing, 8, 7);
    if (report.modules.size() >= 2)
        total += scanned * doctor.windowMs(report.framing, 8, 7);
    return total;
}

// The wire time of the probe and its reply plus the turnaround: what a probe
// window must at least hold. The window adds the module's 3.5 characters of
// end-of-frame silence.
double wireNeedMs(const FramingTrial &trial, int turnaroundMs)
{
    return trial.framing.wireTimeMs(8 + 15) + turnaroundMs;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption repeatsOption(QStringLiteral("repeats"), QStringLiteral("Runs per cause (default 3)."),
                                           QStringLiteral("N"), QStringLiteral("3"));
    parser.addOption(repeatsOption);
    parser.process(app);
    const int repeats = qMax(1, parser.value(repeatsOption).toInt());

    out() << "The doctor at its defaults (listening " << LineDoctor::kListenMs << " ms, turnaround "
          << LineDoctor::kTurnaroundMs << " ms, a bus asked at 1-247), " << repeats << " run(s) per cause.\n"
          << "time: to the finding, in s, min / median / max; budget: the listening plus the windows of what was sent;\n"
          << "window/need: the longest probe window against the wire time of probe and reply plus the turnaround.\n\n"
          << Qt::flush;
    out() << QStringLiteral("%1 %2 %3 %4 %5 %6\n")
                 .arg(QStringLiteral("cause"), -18)
                 .arg(QStringLiteral("named"), -20)
                 .arg(QStringLiteral("time s"), -22)
                 .arg(QStringLiteral("time/budget"), -20)
                 .arg(QStringLiteral("probes"), -7)
                 .arg(QStringLiteral("window/need"));
    bool allRight = true;
    double longestRatio = 0;
    QString longestAt;
    for (const Cause &cause : kCauses) {
        QList<double> seconds;
        QList<double> ratios;
        QString named;
        int probes = 0;
        double windowRatio = 0;
        for (int i = 0; i < repeats; ++i) {
            Sim sim;
            if (!sim.start(cause.sim)) {
                out() << cause.name << ": kv37sim did not start\n";
                return 1;
            }
            const PortTable table{{1, sim.path}};
            QtSioBackend sio([table] { return table; });
            LineDoctor doctor(sio, systemTickCount);
            int scanned = 0;
            doctor.setProgress([&scanned](const DoctorProgress &p) {
                if (p.step == DoctorProgress::Step::Scanning)
                    scanned = p.scanned + 1;
            });
            QElapsedTimer clock;
            clock.start();
            const DoctorReport report = doctor.examine(1, LineSettings{LineFraming{}, cause.address});
            const double ms = clock.nsecsElapsed() / 1e6;
            seconds << ms / 1000;
            ratios << ms / budgetMs(doctor, report, scanned);
            probes = int(report.trials.size());
            const bool right = report.cause == cause.expected;
            allRight = allRight && right;
            named = doctorCauseName(report.cause) + (right ? QStringLiteral(" ok") : QStringLiteral(" WRONG"));
            for (const FramingTrial &trial : report.trials) {
                if (trial.windowMs <= 0)
                    continue;
                const double ratio = trial.windowMs / wireNeedMs(trial, report.turnaroundMs);
                windowRatio = qMax(windowRatio, ratio);
                if (ratio > longestRatio) {
                    longestRatio = ratio;
                    longestAt = QStringLiteral("%1: %2 ms for %3 ms of wire time and turnaround")
                                    .arg(trial.framing.text())
                                    .arg(trial.windowMs)
                                    .arg(wireNeedMs(trial, report.turnaroundMs), 0, 'f', 1);
                }
            }
        }
        out() << QStringLiteral("%1 %2 %3 %4 %5 %6\n")
                     .arg(QLatin1String(cause.name), -18)
                     .arg(named, -20)
                     .arg(figures(seconds, 2), -22)
                     .arg(figures(ratios, 3), -20)
                     .arg(probes, -7)
                     .arg(windowRatio, 0, 'f', 2)
              << Qt::flush;
    }
    out() << "\nevery cause named right: " << (allRight ? "yes" : "NO") << "\nlongest window against its need: "
          << QString::number(longestRatio, 'f', 2) << " (" << longestAt << ")\n\n"
          << Qt::flush;

    // The rescue: the module at 4800 8E2, address 17, switched off and on 2 s
    // into the rescue (SIGUSR1 to kv37sim), from then to the report.
    QList<double> fromPowerCycle;
    QList<double> attempts;
    for (int i = 0; i < repeats; ++i) {
        Sim sim;
        if (!sim.start({"--baud", "4800", "--parity", "even", "--stop-bits", "2", "--address", "17"}))
            return 1;
        const PortTable table{{1, sim.path}};
        QtSioBackend sio([table] { return table; });
        LineDoctor doctor(sio, systemTickCount);
        const auto pid = pid_t(sim.process.processId());
        std::chrono::steady_clock::time_point cycled;
        std::thread power([&cycled, pid] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));
            cycled = std::chrono::steady_clock::now();
            ::kill(pid, SIGUSR1);
        });
        const RescueReport report = doctor.rescue(1);
        const auto done = std::chrono::steady_clock::now();
        power.join();
        if (report.outcome != RescueReport::Outcome::Reset) {
            out() << "rescue: " << rescueOutcomeName(report.outcome) << "\n";
            continue;
        }
        fromPowerCycle << std::chrono::duration<double, std::milli>(done - cycled).count();
        attempts << report.attempts;
    }
    out() << "rescue, power cycle to report, ms: " << figures(fromPowerCycle, 0) << " (" << fromPowerCycle.size()
          << " of " << repeats << " reset; enter-debug writes sent: " << figures(attempts, 0) << ")\n"
          << Qt::flush;
    return allRight ? 0 : 1;
}
