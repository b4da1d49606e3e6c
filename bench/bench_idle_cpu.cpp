#include "bench_support.h"
#include "kv37sim.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace {

long contextSwitches()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

} // namespace

int main(int argc, char *argv[])
{
    useOffscreenPlatform();
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("CPU use of the console with an open, idle port."));
    parser.addHelpOption();
    QCommandLineOption secondsOption(QStringLiteral("seconds"), QStringLiteral("Length of the run (default 30)."),
                                     QStringLiteral("n"), QStringLiteral("30"));
    parser.addOption(secondsOption);
    parser.process(app);
    const int seconds = qMax(parser.value(secondsOption).toInt(), 1);

    SimServer sim;
    QString error;
    if (!sim.start(&error)) {
        out() << "bench_idle_cpu: cannot start the virtual module: " << error << Qt::endl;
        return 1;
    }
    ConsoleRig rig(PortTable{{1, sim.slavePath()}});
    rig.window->show();
    if (!rig.open(1)) {
        out() << "bench_idle_cpu: COM1 (" << sim.slavePath() << ") did not open; messages: "
              << rig.messages.join(QStringLiteral(" | ")) << Qt::endl;
        return 1;
    }
    out() << "bench_idle_cpu: main window shown (platform " << QGuiApplication::platformName() << "), COM1 open on "
          << sim.slavePath() << ", nothing sent\n";
    out() << "note: the virtual module runs in this process too; it idles (no requests) and its cost is included\n";
    out() << "running the event loop for " << seconds << " s ..." << Qt::endl;

    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    QElapsedTimer wall;
    const double cpuBefore = cpuMs();
    const long switchesBefore = contextSwitches();
    wall.start();
    loop.exec();
    const double wallMs = double(wall.elapsed());
    const double cpu = cpuMs() - cpuBefore;
    const long switches = contextSwitches() - switchesBefore;

    const double percent = 100.0 * cpu / wallMs;
    out() << QString::asprintf("wall %.1f s, CPU %.1f ms (user + system), %.2f %% of one core\n", wallMs / 1000,
                               cpu, percent);
    out() << QString::asprintf("context switches %.1f per second (the 50 ms poll alone is 20)\n",
                               switches * 1000.0 / wallMs);
    out() << "port still open: " << (rig.window->comm().PortOpen() ? "yes" : "no")
          << ", message boxes: " << rig.messages.size() << "\n";
    out() << "goal: under 1 % of one core: " << (percent < 1.0 ? "met" : "NOT met") << Qt::endl;
    return 0;
}
