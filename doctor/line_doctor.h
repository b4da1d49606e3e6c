#pragma once

class ModbusLink;

#include "codec.h"
#include "comm.h"
#include "line_framing.h"

#include <QList>
#include <QString>
#include <QVector>
#include <functional>
#include <optional>

// What the console or the command line uses on the line.
struct LineSettings {
    LineFraming framing;  // 9600 8N1 until the user takes other settings
    int address = 0;      // 0: whichever module is on the line answers
};

// One probe of the sweep: a read of the module's first registers to address
// 0, at one framing, and everything the line carried in its reply window.
struct FramingTrial {
    enum class Outcome {
        Unsettable, // the port cannot run this framing
        Silence,
        EchoOnly,   // our probe came back, nothing else
        Answer,     // a module's fitting reply
        Garbled,    // a reply's shape that fails its check: modules answering at once
        Garbage,    // bytes that form no frame
        Unconfirmed, // a fitting reply, but the module did not answer again: a late one
    };
    LineFraming framing;
    Outcome outcome = Outcome::Silence;
    ByteBuffer bytes;   // all that came in the window, our echo included
    int firstMs = -1;   // when they came, from the probe's sending
    int lastMs = -1;
    bool echo = false;  // our probe came back first
    int windowMs = 0;   // how long the probe waited for its reply
    double needMs = 0;  // wire time of probe and reply, the module's end-of-frame silence, the turnaround
};

// A module that answered, with its id where it gave one.
struct FoundModule {
    int address = 0;
    std::optional<quint16> id;
    LineFraming framing;  // where it answered
};

// The line settings a module's registers hold: they apply after its next power-up.
struct StoredSettings {
    int address = 0;
    qint32 baud = 0;            // 0 when register 0003 holds no known position
    LineFraming::Parity parity = LineFraming::Parity::None;
    int stopBitsPosition = 0;   // "1.0", "1.5", "2.0" as 0, 1, 2

    // Whether they are what the module answers at now.
    bool sameAs(const LineFraming &framing, int address) const;
    // 9600 8N1 at station 1, as the factory sets them.
    bool factory() const;
};

// Why nothing answers, in one word; the report's other fields say the rest.
enum class DoctorCause {
    Answers,        // a module answers at the settings in use: the line is fine
    OtherSettings,  // a module answers at another speed, parity, stop bits or address
    Echo,           // the adapter hands back what it sends
    OtherMaster,    // another master polls the line
    Noise,          // bytes that never parse, unasked or around the replies
    SeveralModules, // modules answering address 0 at once garble each other
    NoFrames,       // bytes at some settings but never a frame: A/B swapped, a speed the PC cannot set, noise
    Silence,        // nothing at any setting: no power, not connected, the wrong port, A/B swapped
    PortFailed,     // the port does not open
    Stopped,        // stopped before it knew
};

// One setting of the module that differs from what the console or the command line uses.
struct SettingDifference {
    enum class Setting { Speed, Parity, StopBits, Address };
    Setting setting;
    int found = 0;    // bit/s, a LineFraming::Parity, stop bits or a station address
    int current = 0;
};

// The doctor's finding with its evidence: the window, kv37ctl and the tests
// all read this, and each makes its own words from it.
struct DoctorReport {
    DoctorCause cause = DoctorCause::Silence;
    int port = 0;
    int openError = 0;               // the sio result when the port did not open
    LineSettings current;

    // Listening first, at the current framing.
    int listenMs = 0;
    ByteBuffer unasked;              // what came while nothing was sent
    QVector<int> otherMasterPolls;   // stations another master asked, in order of first sight

    // The sweep, in the order tried.
    QList<FramingTrial> trials;
    // The turnaround allowed at the end: more than at the start when a reply
    // came too late for its own probe.
    int turnaroundMs = 0;
    bool echo = false;               // the adapter hands back what it sends
    int noiseBytes = 0;              // bytes that never parsed, unasked or around the replies

    // What answered.
    bool found = false;
    LineFraming framing;             // the framing it answers at
    int address = 0;                 // its station address (one module)
    std::optional<quint16> id;
    // What its registers hold, where that differs from how it answers now.
    std::optional<StoredSettings> stored;
    QList<FoundModule> modules;      // every module of a bus, or of the line at several framings; the first is the one above
    // A module that answered only after a long wait: how long, from the probe's sending; 0 for a prompt one.
    int slowMs = 0;

    qint64 elapsedMs = 0;

    // Bytes the line carried in all: unasked and in every probe's window.
    int bytesSeen() const;
    // What differs between the module found and the current settings.
    QList<SettingDifference> differences() const;
    // The settings to open the port with: the framing found, and the station
    // address where one must be named.
    LineSettings foundSettings() const;
    // Whether the modules listed answer at different framings.
    bool modulesAtSeveralFramings() const;
};

// Where the doctor is, for a progress bar and a list of steps.
struct DoctorProgress {
    enum class Step { Listening, Probing, Reading, Scanning };
    Step step = Step::Listening;
    LineFraming framing;
    int done = 0;     // steps of the whole run done
    int total = 0;    // at most; grows when a scan begins
    std::optional<FramingTrial> trial;  // set once a probe has seen its window
    int scanned = 0;  // scanning: addresses tried, of scanTotal, modules found
    int scanTotal = 0;
    int scanFound = 0;
};

// How the rescue ended.
struct RescueReport {
    enum class Outcome {
        Reset,      // a module answered and now holds 9600 8N1, address 1
        NotReset,   // a module answered, but its settings read back otherwise
        NoAnswer,   // nothing answered in all the time
        Stopped,
        PortFailed,
    };
    Outcome outcome = Outcome::NoAnswer;
    int port = 0;
    int openError = 0;
    int attempts = 0;               // enter-debug writes sent
    qint64 answeredAfterMs = -1;    // from the first write to the module's answer
    int station = 0;                // the address it answered from
    bool readBack = false;          // its settings could be read after it answered
    StoredSettings settings;        // as read back
    bool left = false;              // the leave-debug write was answered
    qint64 elapsedMs = 0;
};

// Finds out why nothing answers on a port, and plays the module's way back.
// Both block and need no event loop: kv37ctl runs them directly, the window
// on a worker thread with a backend of that thread's own.
class LineDoctor
{
public:
    using Progress = std::function<void(const DoctorProgress &)>;
    using RescueProgress = std::function<void(qint64 elapsedMs, qint64 totalMs, int attempts)>;

    static constexpr int kListenMs = 1000;
    // Where bytes came at a few framings only, a module may be slower than
    // the sweep's windows: those framings are probed again this long each.
    static constexpr int kSlowWindowMs = 1500;
    // Allowed for the module and the adapters beyond each exchange's wire time.
    static constexpr int kTurnaroundMs = 50;
    // The rescue: how long it keeps sending, and how often.
    static constexpr int kRescueMs = 20000;
    static constexpr int kRescuePeriodMs = 150;

    LineDoctor(SioBackend &sio, TickSource tick);

    void setProgress(Progress progress) { m_progress = std::move(progress); }
    void setRescueProgress(RescueProgress progress) { m_rescueProgress = std::move(progress); }
    // Asked between two steps; true ends the run with what it knows.
    void setStop(std::function<bool()> stop) { m_stop = std::move(stop); }
    void setTurnaroundMs(int ms) { m_turnaroundMs = ms; }
    void setListenMs(int ms) { m_listenMs = ms; }
    // The addresses a bus is scanned at (default 1 to 247).
    void setScanAddresses(QVector<int> addresses) { m_scanAddresses = std::move(addresses); }
    // Receives a line for every frame sent and received.
    void setTrace(std::function<void(const QString &)> trace) { m_trace = std::move(trace); }

    DoctorReport examine(int port, const LineSettings &current);
    RescueReport rescue(int port);

    // The framings the sweep tries, most likely first: the current settings,
    // 9600 8N1, the other speeds at 8N1, then the other parities and stop bits.
    static QList<LineFraming> sweepOrder(const LineFraming &current);
    // The reply window of an exchange of `request` and a reply of `replyBytes`
    // at `framing`: both frames' wire time, the module's end-of-frame silence
    // of 3.5 characters and the turnaround.
    double needMs(const LineFraming &framing, int requestBytes, int replyBytes) const;
    int windowMs(const LineFraming &framing, int requestBytes, int replyBytes) const;
    // How long examine() takes on a line where nothing answers: the listening
    // and every probe's window.
    int longestMs(const LineFraming &current) const;

private:
    bool stopRequested() const { return m_stop && m_stop(); }
    // Whether a module answers a read at station 0, under whatever address.
    bool moduleAtZero(ModbusLink &link) const;

    SioBackend &m_sio;
    TickSource m_tick;
    Progress m_progress;
    RescueProgress m_rescueProgress;
    std::function<bool()> m_stop;
    std::function<void(const QString &)> m_trace;
    int m_turnaroundMs = kTurnaroundMs;
    int m_listenMs = kListenMs;
    QVector<int> m_scanAddresses;
};

// The cause as a name for scripts: "answers", "other-settings", "echo", ...
QString doctorCauseName(DoctorCause cause);
QString rescueOutcomeName(RescueReport::Outcome outcome);
