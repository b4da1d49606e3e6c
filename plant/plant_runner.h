#pragma once

#include "bus_poller.h"
#include "plant_file.h"
#include "sio.h"

#include <QList>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Watches the lines of a plant at once: each line on a thread of its own,
// with a serial layer, a link and a bus poller of its own, so that no line
// waits for another. A line whose port does not open or goes away (an
// adapter unplugged, a gateway gone) is marked down and opened again every
// kRetryMs while the others go on.
class PlantRunner
{
public:
    // Makes a serial layer for one line's thread; called on that thread.
    using SioFactory = std::function<std::unique_ptr<SioBackend>()>;
    // From the lines' threads: one reading of one module of line `line`.
    using Observer = std::function<void(int line, const BusReading &reading)>;
    // From the lines' threads: a line came up, or went down (reason: the
    // sio result of a failed open, or SioClosed when an open port went away).
    using LineObserver = std::function<void(int line, bool up, int reason)>;

    static constexpr int kRetryMs = 2000;
    // A gateway's share of each reply's deadline beside its connection's round trips.
    static constexpr int kGatewayAllowanceMs = 200;

    // ports: each line's port number in the layers the factory makes.
    PlantRunner(QList<PlantLine> lines, QVector<int> ports, SioFactory factory);
    ~PlantRunner();
    PlantRunner(const PlantRunner &) = delete;
    PlantRunner &operator=(const PlantRunner &) = delete;

    void setObserver(Observer observer) { m_observer = std::move(observer); }
    void setLineObserver(LineObserver observer) { m_lineObserver = std::move(observer); }
    // Rounds each line reads before it ends; 0: until stop().
    void setRounds(int rounds) { m_rounds = rounds; }
    // Between the starts of a line's rounds; 0: back to back.
    void setIntervalMs(int ms) { m_intervalMs = ms; }
    // A deadline of its own for every request; 0: wire times and turnaround.
    void setTimeoutMs(int ms) { m_timeoutMs = ms; }

    const QList<PlantLine> &lines() const { return m_lines; }
    void start();
    // Asks every line to end after its current reading.
    void stop() { m_stop = true; }
    bool stopping() const { return m_stop; }
    // Waits until every line has ended (its rounds done, or stopped).
    void wait();
    bool finished() const;
    // A line's figures as its poller last gave them, and whether it is up.
    BusFigures figures(int line) const;
    bool up(int line) const;
    // Whether a line has ever opened.
    bool everUp(int line) const;
    // Whether a line is done with its rounds (or stopped), or down after a
    // try: with a count of rounds, the run is over once every line is either.
    bool doneOrDown(int line) const;

private:
    struct State {
        std::atomic_bool up{false};
        std::atomic_bool everUp{false};
        std::atomic_bool tried{false};
        std::atomic_bool done{false};
        mutable std::mutex lock;
        BusFigures figures;
    };
    void runLine(int index);
    // Waits ms, or less when a stop is asked for; false when it was.
    bool pause(int ms) const;

    QList<PlantLine> m_lines;
    QVector<int> m_ports;
    SioFactory m_factory;
    Observer m_observer;
    LineObserver m_lineObserver;
    int m_rounds = 0;
    int m_intervalMs = 0;
    int m_timeoutMs = 0;
    std::atomic_bool m_stop{false};
    std::vector<std::unique_ptr<State>> m_states;
    std::vector<std::unique_ptr<QThread>> m_threads;
};
