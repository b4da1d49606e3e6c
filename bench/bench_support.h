#pragma once

#include "bench_stats.h"
#include "console_rig.h"

#include <QApplication>
#include <QCommandLineParser>
#include <sys/resource.h>

// Before the QApplication: the benchmarks need no display.
inline void useOffscreenPlatform()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

// Parses the one number option of a benchmark (e.g. --seconds 30); at least `minimum`.
inline double numberOption(QApplication &app, const QString &description, const QString &name, const QString &help,
                           double fallback, double minimum)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(description);
    parser.addHelpOption();
    const QCommandLineOption option(name, help, QStringLiteral("n"), QString::number(fallback));
    parser.addOption(option);
    parser.process(app);
    return qMax(parser.value(option).toDouble(), minimum);
}

inline long maxRssKb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}
