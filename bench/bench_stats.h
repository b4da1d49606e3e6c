/*
 * Shared output stream and small statistics for the benchmarks; an empty list yields 0 or a dash
 * instead of failing.
 */
#pragma once

#include <QList>
#include <QString>
#include <QTextStream>
#include <algorithm>

// Figures go to stdout as they come: a long run shows its progress.
inline QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// 4, 1, 3, 2 gives 2.5.
inline double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2;
}

// min / median / max
inline QString figures(const QList<double> &values, int decimals)
{
    // Without values there is no minimum or maximum to dereference.
    if (values.isEmpty())
        return QStringLiteral("-");
    const auto text = [decimals](double v) { return QString::number(v, 'f', decimals); };
    return QStringLiteral("%1 / %2 / %3")
        .arg(text(*std::min_element(values.begin(), values.end())), text(median(values)),
             text(*std::max_element(values.begin(), values.end())));
}
