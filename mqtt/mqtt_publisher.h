#pragma once

#include "mqtt_target.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

// One reading of one module, as the record has it.
struct MqttReading {
    QDateTime time;
    QString line;                  // the line's name: a level of the topic
    int address = 0;
    std::optional<quint16> id;
    std::optional<double> ch1;     // °C; empty when missed
    std::optional<double> ch2;
    std::optional<double> module;
    QString status;                // a word of ReadingStatus
};

// Every reading of a line of modules on an MQTT broker (MQTT 5), nothing
// lost while the broker is away.
//
// A reading goes to PREFIX/LINE/ADDRESS as JSON at QoS 1, not retained:
// {"time":"2026-12-15T01:02:03.456+01:00","line":"chamber1","address":5,
//  "id":4711,"ch1_c":25.3,"ch2_c":31.7,"module_c":24.8,"status":"ok"}
// with null for a value missing. A module's state (a plain word: "ok",
// "no reply", ...) goes retained to PREFIX/LINE/ADDRESS/state when it
// changes. PREFIX/status holds "online" while connected; "offline" is the
// last will and is sent on a clean stop.
//
// Every reading is written to the spool first and sent from there by a
// thread of the publisher's own; it leaves the spool when the broker has
// acknowledged it. After a lost connection sending starts again at the first
// reading not acknowledged, so each module's order is kept; a few readings may
// come twice after an outage. The publisher retries for ever, waiting longer
// each time up to a limit. The user name and password are never logged,
// shown or written anywhere.
class MqttPublisher
{
public:
    static constexpr qint64 kDefaultSpoolBytes = 64 * 1024 * 1024;
    // Readings handed to the connection before their acknowledgements.
    static constexpr int kMaxInFlight = 100;
    static constexpr int kFirstRetryMs = 500;
    static constexpr int kLongestRetryMs = 30000;

    struct Stats {
        qint64 published = 0;  // readings given to publish() since start()
        qint64 delivered = 0;  // acknowledged by the broker since start()
        qint64 queued = 0;     // in the spool, not acknowledged (also from an earlier run)
        qint64 dropped = 0;    // removed unsent: the spool's bound, a disk failure
        qint64 refused = 0;    // acknowledged with a refusal (the broker's ACL)
        bool connected = false;
        QString problem;       // the last failure in plain English; cleared on connecting
    };
    using ProblemHandler = std::function<void(const QString &problem)>;

    MqttPublisher(MqttTarget target, QString spoolDir, qint64 spoolLimitBytes = kDefaultSpoolBytes);
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher &) = delete;
    MqttPublisher &operator=(const MqttPublisher &) = delete;

    // Before start(). Called from the publisher's thread.
    void setProblemHandler(ProblemHandler handler);
    // Before start(): the wait after the first failure, doubled up to longestMs.
    void setRetryDelays(int firstMs, int longestMs);

    // Checks the target and opens the spool; false with the reason. Connects
    // in the background: a broker that is away is no failure here.
    bool start(QString *error);
    // From any thread; never waits for the network.
    void publish(const MqttReading &reading);
    // From any thread; sent only when it differs from the module's last state.
    void publishState(const QString &line, int address, const QString &state);
    // Waits up to flushMs for what is queued to be delivered, then says
    // "offline" and disconnects. false, with how many remain, when readings
    // are left: they stay in the spool for the next start.
    bool stop(int flushMs, QString *error);
    bool running() const;

    Stats stats() const;
    const MqttTarget &target() const;

    // PREFIX/LINE/ADDRESS; a line's '/', '+', '#' and control characters become '_'.
    static QString readingTopic(const QString &prefix, const QString &line, int address);
    static QByteArray payload(const MqttReading &reading);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
