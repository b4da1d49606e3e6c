// kv37ctl watch --plant: the lines of a plant at once.
#include "kv37ctl.h"

#include "plant_runner.h"
#include "reading_status.h"
#include "system_sio.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QThread>
#include <cmath>
#include <atomic>
#include <mutex>

// Prepares the plant file, the record and the broker before any line starts, so a failure there
// returns early with no threads to stop. After that the runner's threads report through the two
// observers while this thread polls for the end.
int Kv37Ctl::watchPlant()
{
    QString error;
    const std::optional<QList<PlantLine>> lines = readPlantFile(m_options.plant, &error);
    if (!lines) {
        note(QStringLiteral("kv37ctl: ") + error);
        return ExitUsage;
    }
    CsvRecord record(CsvRecord::plantColumns());
    record.setSyncIntervalMs(1000);
    if (!openRecord(record))
        return ExitUsage;
    int brokerStatus = ExitDone;
    const std::unique_ptr<MqttPublisher> broker = startBroker(&brokerStatus);
    if (brokerStatus != ExitDone)
        return brokerStatus;

    // Same order as lines: the runner and both observers identify a line by its index.
    QVector<int> ports;
    for (const PlantLine &line : *lines)
        ports << m_ports.numberOf(line.port);
    // Each line's thread gets a layer of its own, over the same table.
    const PortTable table = m_ports.table();
    // Both lambdas copy the table, so the lines' threads do not reach into m_ports.
    PlantRunner runner(*lines, ports, [table] { return makeSystemSio([table] { return table; }); });
    runner.setRounds(m_options.count);
    runner.setIntervalMs(int(std::llround(m_options.intervalS * 1000)));
    if (m_options.timeoutMs > 0)
        runner.setTimeoutMs(m_options.timeoutMs);

    // Keeps the output of different lines from mixing; it covers both streams and the record.
    std::mutex output;
    // Written by the lines' threads, read by this one.
    std::atomic_int result{ExitDone};
    // Set under the mutex at the first failed write, so later readings skip the record and the
    // message appears once. The polling loop sees it and stops the runner.
    std::atomic_bool recordFailed{false};
    runner.setObserver([&](int index, const BusReading &r) {
        const QString &name = lines->at(index).name;
        if (broker) {
            broker->publish({r.row.time, name, r.address, r.module.id, r.row.ch1, r.row.ch2, r.row.module, r.row.status});
            broker->publishState(name, r.address, busStateWord(r.module.state));
        }
        std::lock_guard<std::mutex> guard(output);
        printBusReading(r, name);
        if (record.isOpen() && !recordFailed && !record.append(name, r.address, r.row)) {
            note(QStringLiteral("kv37ctl: cannot write %1: %2; recording stopped after %3 row(s)")
                     .arg(m_options.csv, record.errorString())
                     .arg(record.rows()));
            recordFailed = true;
        }
        // Skips good readings, for which the status is ExitDone and converts to false. The latest
        // failure replaces an earlier one, and a later good reading does not clear it.
        if (const CtlExit failed = exitForReading(r.row.status))
            result = failed;
    });
    runner.setLineObserver([&](int index, bool up, int reason) {
        const PlantLine &line = lines->at(index);
        std::lock_guard<std::mutex> guard(output);
        if (up)
            note(QStringLiteral("kv37ctl: line %1 (%2): reading %3 module(s)")
                     .arg(line.name, printablePortName(line.port))
                     .arg(line.addresses.size()));
        else
            note(QStringLiteral("kv37ctl: line %1 (%2) is down: %3; trying again every %4 s while the others go on")
                     .arg(line.name, printablePortName(line.port),
                          reason == SioClosed ? QStringLiteral("the port went away") : openReason(reason))
                     .arg(PlantRunner::kRetryMs / 1000));
    });

    QElapsedTimer clock;
    clock.start();
    runner.start();
    while (!runner.finished()) {
        // Asks for a stop but does not leave the loop, so stop() may be called again on each pass
        // until the runner has finished.
        if (stopRequested() || recordFailed)
            runner.stop();
        // With a count, a line that is down does not hold the others' end.
        bool over = m_options.count > 0;
        // Ends at the first line that is neither done nor down. With three lines, two done and one
        // down, over stays true and the run ends; without a count it starts false.
        for (int i = 0; over && i < lines->size(); ++i)
            over = runner.doneOrDown(i);
        if (over)
            runner.stop();
        if (m_stop)
            m_stop->sleep(50);
        else
            QThread::msleep(50);
    }
    // The observers hold references to locals of this function, so the threads must be finished
    // before it reads the figures and returns.
    runner.wait();

    // One line that never came up is enough for ExitPort, even if the others read well. A line
    // lost later only adds "down at the end" to its summary.
    bool neverUp = false;
    for (int i = 0; i < lines->size(); ++i) {
        const BusFigures f = runner.figures(i);
        neverUp = neverUp || !runner.everUp(i);
        note(QStringLiteral("kv37ctl: line %1: %2 reading(s), %3 without reply; %4 readings/s%5")
                 .arg(lines->at(i).name)
                 .arg(f.readings)
                 .arg(f.misses)
                 .arg(f.readingsPerSecond, 0, 'f', 1)
                 .arg(runner.up(i) ? QString() : QStringLiteral("; down at the end")));
    }
    // Comes after the wait, so that the last readings have been handed over before the publisher
    // is ended.
    const int delivered = stopBroker(broker.get());
    if (recordFailed)
        return ExitUsage;
    if (stopRequested())
        note(QStringLiteral("kv37ctl: stopped after %1 s").arg(clock.elapsed() / 1000.0, 0, 'f', 1));
    if (neverUp)
        return ExitPort;
    // A failed reading outranks undelivered messages; the broker's status counts only when no
    // reading failed.
    return result == ExitDone ? delivered : result.load();
}
