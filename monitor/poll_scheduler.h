#pragma once

#include "codec.h"
#include "poll_row.h"

#include <QObject>
#include <QTimer>
#include <functional>
#include <optional>

// What the scheduler reads through: the console's port and request engine.
class PollTarget
{
public:
    enum class Read { Channels, ModuleTemperature };

    virtual ~PollTarget() = default;
    virtual bool portOpen() const = 0;
    virtual bool searching() const = 0;
    // How much longer the last request (polled or manual) counts as waiting
    // for its reply; 0 when it no longer does.
    virtual quint32 replyWaitLeftMs() const = 0;
    // Hand-made commands wait for the line: they go before the next polled request.
    virtual bool commandsWaiting() const = 0;
    // Sends the read; returns the request's number, or 0 if it did not go out.
    virtual quint32 send(Read read) = 0;
    // The number of the last request that went out, polled or manual.
    virtual quint32 sentSequence() const = 0;
    // A missed reading leaves the fields as a manual read without reply would.
    virtual void clear(Read read) = 0;
};

struct PollCounters
{
    int sent = 0;
    int good = 0;
    int noReply = 0;
    int bad = 0;       // wrong check bytes, exception, wrong function or length
    int skipped = 0;
    QString lastProblem; // the latest bad reply in words, e.g. "异常应答 02: 非法数据地址"
};

// Decides when to read: a tick every interval sends the read of both
// channels and, if asked, the module temperature, one request at a time.
// A tick (or its second read) that finds a request still waiting, or a
// hand-made command waiting for the line, is skipped. Each tick ends in
// one row. Time comes from the tick source; tests drive service() by hand.
// The owner calls service() when the line changes or any request goes out.
class PollScheduler : public QObject
{
    Q_OBJECT

public:
    using TickSource = std::function<quint32()>;
    using WallClock = std::function<QDateTime()>;

    static const QList<int> &intervalChoices(); // seconds

    PollScheduler(PollTarget &target, TickSource tick, WallClock wallClock, QObject *parent = nullptr);

    // Takes effect from the next tick.
    void setIntervalSeconds(int seconds);
    int intervalSeconds() const { return m_intervalMs / 1000; }
    void setModuleTemperature(bool on) { m_module = on; }
    bool moduleTemperature() const { return m_module; }

    // Starts with a tick at once; returns false, with the reason in words, if it cannot.
    bool start(QString *why = nullptr);
    // Stops; a row in progress is dropped, skipped ticks after it are kept.
    void stop(const QString &reason);
    bool running() const { return m_running; }
    const PollCounters &counters() const { return m_counters; }

public slots:
    void service();
    void replyHandled(quint32 sequence, ReplyCheck check, const QByteArray &reply);

signals:
    void rowFinished(const PollRow &row);
    void countersChanged();
    void stopped(const QString &reason);

private:
    struct Outstanding {
        PollTarget::Read read;
        quint32 sequence;
    };

    // How a read ended, beside the status word it gives its row.
    enum class Outcome { Good, NoReply, Bad, Skipped };

    // Whether polling can go on; stops it with the reason if not.
    bool lineUsable();
    // A polled request may not go out now: an exchange is on, or a command waits.
    bool lineBusy() const { return m_target.replyWaitLeftMs() > 0 || m_target.commandsWaiting(); }
    PollRow newRow() const;
    void beginRow();
    void sendNext();
    void finishRead(PollTarget::Read read, Outcome outcome, const QString &status, std::optional<double> a = {},
                    std::optional<double> b = {});
    void finishRow();
    void flushSkipped();
    void arm();

    PollTarget &m_target;
    TickSource m_tick;
    WallClock m_wallClock;
    QTimer m_timer;
    int m_intervalMs = 1000;
    bool m_module = false;
    bool m_running = false;
    quint32 m_nextTickAt = 0;
    std::optional<PollRow> m_row;
    QList<PollRow> m_skippedRows;
    QList<PollTarget::Read> m_reads;
    std::optional<Outstanding> m_out;
    PollCounters m_counters;
};
