#pragma once

#include "console_rig.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTextBlock>
#include <QTextStream>
#include <algorithm>
#include <sys/resource.h>

// Figures go to stdout as they come: a long run shows its progress.
inline QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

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

inline double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2;
}
