#pragma once

#include "bench_support.h"
#include "kv37sim.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <memory>

// The console shown with COM1 open on the virtual module; null, with the
// reason printed, if the module or the port would not start.
inline std::unique_ptr<ConsoleRig> consoleOnVirtualModule(SimServer &sim, const char *bench)
{
    QString error;
    if (!sim.start(&error)) {
        out() << bench << ": cannot start the virtual module: " << error << Qt::endl;
        return nullptr;
    }
    auto rig = std::make_unique<ConsoleRig>(PortTable{{1, sim.slavePath()}});
    rig->window->show();
    if (!rig->open(1)) {
        out() << bench << ": COM1 (" << sim.slavePath() << ") did not open; messages: "
              << rig->messages.join(QStringLiteral(" | ")) << Qt::endl;
        return nullptr;
    }
    return rig;
}

struct CpuUse {
    double wallMs;
    double cpuMs;
    double percent() const { return 100.0 * cpuMs / wallMs; }
};

// Runs the event loop for the given time and measures this process's CPU over it.
inline CpuUse cpuUseOver(int seconds)
{
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    QElapsedTimer wall;
    const double before = cpuMs();
    wall.start();
    loop.exec();
    return {double(wall.elapsed()), cpuMs() - before};
}
