#pragma once

#include "calibration.h"
#include "modbus_link.h"

#include <QDateTime>
#include <QMap>
#include <functional>
#include <optional>

// Where a run is, for a progress line or a window.
struct CalibProgress {
    enum class Phase { Found, Adjust, Left };
    Phase phase = Phase::Found;
    int point = 0;
    std::optional<double> reference;  // the reference's last reading (or the typed value)
    double seconds = 0;               // since the phase began
    int pending = 0;                  // channels still waiting to settle
};

// Checks a rack of modules against a reference and, for a calibration,
// trims their offsets: as found at each point, the offsets corrected at one
// point, then as left at each point, the adjusted point first. Reads the
// modules round after round with the bus poller; a channel is measured once
// it and the reference have been stable for the plan's time, and marked
// unstable when it is not by the plan's limit, without holding up the others.
// A write is read back; an offset that does not act as assumed is put back
// as it was found. Blocks; runs in kv37ctl or on a worker thread.
class Calibrator
{
public:
    struct Hooks {
        // Asked between rounds: true ends the run where it stands.
        std::function<bool()> stop;
        // Before measuring at a point: the technician brings the bath there.
        // first: nothing was measured before in this call. false stops the run.
        std::function<bool(int point, bool left, bool first)> moveTo;
        // After each round and each step: the run as it stands.
        std::function<void(const CalibRun &run, const CalibProgress &progress)> progress;
        // After each phase: the run, to be kept.
        std::function<void(const CalibRun &run)> phaseDone;
        // Waits while every module is due later (default: the thread sleeps).
        std::function<void(int ms)> sleep;
        std::function<QDateTime()> wallClock;
    };
    enum class Outcome { Done, Stopped, PortLost, ReferenceLost };

    Calibrator(ModbusLink &link, TickSource tick, Hooks hooks);

    // Runs what is left of `run`: a new one from its start, a stopped one on.
    Outcome run(CalibRun &run);
    // How many bus rounds the last run took, for the figures.
    int rounds() const { return m_rounds; }

    // A module missing this many readings in a row is taken for one that does not answer.
    static constexpr int kMissesToNoReply = 3;

private:
    Outcome measure(CalibRun &run, int point, bool left);
    Outcome adjust(CalibRun &run);
    // Reads the id and the offsets of every module that lacks them and
    // answers (or, without `answering`, was measured).
    Outcome readOffsets(CalibRun &run, const std::function<bool(int address)> &answering = {});
    // After the as-left measurement at the adjusted point: a channel now
    // further off than it was found gets its as-found offset back.
    Outcome undoWorse(CalibRun &run);
    // Puts a channel's as-found offset back and reads it; false when it could not be.
    bool restore(int address, CalibChannel &channel);
    // Writes channel -> tenths (neighbours in one request) and reads them
    // back; the values read, none when nothing came.
    QMap<int, int> writeChecked(int address, const QMap<int, int> &offsets);
    bool stopAsked() const { return m_hooks.stop && m_hooks.stop(); }
    void report(const CalibRun &run, const CalibProgress &progress);

    ModbusLink &m_link;
    TickSource m_tick;
    Hooks m_hooks;
    int m_rounds = 0;
};
