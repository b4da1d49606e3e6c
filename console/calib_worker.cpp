#include "calib_worker.h"

#include "port_texts.h"

#include <QThread>
#include <chrono>

namespace {

// Longest wait for a gateway's connection.
constexpr int kConnectMs = 3000;
// The window redraws its rows at most this often; a phase's turn is shown at once.
constexpr int kReportMs = 100;

} // namespace

CalibWorker::CalibWorker(WorkerLine line, int port, LineFraming framing)
    : m_line(std::move(line))
    , m_port(port)
    , m_framing(framing)
{
}

CalibWorker::~CalibWorker() = default;

QString CalibWorker::openLine()
{
    if (m_link && m_link->isOpen())
        return QString();
    m_link = std::make_unique<ModbusLink>(*m_line.sio, m_line.tick);
    int r = m_link->open(m_port, m_framing);
    if (r == SioOk && m_line.sio->isNetworkPort(m_port))
        r = m_line.sio->waitForOpen(m_port, kConnectMs);
    if (r != SioOk) {
        m_link->close();
        return openFailureEntry({QStringLiteral("COM%1").arg(m_port)}, r, QString());
    }
    // A stop ends the wait for an answer too, not only the next round.
    m_link->setStop([this] { return stop.load(); });
    return QString();
}

void CalibWorker::requestStop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    stop = true;
    m_answered.notify_all();
}

void CalibWorker::answerMove(bool go)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answer = go;
    m_answered.notify_all();
}

bool CalibWorker::askMove(int point, bool left)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answer.reset();
    }
    emit moveAsked(point, left);
    std::unique_lock<std::mutex> lock(m_mutex);
    // A stop set without requestStop() is seen within a tenth of a second.
    while (!m_answer && !stop)
        m_answered.wait_for(lock, std::chrono::milliseconds(100));
    return !stop && m_answer.value_or(false);
}

// On the line rather than the thread's clock: a line on a clock of its own
// (a test's) moves on as well.
void CalibWorker::sleepOnLine(int ms)
{
    const quint32 start = m_line.tick();
    if (!m_line.sio->waitForReadable(m_port, ms))
        return;
    // Bytes nobody asked for end the wait early; they are read with the next answer.
    const int left = ms - int(qint32(m_line.tick() - start));
    if (left > 0)
        QThread::msleep(ulong(left));
}

void CalibWorker::run(const CalibRun &given, const QString &runPath)
{
    CalibRun run = given;
    const QString why = openLine();
    if (!why.isEmpty()) {
        emit finished(run, Calibrator::Outcome::PortLost, why);
        return;
    }
    const auto save = [this, &runPath](const CalibRun &done) {
        QString error;
        if (!runPath.isEmpty() && !done.save(runPath, &error))
            emit saveFailed(runPath, error);
    };
    const quint32 start = m_line.tick();
    m_lastReport.invalidate();
    Calibrator::Hooks hooks;
    hooks.stop = [this] { return stop.load(); };
    hooks.moveTo = [this](int point, bool left, bool first) { return first || askMove(point, left); };
    hooks.progress = [this, start](const CalibRun &now, const CalibProgress &progress) {
        const bool turned = progress.phase != m_lastProgress.phase || progress.point != m_lastProgress.point;
        if (!turned && progress.pending > 0 && m_lastReport.isValid() && m_lastReport.elapsed() < kReportMs)
            return;
        m_lastReport.start();
        m_lastProgress = progress;
        emit progressed(now, progress, qint32(m_line.tick() - start) / 1000.0);
    };
    hooks.phaseDone = save;
    hooks.sleep = [this](int ms) { sleepOnLine(ms); };
    Calibrator calibrator(*m_link, m_line.tick, hooks);
    const Calibrator::Outcome outcome = calibrator.run(run);
    // Stopped within a phase: what it had measured is kept as well.
    save(run);
    emit finished(run, outcome, QString());
}

void CalibWorker::release()
{
    if (m_link)
        m_link->close();
}
