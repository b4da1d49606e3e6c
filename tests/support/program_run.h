#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtTest>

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
