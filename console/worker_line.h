#pragma once

#include "line_doctor.h"
#include "sio.h"

#include <QVector>
#include <functional>
#include <memory>

// A serial layer of its own for a worker thread, with its tick counter:
// QSerialPort objects belong to the thread that made them. Made on the GUI
// thread, used on the worker's only.
struct WorkerLine {
    std::unique_ptr<SioBackend> sio;
    TickSource tick;
    // The doctor's allowance for a module's turnaround, and the addresses of a bus it asks.
    int turnaroundMs = LineDoctor::kTurnaroundMs;
    QVector<int> scanAddresses;  // empty: 1 to 247
};
using WorkerLineFactory = std::function<WorkerLine()>;
