// Backups of the kv37sim program by the kv37ctl program while busy threads
// keep every core loaded: how many backups hold a value that is not the
// module's (goal 0), how many fail, and how long they take.
#include "bench_stats.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// A value of its own in every setting, so that one taken for another shows.
QJsonObject distinctSettings()
{
    // No two of the 17 values are equal, so a register read in place of another cannot pass as
    // right. The keys are the ones looked up again in each saved backup, so a key spelt otherwise
    // than kv37ctl writes it would count as a wrong setting in every successful backup.
    return QJsonObject{
        {"offset1", 11.1},       {"offset2", 22.2},       {"sensor-type", "S"},     {"out1-high", 123.4},
        {"out2-high", 234.5},    {"out1-low", -10},       {"out2-low", 7.7},        {"out1-value", 4000},
        {"out2-value", 12},      {"out1-full-scale", 999}, {"out2-full-scale", -3}, {"out1-mode", "4-20mA"},
        {"out2-mode", "0-20mA"}, {"address", 17},         {"baud", 19200},          {"parity", "even"},
        {"stop-bits", 2},
    };
}

// A status of -1 stands for a program that did not start, did not finish in time or crashed;
// otherwise it is the exit code. main counts whatever is not 0 as a failed backup.
struct Result {
    int status = -1;
    double ms = 0;
    QByteArray err;
};

QString ctlPath = QStringLiteral(KV37CTL_PATH);

// Blocks until the program ends. The clock starts before the process does, so ms includes loading
// the program, which under full load can be a good part of the time.
Result runCtl(const QStringList &arguments)
{
    QProcess process;
    QElapsedTimer clock;
    clock.start();
    process.start(ctlPath, arguments);
    Result r;
    // waitForFinished is also false when the program could not be started, so that case keeps -1
    // too. After ten minutes the wait gives up, and the destructor of QProcess then kills the
    // program.
    if (process.waitForFinished(600000) && process.exitStatus() == QProcess::NormalExit)
        r.status = process.exitCode();
    r.ms = clock.nsecsElapsed() / 1e6;
    r.err = process.readAllStandardError();
    return r;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Counts kv37ctl backups with a wrong value under CPU load."));
    parser.addHelpOption();
    const QCommandLineOption backupsOption(QStringLiteral("backups"), QStringLiteral("Backups to take (default 100)."),
                                           QStringLiteral("n"), QStringLiteral("100"));
    const QCommandLineOption busyOption(QStringLiteral("busy"),
                                        QStringLiteral("Busy threads (default: one per core)."), QStringLiteral("n"));
    const QCommandLineOption timeoutOption(QStringLiteral("timeout"),
                                           QStringLiteral("kv37ctl's --timeout (default: its own)."),
                                           QStringLiteral("ms"));
    const QCommandLineOption faultOption(QStringLiteral("fault"),
                                         QStringLiteral("kv37sim's --fault, e.g. late or twice (default none)."),
                                         QStringLiteral("mode"), QStringLiteral("none"));
    const QCommandLineOption delayOption(QStringLiteral("delay"), QStringLiteral("kv37sim's --delay for late."),
                                         QStringLiteral("ms"), QStringLiteral("150"));
    const QCommandLineOption ctlOption(QStringLiteral("ctl"),
                                       QStringLiteral("Another kv37ctl to measure, e.g. an earlier build's."),
                                       QStringLiteral("path"));
    parser.addOptions({backupsOption, busyOption, timeoutOption, faultOption, delayOption, ctlOption});
    parser.process(app);
    if (parser.isSet(ctlOption))
        ctlPath = parser.value(ctlOption);
    // Text that is not a number converts to 0, which gives one backup here. For the busy threads 0
    // is a valid choice and means no extra load, so there the lower bound is 0.
    const int backups = qMax(parser.value(backupsOption).toInt(), 1);
    const int busy = parser.isSet(busyOption) ? qMax(parser.value(busyOption).toInt(), 0)
                                              : qMax(QThread::idealThreadCount(), 1);

    QProcess sim;
    sim.start(QStringLiteral(KV37SIM_PATH), {QStringLiteral("--fault"), parser.value(faultOption),
                                             QStringLiteral("--delay"), parser.value(delayOption)});
    if (!sim.waitForReadyRead(5000)) {
        out() << "bench_backup_load: kv37sim did not start" << Qt::endl;
        return 1;
    }
    const QString pty = QString::fromLocal8Bit(sim.readLine()).trimmed();
    // The first two entries are the port. Whatever follows them is what the heading prints through
    // line.mid(2), so further options belong after the port.
    QStringList line{"--port", pty};
    if (parser.isSet(timeoutOption))
        line << "--timeout" << parser.value(timeoutOption);

    // The module holds a value of its own in each setting before the load starts.
    QTemporaryDir dir;
    const QJsonObject expected = distinctSettings();
    const QString source = dir.filePath(QStringLiteral("distinct.json"));
    QFile file(source);
    file.open(QIODevice::WriteOnly);
    file.write(QJsonDocument(QJsonObject{{"format", "kv37ctl backup"}, {"version", 1}, {"settings", expected}})
                   .toJson());
    file.close();
    // The restore runs before the busy threads start and with a long timeout of its own, not the
    // one being measured, so that the reference values get into the module with less risk of a
    // timing failure. Without them no backup could be judged, hence the early return.
    const Result restored = runCtl(QStringList{"--port", pty, "--timeout", "3000", "restore", source});
    if (restored.status != 0) {
        out() << "bench_backup_load: restore failed: " << restored.err << Qt::endl;
        return 1;
    }

    // The threads hold a reference to this flag, so it has to outlive them. Between here and the
    // join there must be no return: destroying a std::thread that is still joinable ends the
    // program.
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < busy; ++i) {
        threads.emplace_back([&stop] {
            // The volatile counter keeps the loop from being optimised down to the flag test
            // alone. Relaxed order is enough because the flag hands over no other data.
            volatile unsigned long spin = 0;
            while (!stop.load(std::memory_order_relaxed))
                spin = spin + 1;
        });
    }
    out() << "bench_backup_load: " << backups << " backups of kv37sim (fault " << parser.value(faultOption)
          << ") by kv37ctl " << (line.size() > 2 ? line.mid(2).join(' ') : QStringLiteral("with its own deadline"))
          << ", " << busy << " busy thread(s)\n"
          << Qt::flush;

    int right = 0;
    int wrong = 0;
    int wrongSettings = 0;
    QMap<int, int> failures;  // exit status -> count
    QList<double> times;
    const QString target = dir.filePath(QStringLiteral("backup.json"));
    for (int i = 0; i < backups; ++i) {
        // Without this a run that exits with 0 but writes nothing would be judged by the file of
        // the run before. Now the open fails, the parsed object is empty and all 17 settings count
        // as wrong.
        QFile::remove(target);
        const Result r = runCtl(line + QStringList{"backup", target});
        // Failed runs are timed as well, so a run that ends at a timeout shows in the maximum.
        times << r.ms;
        if (r.status != 0) {
            ++failures[r.status];
            continue;
        }
        QFile saved(target);
        saved.open(QIODevice::ReadOnly);
        const QJsonObject settings = QJsonDocument::fromJson(saved.readAll()).object().value("settings").toObject();
        int bad = 0;
        // A missing key yields an undefined value, which differs from every expected one. The type
        // counts too: the text "17" does not match the number 17.
        for (auto it = expected.begin(); it != expected.end(); ++it)
            bad += settings.value(it.key()) != it.value() ? 1 : 0;
        if (bad > 0) {
            ++wrong;
            wrongSettings += bad;
        } else {
            ++right;
        }
    }
    stop = true;
    for (std::thread &t : threads)
        t.join();
    sim.terminate();
    sim.waitForFinished(5000);

    QStringList failed;
    for (auto it = failures.cbegin(); it != failures.cend(); ++it)
        failed << QStringLiteral("%1 with status %2").arg(it.value()).arg(it.key());
    // There is at least one backup and each adds a time before its status is looked at, so the
    // list is not empty and both iterators can be dereferenced.
    const auto minmax = std::minmax_element(times.begin(), times.end());
    // Failures are what remains: of 100 backups with 96 right and 1 wrong, 3 failed, listed for
    // instance as "1 with status -1, 2 with status 3".
    out() << QString::asprintf("backups with a wrong value: %d of %d (%d settings; goal 0)\n", wrong, backups,
                               wrongSettings)
          << QString::asprintf("right: %d; failed: %d%s\n", right, backups - right - wrong,
                               failed.isEmpty() ? "" : qPrintable(" (" + failed.join(", ") + ")"))
          << QString::asprintf("time per backup, wall, min / median / max: %.0f / %.0f / %.0f ms\n", *minmax.first,
                               median(times), *minmax.second)
          << Qt::flush;
    // Wrong values and failed backups do not change the exit status; a script has to read the
    // figures. Status 1 means that the simulator or the restore failed.
    return 0;
}
