#pragma once

#include "bus_poller.h"
#include "bus_scan.h"
#include "worker_line.h"

#include <QMap>
#include <QTimer>
#include <atomic>
#include <memory>

// The bus poller and the scan on a worker thread, over a serial layer of
// its own; reports through signals.
class BusWorker : public QObject
{
    Q_OBJECT

public:
    // portName: how a failure to open names the port; empty: "COMn".
    BusWorker(WorkerLine line, int port, LineFraming framing, QString portName = QString());
    ~BusWorker() override;

    // Asked between two readings and between two addresses of a scan.
    std::atomic_bool stop{false};

    // Takes a serial layer made on the worker's thread, before the first scan or start.
    void setLine(WorkerLine line) { m_line = std::move(line); }

public slots:
    void scan(const QVector<int> &addresses);
    void start(const QVector<int> &addresses, const QMap<int, quint16> &ids, bool moduleTemperature, int intervalMs);
    // Closes the port; the worker's thread may then end.
    void release();

signals:
    void scanProgress(int tried, int total, int found);
    void scanFound(int address, int id);  // id -1: not known
    void scanned(const QVector<int> &addresses, const QMap<int, quint16> &ids, bool stopped);
    void reading(const BusReading &reading);
    // Polling ended: stopped, or the port was lost or did not open (reason in words).
    void ended(const QString &reason);
    // Comes just before ended() when an open port went away.
    void portLost();

private:
    // Returns the reason in words when the port does not open.
    QString openLine();
    void step();

    WorkerLine m_line;
    int m_port;
    LineFraming m_framing;
    QString m_portName;
    std::unique_ptr<ModbusLink> m_link;
    std::unique_ptr<BusPoller> m_poller;
    QTimer *m_pace = nullptr;
    int m_intervalMs = 0;
    quint32 m_roundStart = 0;
    bool m_running = false;
};

Q_DECLARE_METATYPE(BusReading)
