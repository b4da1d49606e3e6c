#pragma once

#include "bench_stats.h"
#include "console_rig.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTextBlock>
#include <QTextStream>
#include <algorithm>
#include <sys/resource.h>

// Before the QApplication: the benchmarks need no display.
inline void useOffscreenPlatform()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

inline long maxRssKb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}
