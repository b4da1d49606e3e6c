#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtTest>

#ifdef Q_OS_LINUX
#include <signal.h>
#endif

// What a program run as a process gave.
struct Run {
    int status = -1;  // -1: it crashed or did not end in time
    QString out;
    QString err;
};

// Runs a program as a process while this event loop goes on serving (a
// virtual module, a gateway); kills it after deadlineMs.
inline Run runProgram(const QString &program, const QStringList &arguments, int deadlineMs = 60000)
{
    QProcess process;
    process.start(program, arguments);
    const bool ended = QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, deadlineMs);
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    Run run;
    run.status = ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

#ifdef Q_OS_LINUX
// What a program whose memory is watched may hold at most. Under the
// sanitizers their own bookkeeping comes on top.
inline qint64 memoryLimitKiB()
{
    return qEnvironmentVariableIsSet("ASAN_OPTIONS") ? 300 * 1024 : 100 * 1024;
}

// The environment of a program whose memory is watched: under
// AddressSanitizer a small quarantine, so that the freed memory it keeps for
// its checks does not pass for memory the program holds.
inline QProcessEnvironment watchedEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (env.contains(QStringLiteral("ASAN_OPTIONS")))
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":quarantine_size_mb=8"));
    return env;
}

// A program run while its memory is watched: the most it held (VmHWM), and
// a signal that can be sent once it has run a while.
struct WatchedRun {
    int status = -1;           // -1: crashed or killed at the deadline
    QString err;
    qint64 peakKiB = 0;
    qint64 msAfterSignal = -1; // from the signal to the end
};

inline qint64 peakKiBOf(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// Runs program; with signal, sends it after signalAfterMs. Kills it at deadlineMs.
inline WatchedRun runWatched(const QString &program, const QStringList &arguments, int deadlineMs, int signal = 0,
                             int signalAfterMs = 0)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setProcessEnvironment(watchedEnvironment());
    process.start(program, arguments);
    process.waitForStarted();
    WatchedRun run;
    QElapsedTimer clock;
    clock.start();
    qint64 signalledAt = -1;
    while (process.state() != QProcess::NotRunning && clock.elapsed() < deadlineMs) {
        run.peakKiB = qMax(run.peakKiB, peakKiBOf(process.processId()));
        if (signal && signalledAt < 0 && clock.elapsed() >= signalAfterMs) {
            ::kill(pid_t(process.processId()), signal);
            signalledAt = clock.elapsed();
        }
        // Drain its output, so that it never waits on a full pipe.
        process.readAllStandardOutput();
        run.err += QString::fromUtf8(process.readAllStandardError());
        process.waitForFinished(50);
    }
    const bool ended = process.state() == QProcess::NotRunning;
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    if (signalledAt >= 0 && ended)
        run.msAfterSignal = clock.elapsed() - signalledAt;
    run.err += QString::fromUtf8(process.readAllStandardError());
    run.status = ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}
#endif
