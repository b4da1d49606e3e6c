/*
 * Measures what the console costs while its port is open and silent. It brings up a virtual module
 * and a console connected to it, lets the event loop run for the chosen time, and compares CPU
 * time and context switches before and after. The exit code is 1 only when this setup fails; a
 * missed goal is just printed.
 */
#include "sim_console.h"

namespace {

long contextSwitches()
{
    // The kernel counts since the process began, voluntary and forced switches apart, so only the
    // difference of two calls says something about a run.
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

} // namespace

int main(int argc, char *argv[])
{
    useOffscreenPlatform();
    QApplication app(argc, argv);
    const int seconds = int(numberOption(app, QStringLiteral("CPU use of the console with an open, idle port."),
                                         QStringLiteral("seconds"), QStringLiteral("Length of the run (default 30)."),
                                         30, 1));
    SimServer sim;
    const auto rig = consoleOnVirtualModule(sim, "bench_idle_cpu");
    if (!rig)
        return 1;
    out() << "bench_idle_cpu: main window shown (platform " << QGuiApplication::platformName() << "), COM1 open on "
          << sim.slavePath() << ", nothing sent\n";
    out() << "note: the virtual module runs in this process too; it idles (no requests) and its cost is included\n";
    out() << "running the event loop for " << seconds << " s ..." << Qt::endl;

    const long switchesBefore = contextSwitches();
    const CpuUse use = cpuUseOver(seconds);
    const long switches = contextSwitches() - switchesBefore;

    out() << QString::asprintf("wall %.1f s, CPU %.1f ms (user + system), %.2f %% of one core\n", use.wallMs / 1000,
                               use.cpuMs, use.percent());
    // Scaled from milliseconds: 900 switches over 30000 ms print as 30.0 per second.
    out() << QString::asprintf("context switches %.1f per second (the 50 ms poll alone is 20)\n",
                               switches * 1000.0 / use.wallMs);
    out() << "port still open: " << (rig->window->comm().PortOpen() ? "yes" : "no")
          << ", message boxes: " << rig->messages.size() << "\n";
    out() << "goal: under 1 % of one core: " << (use.percent() < 1.0 ? "met" : "NOT met") << Qt::endl;
    return 0;
}
