/*
 * Polls several lines in parallel, one thread for each. runLine() opens the port, polls until the
 * port is lost, the rounds are done or a stop is asked for, and opens it again after a loss.
 * Threads and callers meet in State, whose flags are atomic and whose figures have a lock. The
 * observers and the round, interval and timeout settings are read by the threads without a lock,
 * so they have to be set before start().
 */
#include "plant_runner.h"

#include "modbus_link.h"

#include <QElapsedTimer>
#include <mutex>

PlantRunner::PlantRunner(QList<PlantLine> lines, QVector<int> ports, SioFactory factory)
    : m_lines(std::move(lines))
    , m_ports(std::move(ports))
    , m_factory(std::move(factory))
{
    // Held by pointer, because a State with its atomics and mutex cannot be moved when the vector
    // grows.
    for (int i = 0; i < m_lines.size(); ++i)
        m_states.push_back(std::make_unique<State>());
}

// The threads use this object's members, so they have to end before those are destroyed.
PlantRunner::~PlantRunner()
{
    stop();
    wait();
}

void PlantRunner::start()
{
    m_stop = false;
    for (int i = 0; i < m_lines.size(); ++i) {
        m_threads.push_back(std::unique_ptr<QThread>(QThread::create([this, i] { runLine(i); })));
        m_threads.back()->start();
    }
}

void PlantRunner::wait()
{
    for (const auto &thread : m_threads)
        thread->wait();
}

bool PlantRunner::finished() const
{
    for (const auto &thread : m_threads) {
        if (!thread->isFinished())
            return false;
    }
    return true;
}

BusFigures PlantRunner::figures(int line) const
{
    const State &state = *m_states.at(size_t(line));
    std::lock_guard<std::mutex> guard(state.lock);
    return state.figures;
}

bool PlantRunner::up(int line) const
{
    return m_states.at(size_t(line))->up;
}

bool PlantRunner::everUp(int line) const
{
    return m_states.at(size_t(line))->everUp;
}

// A line not tried yet is not up either; tried keeps it from counting as down.
bool PlantRunner::doneOrDown(int line) const
{
    const State &state = *m_states.at(size_t(line));
    return state.done || (state.tried && !state.up);
}

// Sleeps in steps of at most 50 ms, so that a stop is noticed soon: 120 ms is about 50, 50 and 20.
bool PlantRunner::pause(int ms) const
{
    QElapsedTimer clock;
    clock.start();
    while (!m_stop && clock.elapsed() < ms)
        QThread::msleep(ulong(qMin<qint64>(50, ms - clock.elapsed())));
    return !m_stop;
}

void PlantRunner::runLine(int index)
{
    const PlantLine &line = m_lines.at(index);
    State &state = *m_states.at(size_t(index));
    const int port = m_ports.value(index);
    // Made here: a serial port belongs to the thread that made it.
    const std::unique_ptr<SioBackend> sio = m_factory();
    ModbusLink link(*sio, systemTickCount);
    // Each change is told once: a port that stays away is tried again quietly.
    bool downTold = false;
    const auto goUp = [&] {
        state.tried = true;
        state.up = true;
        state.everUp = true;
        downTold = false;
        if (m_lineObserver)
            m_lineObserver(index, true, SioOk);
    };
    const auto goDown = [&](int reason) {
        state.up = false;
        state.tried = true;
        if (!downTold && m_lineObserver)
            m_lineObserver(index, false, reason);
        downTold = true;
    };

    // Counts across reconnections, while roundsHere below starts again with each connection,
    // together with its clock.
    int rounds = 0;
    while (!m_stop) {
        int r = link.open(port, line.framing);
        if (r == SioOk && sio->isNetworkPort(port)) {
            QElapsedTimer clock;
            clock.start();
            // A connection made in 40 ms gives each reply 200 + 2 * 40 = 280 ms extra.
            r = sio->waitForOpen(port, 3000);
            // The connection's set-up took one round trip: allow each reply a fixed share plus two more.
            link.setExtraAllowanceMs(kGatewayAllowanceMs + 2 * int(clock.elapsed()));
        }
        if (r != SioOk) {
            link.close();
            goDown(r);
            if (!pause(kRetryMs))
                break;
            continue;
        }
        goUp();

        BusPoller poller(link, systemTickCount);
        poller.setAddresses(line.addresses);
        if (m_timeoutMs > 0)
            poller.setTimeoutMs(m_timeoutMs);
        // The figures are stored before the observer is told, so it can ask figures() for the same
        // state. The lock is released by then; held, it would block that call for good.
        poller.setObserver([&](const BusReading &reading) {
            {
                std::lock_guard<std::mutex> guard(state.lock);
                state.figures = reading.figures;
            }
            if (m_observer)
                m_observer(index, reading);
        });
        QElapsedTimer clock;
        clock.start();
        int roundsHere = 0;
        const auto stop = [this] { return bool(m_stop); };
        while (!m_stop) {
            // Nothing was read, so it does not count as a round. Waiting at least 1 ms keeps the
            // loop from spinning.
            if (poller.round(stop) == 0) {
                if (poller.portLost())
                    break;
                pause(qMax(1, poller.msUntilDue()));
                continue;
            }
            ++rounds;
            ++roundsHere;
            if (poller.portLost() || (m_rounds > 0 && rounds >= m_rounds))
                break;
            if (m_intervalMs > 0) {
                // Measured from the start of this connection, so delays do not add up. At 1000 ms,
                // a first round of 300 ms is followed by a wait of 700; one of 1200 ms by none,
                // and the third round is still due at 2000.
                const qint64 next = qint64(roundsHere) * m_intervalMs;
                pause(int(qMax<qint64>(0, next - clock.elapsed())));
            }
        }
        if (poller.portLost()) {
            link.close();
            goDown(SioClosed);
            pause(kRetryMs);
            continue;
        }
        break;  // its rounds are done, or a stop was asked for
    }
    link.close();
    // up keeps its last value here, so doneOrDown() needs this flag to see that the line has
    // ended.
    state.done = true;
}
