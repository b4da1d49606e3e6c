#pragma once

#include "calibrator.h"
#include "worker_line.h"

#include <QElapsedTimer>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

// A calibration run on a worker thread, over a serial layer of its own;
// reports through signals. Between two points it waits for the
// technician's answer, which the window gives with answerMove().
class CalibWorker : public QObject
{
    Q_OBJECT

public:
    CalibWorker(WorkerLine line, int port, LineFraming framing);
    ~CalibWorker() override;

    // Asked between rounds and while waiting for an answer; ends the run where it stands.
    std::atomic_bool stop{false};
    // Sets stop, and ends a wait for an answer at once.
    void requestStop();
    // The answer to moveAsked: true to measure, false to stop.
    void answerMove(bool go);

public slots:
    // Runs what is left of run, saving it to runPath after each phase and at its end.
    void run(const CalibRun &run, const QString &runPath);
    // Closes the port; the worker's thread may then end.
    void release();

signals:
    // The run as it stands; seconds since this call began, on the line's clock.
    void progressed(const CalibRun &run, const CalibProgress &progress, double seconds);
    // The bath must go to a point before it is measured: answerMove() tells.
    void moveAsked(int point, bool left);
    void saveFailed(const QString &path, const QString &why);
    // The run ended; reason in words when the port did not open (the run is then as it came).
    void finished(const CalibRun &run, Calibrator::Outcome outcome, const QString &reason);

private:
    // Returns the reason in words when the port does not open.
    QString openLine();
    bool askMove(int point, bool left);
    void sleepOnLine(int ms);

    WorkerLine m_line;
    int m_port;
    LineFraming m_framing;
    std::unique_ptr<ModbusLink> m_link;
    std::mutex m_mutex;
    std::condition_variable m_answered;
    std::optional<bool> m_answer;
    QElapsedTimer m_lastReport;
    CalibProgress m_lastProgress;
};

Q_DECLARE_METATYPE(CalibRun)
Q_DECLARE_METATYPE(CalibProgress)
Q_DECLARE_METATYPE(Calibrator::Outcome)
