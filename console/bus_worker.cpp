/*
 * Opens a line when it is first needed and runs a scan or endless rounds of readings over it,
 * reporting by signals. Both scan() and start() go through openLine(), which makes the link and
 * then the poller that reads over it. Polling moves on by a single-shot timer that calls step(),
 * which sets the timer again until the run ends. The stop flag is read here but not cleared, so it
 * has to be false before a new run.
 */
#include "bus_worker.h"

#include "port_texts.h"

namespace {

// Longest wait for a gateway's connection.
constexpr int kConnectMs = 3000;

} // namespace

BusWorker::BusWorker(WorkerLine line, int port, LineFraming framing, QString portName)
    : m_line(std::move(line))
    , m_port(port)
    , m_framing(framing)
    , m_portName(portName.isEmpty() ? QStringLiteral("COM%1").arg(port) : std::move(portName))
    , m_pace(new QTimer(this))
{
    m_pace->setSingleShot(true);
    connect(m_pace, &QTimer::timeout, this, &BusWorker::step);
}

BusWorker::~BusWorker() = default;

QString BusWorker::openLine()
{
    // An open link is kept together with its poller, so a start() after a scan() does not open the
    // port again.
    if (m_link && m_link->isOpen())
        return QString();
    m_link = std::make_unique<ModbusLink>(*m_line.sio, m_line.tick);
    int r = m_link->open(m_port, m_framing);
    // For a network port a good open() is not yet the answer: the result of the wait takes its
    // place.
    if (r == SioOk && m_line.sio->isNetworkPort(m_port))
        r = m_line.sio->waitForOpen(m_port, kConnectMs);
    if (r != SioOk) {
        m_link->close();
        return openFailureEntry({m_portName}, r, QString());
    }
    m_poller = std::make_unique<BusPoller>(*m_link, m_line.tick);
    m_poller->setReadIds(true);
    m_poller->setObserver([this](const BusReading &r) { emit reading(r); });
    return QString();
}

void BusWorker::scan(const QVector<int> &addresses)
{
    const QString why = openLine();
    if (!why.isEmpty()) {
        emit ended(why);
        // An empty list marked as stopped follows, so whoever waits for scanned() gets it after a
        // failed open too.
        emit scanned({}, {}, true);
        return;
    }
    BusScan scan(*m_link, BusPoller::kIdRegister);
    m_link->setTimeoutMs(m_poller->deadlineMs(ModbusLink::readRequest(1, BusPoller::kIdRegister, 1)));
    // A silent address is asked once, which costs one timeout.
    m_link->setRetries(0);
    scan.setStop([this] { return stop.load(); });
    BusScan::Observer observer;
    observer.trying = [this](int tried, int total, int found) { emit scanProgress(tried, total, found); };
    observer.answered = [this](const ScanAnswer &answer) {
        if (answer.isModule())
            emit scanFound(answer.address, answer.id() ? int(*answer.id()) : -1);
    };
    scan.setObserver(observer);
    const QList<ScanAnswer> found = scan.run(addresses);
    QVector<int> list;
    QMap<int, quint16> ids;
    for (const ScanAnswer &answer : found) {
        list << answer.address;
        if (answer.id())
            ids.insert(answer.address, *answer.id());
    }
    // Skipped after a stop, because addresses were left untried and the full count would be wrong.
    if (!scan.stopped())
        emit scanProgress(int(addresses.size()), int(addresses.size()), int(list.size()));
    // A link that closed on the way counts as stopped, so a partial list does not pass for the
    // whole bus.
    emit scanned(list, ids, scan.stopped() || !m_link->isOpen());
}

void BusWorker::start(const QVector<int> &addresses, const QMap<int, quint16> &ids, bool moduleTemperature,
                      int intervalMs)
{
    const QString why = openLine();
    if (!why.isEmpty()) {
        emit ended(why);
        return;
    }
    m_poller->setAddresses(addresses, ids);
    m_poller->setModuleTemperature(moduleTemperature);
    m_intervalMs = intervalMs;
    m_roundStart = m_line.tick();
    m_running = true;
    m_pace->start(0);
}

// One reading a call, so that a stop is seen at once and the thread's events go on.
void BusWorker::step()
{
    if (!m_running)
        return;
    if (stop) {
        m_running = false;
        emit ended(tr("监测已停止。"));
        return;
    }
    // True means go on with this round at once; false means that the round is over or the port is
    // gone.
    if (m_poller->pollNext()) {
        m_pace->start(0);
        return;
    }
    if (m_poller->portLost()) {
        m_running = false;
        emit portLost();
        emit ended(tr("串口已断开，监测已停止。"));
        return;
    }
    // The round is over: the next one begins at the interval, or when a module is due.
    const quint32 now = m_line.tick();
    // With an interval of 1000, a round begun at tick 5000 and over at 5300 waits 700. The
    // unsigned difference stays right when the tick counter wraps.
    int wait = m_intervalMs > 0 ? qMax(0, m_intervalMs - int(qint32(now - m_roundStart))) : 0;
    wait = qMax(wait, m_poller->msUntilDue());
    m_roundStart = now + quint32(wait);
    m_pace->start(wait);
}

void BusWorker::release()
{
    m_running = false;
    m_pace->stop();
    // The poller works over the link, so it goes before the link is closed.
    m_poller.reset();
    if (m_link)
        m_link->close();
}
