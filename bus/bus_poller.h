#pragma once

#include "modbus_link.h"
#include "poll_row.h"
#include "series_store.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QVector>
#include <deque>
#include <functional>
#include <optional>

// How a module on the bus stands, from its latest exchanges.
enum class BusState {
    Waiting,       // not read yet
    Ok,
    Late,          // answers, but after the line's deadline
    NotAnswering,  // missed in a row: asked again at a lower rate
    Exception,     // refused the read
    SensorFault,   // answered that a sensor is broken
    BadReply,      // wrong check bytes, or a frame that does not answer the read
};

struct BusCounters {
    int readings = 0;   // readings taken (a reading is one or two requests)
    int good = 0;       // readings whose requests were all answered
    int noReply = 0;
    int bad = 0;        // bad check bytes, another station's frame, an exception
    int late = 0;       // answers heard after their deadline
};

// One module as the poller knows it.
struct BusModule {
    int address = 0;
    std::optional<quint16> id;
    BusState state = BusState::Waiting;
    BusCounters counters;
    std::optional<quint32> lastGoodTick;
    QString lastProblem;  // in English, for kv37ctl --verbose and the tile's tool tip
    int misses = 0;       // readings in a row without any answer
    int extraMs = 0;      // added to its deadline once it has been heard late
    bool answerAwaited = false;  // its last reading had a request unanswered or answered badly
    quint32 lastTryTick = 0;
};

// The line's figures over the last kFigureWindowMs.
struct BusFigures {
    double readingsPerSecond = 0;
    double lineShare = 0;   // of the time, the share the line carried our frames and their answers
    int misses = 0;         // since the start: readings without any answer
    int readings = 0;       // since the start
    int notAnswering = 0;   // modules now marked so
};

// One reading of one module: a row of the bus record.
struct BusReading {
    int address = 0;
    PollRow row;            // time, values, status word
    BusModule module;       // the module after this reading
    BusFigures figures;     // the bus after this reading
    quint32 tick = 0;       // when the reading began
    int exchangeMs = 0;     // how long its requests took, waits included
};

// Reads the modules of a bus in turn over one link, one request on the line
// at a time: both channels and, when asked, the module temperature. Each
// exchange ends as soon as its answer is complete, or at a deadline made of
// the wire times and a turnaround margin. A module that misses twice in a
// row is marked and asked only every kSilentRetryMs, so that it does not
// slow the others; an answer brings it back. An answer heard after its
// deadline, while another module's request is out, marks its own module late
// and lengthens that module's deadline; it is never taken for the other.
// Blocks; runs in a command-line program or in a worker thread.
class BusPoller
{
public:
    using WallClock = std::function<QDateTime()>;
    using Observer = std::function<void(const BusReading &reading)>;

    static constexpr int kTurnaroundMs = 100;
    static constexpr int kMissesToSilent = 2;
    static constexpr int kSilentRetryMs = 5000;
    static constexpr int kMaxExtraMs = 1000;
    static constexpr int kFigureWindowMs = 10000;
    // Beyond an answer's wire time and the silence after it, how long its copy is watched for.
    static constexpr int kCopyGuardMs = 20;

    static constexpr quint16 kChannelsRegister = 0x0028;  // CH1, CH2
    static constexpr quint16 kModuleRegister = 0x0005;
    static constexpr quint16 kIdRegister = 0x0021;

    BusPoller(ModbusLink &link, TickSource tick, WallClock wallClock = &QDateTime::currentDateTime);
    ~BusPoller();
    BusPoller(const BusPoller &) = delete;
    BusPoller &operator=(const BusPoller &) = delete;

    // Forgets what it knew of the modules; ids, where known, from a scan.
    void setAddresses(const QVector<int> &addresses, const QMap<int, quint16> &ids = {});
    QVector<int> addresses() const;
    void setModuleTemperature(bool on) { m_moduleTemperature = on; }
    bool moduleTemperature() const { return m_moduleTemperature; }
    // Reads the id of a module without one at its first answer.
    void setReadIds(bool on) { m_readIds = on; }
    void setTurnaroundMs(int ms) { m_turnaroundMs = ms; }
    // A deadline of its own for every request; 0 (the default): wire times and turnaround.
    void setTimeoutMs(int ms) { m_timeoutMs = ms; }
    void setObserver(Observer observer) { m_observer = std::move(observer); }

    // Reads the next module due in this round; false when the round is over
    // (the next call begins another) or the port is gone.
    bool pollNext();
    // Every module due, once; returns how many were read.
    int round(const std::function<bool()> &stop = {});
    // How long until a module is due again: 0 unless every one waits (marked
    // not answering, or its late answer may still come).
    int msUntilDue() const;
    bool portLost() const { return !m_link.isOpen(); }

    const QList<BusModule> &modules() const { return m_modules; }
    const BusModule *module(int address) const;
    BusFigures figures() const;

    // The deadline of a request to a module heard late before: wire times, turnaround, its extra.
    int deadlineMs(const ByteBuffer &request, int extraMs = 0) const;
    // The least a reading takes on the line: wire times of requests and answers (no turnaround).
    double readingWireMs() const;

private:
    struct Exchange {
        Reply reply;
        int ms = 0;
        bool late = false;  // answered after the base deadline
    };
    struct Mark {
        quint32 tick;
        double busyMs;
        bool miss;
    };

    bool due(const BusModule &module, quint32 now) const;
    Exchange ask(BusModule &module, quint16 reg, quint16 count);
    // Whether the bad reply to `asked` is a whole frame of another module of
    // the bus (its late answer, a copy, or one under the wrong address).
    bool fromAnotherModule(const BusModule &asked, const ByteBuffer &request, const Reply &reply);
    // station's answer came after its deadline: it is there, but slow. false
    // when that station's last request was answered (no answer was awaited).
    bool noteLate(int station);
    void finish(BusModule &module, BusReading &reading, const Reply &failed, bool late);
    void mark(double busyMs, bool miss);

    ModbusLink &m_link;
    TickSource m_tick;
    WallClock m_wallClock;
    Observer m_observer;
    QList<BusModule> m_modules;
    int m_next = 0;   // index of the next module to look at in this round
    bool m_moduleTemperature = true;
    bool m_readIds = false;
    int m_turnaroundMs = kTurnaroundMs;
    int m_timeoutMs = 0;
    int m_readings = 0;
    int m_misses = 0;
    // The readings of the last kFigureWindowMs, and their sums.
    std::deque<Mark> m_marks;
    int m_marksGood = 0;
    double m_marksBusyMs = 0;
    std::optional<quint32> m_startTick;
};

// The words a state is given on kv37ctl's output.
QString busStateWord(BusState state);
// The record's word for how an exchange ended ("ok" for an answer, whatever its values).
QString readingStatusOf(const Reply &reply);

// What a bus view keeps of the readings: a series store per module. Fed from one thread.
class BusSeries
{
public:
    void add(const BusReading &reading);
    // Polling stopped at t: no module's line bridges the pause.
    void addBreak(qint64 t);
    const SeriesStore *store(int address) const;

private:
    std::map<int, SeriesStore> m_stores;
};
