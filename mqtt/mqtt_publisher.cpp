/*
 * Delivers readings and module states to an MQTT broker from one background thread. publish()
 * appends to the spool under the mutex and wakes the thread; run() repeats session(), which makes
 * a client, connects and then loops: send, wait on the socket, read, write. Acknowledgements come
 * back through the library's callbacks on that same thread, and onPublish() takes the reading out
 * of the spool. endSession() rewinds the spool, so what was not acknowledged goes out again in the
 * next session. Spool, counts and states need the mutex; the connection's own fields belong to the
 * thread and go without it.
 */
#include "mqtt_publisher.h"
#include "reading_spool.h"
#include "socket_wait.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <QLocale>
#include <QRandomGenerator>
#include <QStringList>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace {

// In seconds, unlike the times below. mosquitto_loop_misc() does the pinging, so session() has to
// call it well within this time.
constexpr int kKeepaliveS = 30;
// A broker that takes the connection but never answers it is given up on.
constexpr qint64 kConnectTimeoutMs = 10000;
constexpr qint64 kSyncMs = 1000;
// The same problem again is passed on at most this often.
constexpr qint64 kRepeatProblemMs = 10000;
// On a stop, how long "offline" may take beyond the flush time.
constexpr qint64 kOfflineGraceMs = 1000;
// The longest single wait of the thread. Deadlines, syncing and keepalive are looked at between
// waits, so they can run late by about this much; a wake ends the wait early.
constexpr int kPollMs = 250;
// A connection that lasted this long starts the waits between retries afresh;
// one that the broker drops at once does not.
constexpr qint64 kSteadyMs = 5000;

// Steady clock, so setting the machine's time neither cuts a retry short nor stretches a flush.
// Only differences between two values mean anything.
qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void appendJsonString(QByteArray &out, const QString &text)
{
    out.append('"');
    const QByteArray utf8 = text.toUtf8();
    for (const char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.append('\\').append(c);
        } else if (u < 0x20) {
            out.append("\\u00").append("0123456789abcdef"[u >> 4]).append("0123456789abcdef"[u & 15]);
        } else {
            out.append(c);
        }
    }
    out.append('"');
}

// JSON has no NaN or infinity, so these become null like a missing value. The shortest form that
// reads back to the same double keeps 25.3 as 25.3.
void appendNumber(QByteArray &out, const std::optional<double> &value)
{
    if (value && std::isfinite(*value))
        out.append(QString::number(*value, 'g', QLocale::FloatingPointShortest).toLatin1());
    else
        out.append("null");
}

// Local time with milliseconds and its offset, as the records write it.
QString timeText(const QDateTime &time)
{
    const QDateTime local = time.toLocalTime();
    // In seconds, negative west of Greenwich. The sign is written apart from the digits because
    // the division works on the absolute value: -12600 gives 210 minutes, thus "-03:30".
    const int offset = local.offsetFromUtc();
    const int minutes = qAbs(offset) / 60;
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + (offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        + QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// Makes a free-form name fit into exactly one topic level: "a/b+1" becomes "a_b_1". An empty name
// becomes "_", so that the topic has no empty level.
QString topicLevel(const QString &name)
{
    QString level = name;
    for (QChar &c : level) {
        if (c == QLatin1Char('/') || c == QLatin1Char('+') || c == QLatin1Char('#') || c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('_');
    }
    return level.isEmpty() ? QStringLiteral("_") : level;
}

// Texts for a refused CONNECT. They end up in sessionProblem, which failure() prefers to its own
// wording.
QString connackText(int reason)
{
    switch (reason) {
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
    case MQTT_RC_NOT_AUTHORIZED:
        // Mosquitto answers a wrong password with "not authorised".
        return QStringLiteral("not authorised (bad user name or password)");
    case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION:
        return QStringLiteral("the broker does not speak MQTT 5");
    case MQTT_RC_SERVER_UNAVAILABLE:
    case MQTT_RC_SERVER_BUSY:
        return QStringLiteral("the broker is not taking connections now");
    case MQTT_RC_BANNED:
        return QStringLiteral("the broker has banned this client");
    default:
        return QStringLiteral("the broker refused the connection: %1").arg(QString::fromUtf8(mosquitto_reason_string(reason)));
    }
}

} // namespace

struct MqttPublisher::Private {
    enum class Kind { Reading, State, Status };
    // What onPublish() needs to know about a message when all it gets back is the message id. Kept
    // in the map sent, from the publish call to the acknowledgement.
    struct Sent {
        Kind kind;
        qint64 seq;          // a reading's number in the spool
        QByteArray topic;    // below the prefix
        quint64 version;     // a state's
    };
    // The latest state of one module. Only the newest text is kept, so a state replaced before it
    // was sent is skipped. Version 0 means none yet. A slot needs sending when version equals
    // neither sentVersion nor flightVersion.
    struct StateSlot {
        QString state;
        quint64 version = 0;
        quint64 sentVersion = 0;    // acknowledged
        quint64 flightVersion = 0;  // handed to the connection
    };

    Private(MqttTarget t, QString dir, qint64 limit)
        : target(std::move(t))
        , prefix(target.prefix.toUtf8())
        , spool(std::move(dir), limit)
    {
    }

    // Must stay declared before prefix: members are initialised in this order, and prefix is made
    // from this member, the constructor's argument having been moved from by then.
    MqttTarget target;
    const QByteArray prefix;
    int firstRetryMs = kFirstRetryMs;
    int longestRetryMs = kLongestRetryMs;
    ProblemHandler handler;

    // Guards what publish(), publishState() and stats() share with the thread.
    mutable std::mutex mutex;
    ReadingSpool spool;
    Stats counts;
    // Readings that did not get into the spool: published while stopped, or failed to append.
    // stats() adds them to the spool's own drops.
    qint64 lostBeforeSpool = 0;
    std::map<QByteArray, StateSlot> states;
    // Problems met in publish(), on the caller's thread. housekeeping() passes them on, so that
    // the handler is called from the publisher's thread.
    QStringList pendingProblems;
    bool started = false;

    std::thread thread;
    std::atomic<bool> stopping{false};
    // On the nowMs() clock. Means something only once stopping is set, which is why stop() stores
    // it first.
    std::atomic<qint64> flushDeadline{0};
    SocketWait poller;
    // Set while a wake is under way, so that a burst of publish() calls wakes the poller once and
    // not once per reading.
    std::atomic<bool> wakePending{false};

    // The thread's own.
    mosquitto *mosq = nullptr;
    // True from the broker's acceptance of the CONNECT, not from the TCP connection, until
    // endSession().
    bool connected = false;
    QString sessionProblem;
    QString lastLogError;
    // Keyed by message id. The ids belong to one client instance, so the map is emptied with it.
    std::unordered_map<int, Sent> sent;
    int readingsInFlight = 0;
    // Once set, sendWaiting() sends nothing more, which keeps "offline" the last message of the
    // session.
    bool offlineSent = false;
    bool offlineAcked = false;
    int offlineMid = -1;
    QString lastReported;
    qint64 lastReportedAt = 0;
    qint64 lastSync = 0;
    qint64 reportedDropped = 0;
    qint64 lastDropReport = 0;

    // The spool and the states hold topics without the prefix; it is put in front only when
    // sending. Readings left from an earlier run therefore go out under the prefix of the present
    // target.
    QByteArray fullTopic(const QByteArray &below) const { return prefix + '/' + below; }
    QString address() const { return target.address(); }

    void wake()
    {
        if (!wakePending.exchange(true))
            poller.wake();
    }
    // Emptied before the flag is cleared: the other way round, a wake that
    // comes between would leave the flag set and the wake empty, and no wake
    // would ever get through again.
    void drainWake()
    {
        // A wake() between these two steps is swallowed but loses nothing: callers store their
        // reading, state or stop request before waking, and the loops look at those again after
        // draining.
        poller.drain();
        wakePending = false;
    }

    void run();
    // How long it was connected.
    qint64 session();
    bool setUp(QString *problem);
    void waitMs(int ms);
    void sendWaiting();
    bool nothingLeft() const;
    void housekeeping(qint64 now);
    void report(const QString &problem);
    QString failure(int rc, int error) const;
    void endSession();

    // The library calls these from inside the mosquitto calls of the publisher's thread, with self
    // as given to mosquitto_new(). They may use the thread's own fields freely but take the mutex
    // for shared ones, so the thread must not hold it while it runs the library's loop functions.
    static void onConnect(mosquitto *, void *self, int reason, int, const mosquitto_property *);
    static void onDisconnect(mosquitto *, void *self, int reason, const mosquitto_property *);
    static void onPublish(mosquitto *, void *self, int mid, int reason, const mosquitto_property *);
    static void onLog(mosquitto *, void *self, int level, const char *text);
};

MqttPublisher::MqttPublisher(MqttTarget target, QString spoolDir, qint64 spoolLimitBytes)
    : d(std::make_unique<Private>(std::move(target), std::move(spoolDir), spoolLimitBytes))
{
}

// With no flush time, undelivered readings stay in the spool. A live connection still gets its
// "offline", so this can take about as long as kOfflineGraceMs.
MqttPublisher::~MqttPublisher()
{
    stop(0, nullptr);
}

void MqttPublisher::setProblemHandler(ProblemHandler handler)
{
    // Stored without the mutex and read by report() without it too, so it has to be in place
    // before the thread exists.
    d->handler = std::move(handler);
}

void MqttPublisher::setRetryDelays(int firstMs, int longestMs)
{
    // The floor of 10 ms keeps the doubling going, as a delay of 0 would stay 0. The limit is
    // never below the first wait: (5, 3) gives 10 and 10.
    d->firstRetryMs = qMax(10, firstMs);
    d->longestRetryMs = qMax(d->firstRetryMs, longestMs);
}

const MqttTarget &MqttPublisher::target() const
{
    return d->target;
}

bool MqttPublisher::running() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->started;
}

// Goes from the target check to the spool, the library, the poller and last the thread; a failure
// of the poller closes the spool again. The states are not cleared: one set before start() goes
// out on the first connection, and one already acknowledged in an earlier run is not repeated.
bool MqttPublisher::start(QString *error)
{
    if (running()) {
        if (error)
            *error = QStringLiteral("the MQTT publisher is already running");
        return false;
    }
    const QString problem = d->target.problem();
    if (!problem.isEmpty()) {
        if (error)
            *error = problem;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (!d->spool.open(error))
            return false;
        d->counts = Stats();
        d->lostBeforeSpool = 0;
        d->pendingProblems.clear();
    }
    // On Windows this also starts Winsock, which the wake needs too.
    static std::once_flag libraryReady;
    // Once per process, however many publishers there are.
    std::call_once(libraryReady, [] { mosquitto_lib_init(); });

    QString reason;
    if (!d->poller.open(&reason)) {
        if (error)
            *error = QStringLiteral("cannot start the MQTT publisher: %1").arg(reason);
        std::lock_guard<std::mutex> lock(d->mutex);
        d->spool.close();
        return false;
    }
    // The thread may have left the last run without draining the wake of stop(). With the flag
    // still set, wake() would do nothing in this run.
    d->wakePending = false;
    d->stopping = false;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // Set before the thread is made; readings that arrive in between are already in the spool
        // when it first looks.
        d->started = true;
    }
    d->thread = std::thread([this] { d->run(); });
    return true;
}

// Returns true at once when there is no thread to join, so a second call and the destructor's call
// are harmless. The thread does the flushing; this only sets the deadline and waits for it to end.
bool MqttPublisher::stop(int flushMs, QString *error)
{
    if (!d->thread.joinable())
        return true;
    // Before stopping, so that the thread cannot see the stop together with an old deadline.
    d->flushDeadline = nowMs() + qMax(0, flushMs);
    d->stopping = true;
    d->wake();
    // Joined without the mutex: the thread needs it to finish, and holding it here would block
    // both for good.
    d->thread.join();

    std::lock_guard<std::mutex> lock(d->mutex);
    d->poller.close();
    d->started = false;
    d->counts.connected = false;
    // Asked before the spool is closed. Unacknowledged readings count as left even if they were
    // already sent.
    const qint64 left = d->spool.queued();
    d->spool.close();
    if (left > 0) {
        if (error)
            *error = QStringLiteral("%1 readings not delivered yet: they stay in %2 for the next start").arg(left).arg(d->spool.dir());
        return false;
    }
    return true;
}

void MqttPublisher::publish(const MqttReading &reading)
{
    // Topic and body are built before the lock is taken, to keep the time under it short for other
    // callers and the thread.
    const QString topic = topicLevel(reading.line) + QLatin1Char('/') + QString::number(reading.address);
    const QByteArray body = payload(reading);
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        ++d->counts.published;
        // Without an open spool the reading cannot be kept. It counts as published and as dropped,
        // until start() sets both back to zero.
        if (!d->started) {
            ++d->lostBeforeSpool;
            return;
        }
        QString error;
        if (!d->spool.append(topic.toUtf8(), body, &error)) {
            ++d->lostBeforeSpool;
            d->pendingProblems.append(QStringLiteral("a reading was lost: %1").arg(error));
        }
        // Under the lock: stop() closes the wake under it.
        d->wake();
    }
}

void MqttPublisher::publishState(const QString &line, int address, const QString &state)
{
    const QByteArray topic = (topicLevel(line) + QLatin1Char('/') + QString::number(address) + QStringLiteral("/state")).toUtf8();
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        Private::StateSlot &slot = d->states[topic];
        // The version check lets the first state through even when its text equals that of a newly
        // made slot.
        if (slot.version > 0 && slot.state == state)
            return;
        slot.state = state;
        ++slot.version;
        // Before start() the state is only stored: the poller is not open yet, and the first
        // session finds the slot by its versions.
        if (d->started)
            d->wake();
    }
}

// A consistent snapshot taken under the mutex; queued and dropped come from the spool at this
// moment and are not kept in counts.
MqttPublisher::Stats MqttPublisher::stats() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    Stats stats = d->counts;
    stats.queued = d->spool.queued();
    stats.dropped = d->spool.dropped() + d->lostBeforeSpool;
    return stats;
}

// publish() builds the two lower levels by itself and fullTopic() adds the prefix, so a change to
// the layout has to be made in both places.
QString MqttPublisher::readingTopic(const QString &prefix, const QString &line, int address)
{
    return prefix + QLatin1Char('/') + topicLevel(line) + QLatin1Char('/') + QString::number(address);
}

// Written by hand, which fixes the order of the keys. Text must go through appendJsonString() and
// doubles through appendNumber(), or a quote in a name or a NaN would break the JSON.
QByteArray MqttPublisher::payload(const MqttReading &reading)
{
    QByteArray out;
    out.reserve(160);
    out.append("{\"time\":");
    if (reading.time.isValid())
        appendJsonString(out, timeText(reading.time));
    else
        out.append("null");
    out.append(",\"line\":");
    appendJsonString(out, reading.line);
    out.append(",\"address\":").append(QByteArray::number(reading.address));
    out.append(",\"id\":");
    if (reading.id)
        out.append(QByteArray::number(*reading.id));
    else
        out.append("null");
    out.append(",\"ch1_c\":");
    appendNumber(out, reading.ch1);
    out.append(",\"ch2_c\":");
    appendNumber(out, reading.ch2);
    out.append(",\"module_c\":");
    appendNumber(out, reading.module);
    out.append(",\"status\":");
    appendJsonString(out, reading.status);
    out.append('}');
    return out;
}

// The thread: a session with the broker, then a wait that grows while it is away.
void MqttPublisher::Private::run()
{
    // With the default delays the waits are 500, 1000, 2000, 4000, 8000, 16000 and then 30000 ms,
    // since 32000 is cut to the limit.
    int delay = firstRetryMs;
    lastSync = nowMs();
    for (;;) {
        if (stopping) {
            std::unique_lock<std::mutex> lock(mutex);
            // After a stop that came during a wait, one more session is tried, if there is time
            // left and something in the spool.
            if (nowMs() >= flushDeadline || spool.queued() == 0)
                break;
        }
        const qint64 connectedMs = session();
        // A session that ends while stopping is the last one, even if flush time remains.
        if (stopping)
            break;
        if (connectedMs >= kSteadyMs)
            delay = firstRetryMs;
        waitMs(delay);
        delay = qMin(delay * 2, longestRetryMs);
    }
    // Passes on problems that publish() queued after the last round; after this no thread is left
    // to report them.
    housekeeping(nowMs());
}

// Waits in slices of at most kPollMs, so that the spool is still synced and problems reported
// while the broker is away. A wake by publish() ends a slice but not the whole wait; only stopping
// does that.
void MqttPublisher::Private::waitMs(int ms)
{
    const qint64 until = nowMs() + ms;
    for (qint64 now = nowMs(); now < until && !stopping; now = nowMs()) {
        poller.wait(SocketWait::kNoSocket, false, int(qMin<qint64>(until - now, kPollMs)));
        drainWake();
        housekeeping(nowMs());
    }
}

// Makes the client and sets everything that must be known before connecting. On false mosq may
// already be set, and the caller has to run endSession() to free it.
bool MqttPublisher::Private::setUp(QString *problem)
{
    // Random for each session: a broker closes the older connection when a second client comes
    // with the same id.
    const QByteArray clientId = "kv37-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    mosq = mosquitto_new(clientId.constData(), true, this);
    if (!mosq) {
        *problem = QStringLiteral("cannot make an MQTT client: out of memory");
        return false;
    }
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(mosq, &Private::onConnect);
    mosquitto_disconnect_v5_callback_set(mosq, &Private::onDisconnect);
    mosquitto_publish_v5_callback_set(mosq, &Private::onPublish);
    mosquitto_log_callback_set(mosq, &Private::onLog);

    if (!target.user.isEmpty()) {
        const QByteArray user = target.user.toUtf8();
        QByteArray password = target.password.toUtf8();
        // libmosquitto keeps its own copy.
        const int rc = mosquitto_username_pw_set(mosq, user.constData(), target.password.isEmpty() ? nullptr : password.constData());
        password.fill('\0');
        if (rc != MOSQ_ERR_SUCCESS) {
            *problem = QStringLiteral("the MQTT user name is not accepted: %1").arg(QString::fromUtf8(mosquitto_strerror(rc)));
            return false;
        }
    }
    const QByteArray statusTopic = fullTopic("status");
    // The will travels inside the CONNECT, so it has to be set before connecting. The broker
    // publishes it when the connection ends without a normal DISCONNECT. 7 is the length of
    // "offline".
    mosquitto_will_set_v5(mosq, statusTopic.constData(), 7, "offline", 1, true, nullptr);

    if (target.tls) {
        int rc = MOSQ_ERR_SUCCESS;
        if (!target.caFile.isEmpty()) {
            const QByteArray ca = target.caFile.toLocal8Bit();
            // The null pointers mean no CA directory and no client certificate, key or key
            // password.
            rc = mosquitto_tls_set(mosq, ca.constData(), nullptr, nullptr, nullptr, nullptr);
        } else {
            // Insecure without a CA: TLS still, nothing checked.
            rc = mosquitto_int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        }
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_opts_set(mosq, target.insecure ? 0 : 1, nullptr, nullptr);
        // This option is about the host name in the certificate; the one before is about its
        // signature. Both follow target.insecure.
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_insecure_set(mosq, target.insecure);
        if (rc == MOSQ_ERR_NOT_SUPPORTED) {
            *problem = QStringLiteral("mqtts is not available: this libmosquitto is built without TLS");
            return false;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            *problem = QStringLiteral("cannot use the CA file %1: %2").arg(target.caFile, QString::fromUtf8(mosquitto_strerror(rc)));
            return false;
        }
    }
    return true;
}

// One connection from start to end. Returns 0 if the broker did not accept it, else the
// milliseconds since it did, from which run() decides whether to start the waits afresh. Each way
// out runs endSession(), and problems are reported before it, as failure() reads connected, which
// endSession() clears.
qint64 MqttPublisher::Private::session()
{
    connected = false;
    sessionProblem.clear();
    lastLogError.clear();
    offlineSent = offlineAcked = false;
    offlineMid = -1;

    QString problem;
    if (!setUp(&problem)) {
        report(problem);
        endSession();
        return 0;
    }
    const QByteArray host = target.host.toUtf8();
    errno = 0;
    // Returns before the connection stands. A refusal by the host shows up later, as ready.error
    // in the loop.
    int rc = mosquitto_connect_bind_async(mosq, host.constData(), target.port, kKeepaliveS, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        report(failure(rc, errno));
        endSession();
        return 0;
    }

    const qint64 connectStarted = nowMs();
    qint64 connectedAt = 0;
    qint64 offlineDeadline = 0;
    for (;;) {
        if (connected) {
            // Taken in the first round after onConnect() has run inside mosquitto_loop_read().
            if (connectedAt == 0)
                connectedAt = nowMs();
            sendWaiting();
        }
        const qint64 now = nowMs();
        housekeeping(now);
        if (stopping) {
            // Without a connection there is nobody to say "offline" to, so the loop just goes on
            // trying until the flush time is over.
            if (!connected && now >= flushDeadline)
                break;
            // "offline" goes out when everything is acknowledged or the flush time is over,
            // whichever is first. With stop(5000) and a slow broker it is sent at about 5 s, and
            // the loop leaves on its acknowledgement or at about 6 s.
            if (connected && !offlineSent && (now >= flushDeadline || nothingLeft())) {
                const QByteArray statusTopic = fullTopic("status");
                if (mosquitto_publish_v5(mosq, &offlineMid, statusTopic.constData(), 7, "offline", 1, true, nullptr) == MOSQ_ERR_SUCCESS)
                    sent[offlineMid] = {Kind::Status, 0, "status", 0};
                // Set even if the publish failed; offlineDeadline then ends the session.
                offlineSent = true;
                offlineDeadline = now + kOfflineGraceMs;
            }
            if (offlineSent && (offlineAcked || now >= offlineDeadline)) {
                // A normal disconnection makes the broker discard the will, which is why "offline"
                // was published as a message of its own.
                mosquitto_disconnect_v5(mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
                break;
            }
        }
        if (!connected && now - connectStarted > kConnectTimeoutMs) {
            report(QStringLiteral("no answer from the broker at %1 within %2 s").arg(address()).arg(kConnectTimeoutMs / 1000));
            break;
        }

        const int socket = mosquitto_socket(mosq);
        if (socket == SocketWait::kNoSocket) {
            report(failure(MOSQ_ERR_CONN_LOST, 0));
            break;
        }
        // Asks for writability only when the library has something to write. An idle socket is
        // nearly always writable, and the wait would return at once each time.
        const SocketWait::Ready ready = poller.wait(socket, mosquitto_want_write(mosq), kPollMs);
        if (ready.woken)
            drainWake();
        rc = MOSQ_ERR_SUCCESS;
        errno = 0;
        if (ready.readable)
            rc = mosquitto_loop_read(mosq, 1);
        if (ready.error != 0) {
            // The reason a connect failed, which the read may not give.
            rc = MOSQ_ERR_ERRNO;
            errno = ready.error;
        }
        if (rc == MOSQ_ERR_SUCCESS && ready.writable)
            rc = mosquitto_loop_write(mosq, 1);
        // Sends the keepalive pings and notices a broker that no longer answers them, so it has to
        // run also in rounds without traffic.
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_loop_misc(mosq);
        if (rc != MOSQ_ERR_SUCCESS) {
            report(failure(rc, errno));
            break;
        }
    }
    endSession();
    return connectedAt == 0 ? 0 : nowMs() - connectedAt;
}

// Puts back all that depends on the client, also after a setUp() that failed half-way. Readings in
// flight are taken from the spool again by the next session. For states only flightVersion is
// cleared: those not acknowledged are sent again, the others are not.
void MqttPublisher::Private::endSession()
{
    if (mosq)
        mosquitto_destroy(mosq);
    mosq = nullptr;
    connected = false;
    sent.clear();
    readingsInFlight = 0;
    std::lock_guard<std::mutex> lock(mutex);
    counts.connected = false;
    spool.rewind();
    for (auto &[topic, slot] : states)
        slot.flightVersion = 0;
}

// Picks messages under the mutex and publishes them after releasing it, so that publish() does not
// wait for the library's socket work.
void MqttPublisher::Private::sendWaiting()
{
    if (offlineSent)
        return;
    QVector<ReadingSpool::Entry> entries;
    struct StateMessage {
        QByteArray topic;
        QByteArray state;
        quint64 version;
    };
    QVector<StateMessage> stateMessages;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Only the free places are filled: with 97 readings in flight, 3 more are asked for.
        if (readingsInFlight < kMaxInFlight)
            entries = spool.take(kMaxInFlight - readingsInFlight);
        for (auto &[topic, slot] : states) {
            // If version 3 comes while 2 is in flight, 3 is sent too and becomes flightVersion.
            // The acknowledgement of 2 then leaves flightVersion at 3, so 3 is not sent twice.
            if (slot.sentVersion != slot.version && slot.flightVersion != slot.version) {
                slot.flightVersion = slot.version;
                stateMessages.append({topic, slot.state.toUtf8(), slot.version});
            }
        }
    }
    for (const ReadingSpool::Entry &entry : entries) {
        const QByteArray topic = fullTopic(entry.topic);
        int mid = 0;
        const int rc = mosquitto_publish_v5(mosq, &mid, topic.constData(), int(entry.payload.size()), entry.payload.constData(), 1, false, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) {
            // Stored in time although the message may already be on its way: the acknowledgement
            // is read by this same thread, in a later mosquitto_loop_read().
            sent[mid] = {Kind::Reading, entry.seq, entry.topic, 0};
            ++readingsInFlight;
        } else if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO) {
            // Sent again after the reconnection, from the spool.
            break;
        } else {
            // Never sendable: taken out, so that it does not hold up the rest.
            {
                std::lock_guard<std::mutex> lock(mutex);
                spool.acknowledge(entry.seq);
                ++counts.refused;
            }
            report(QStringLiteral("cannot publish to %1: %2").arg(QString::fromUtf8(topic), QString::fromUtf8(mosquitto_strerror(rc))));
        }
    }
    for (const StateMessage &message : stateMessages) {
        const QByteArray topic = fullTopic(message.topic);
        int mid = 0;
        if (mosquitto_publish_v5(mosq, &mid, topic.constData(), int(message.state.size()), message.state.constData(), 1, true, nullptr)
            == MOSQ_ERR_SUCCESS)
            sent[mid] = {Kind::State, 0, message.topic, message.version};
    }
}

// Readings in flight still count as queued, so true means acknowledged and not merely sent.
bool MqttPublisher::Private::nothingLeft() const
{
    std::lock_guard<std::mutex> lock(mutex);
    if (spool.queued() > 0)
        return false;
    for (const auto &[topic, slot] : states) {
        if (slot.sentVersion != slot.version)
            return false;
    }
    return true;
}

// Run in each round of both loops. Shared data is collected under the mutex, and the reports
// follow after its release, because report() locks it again and the handler may call stats().
void MqttPublisher::Private::housekeeping(qint64 now)
{
    QStringList problems;
    qint64 dropped = 0;
    QString syncError;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (now - lastSync >= kSyncMs) {
            spool.sync(&syncError);
            lastSync = now;
        }
        problems.swap(pendingProblems);
        dropped = spool.dropped();
    }
    if (!syncError.isEmpty())
        problems.append(syncError);
    for (const QString &problem : problems)
        report(problem);
    // The first drop is reported at once, later ones at most every 10 s with the running total.
    // The limit is needed here because the number changes the text, and report() holds back
    // identical texts only.
    if (dropped > reportedDropped && (reportedDropped == 0 || now - lastDropReport >= kRepeatProblemMs)) {
        report(QStringLiteral("the spool in %1 is full (%2 MB): %3 of the oldest readings dropped so far")
                   .arg(spool.dir())
                   .arg(double(spool.limitBytes()) / (1024 * 1024), 0, 'g', 3)
                   .arg(dropped));
        reportedDropped = dropped;
        lastDropReport = now;
    }
}

// Must be called without the mutex, which is not recursive. stats() gets the problem each time;
// the handler is spared a repeat of the last text within kRepeatProblemMs. Two problems that
// alternate are both passed on.
void MqttPublisher::Private::report(const QString &problem)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        counts.problem = problem;
    }
    const qint64 now = nowMs();
    if (problem == lastReported && now - lastReportedAt < kRepeatProblemMs)
        return;
    lastReported = problem;
    lastReportedAt = now;
    if (handler)
        handler(problem);
}

// Turns a library code into a text, taking the most telling source first: what the broker itself
// said, then the last log line for TLS, then the system error. The caller passes errno as an
// argument, as other calls may change it.
QString MqttPublisher::Private::failure(int rc, int error) const
{
    if (!sessionProblem.isEmpty())
        return sessionProblem;
    switch (rc) {
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE:
        // The return code does not tell why the handshake failed; the library's log line, kept by
        // onLog(), does.
        if (lastLogError.contains(QLatin1String("certificate verify failed"))) {
            return QStringLiteral("certificate verify failed: the certificate of the broker at %1 is not signed by the CA in %2, "
                                  "or is not made for %3")
                .arg(address(), target.caFile, target.host);
        }
        return QStringLiteral("TLS with the broker at %1 failed%2").arg(address(), lastLogError.isEmpty() ? QString() : QStringLiteral(": ") + lastLogError);
    case MOSQ_ERR_ERRNO:
        if (SocketWait::isRefused(error))
            return QStringLiteral("connection refused: %1 unreachable").arg(address());
        if (error != 0)
            return QStringLiteral("cannot reach the broker at %1: %2").arg(address(), SocketWait::errorText(error));
        break;
    case MOSQ_ERR_EAI:
        return QStringLiteral("cannot find the broker's host %1").arg(target.host);
    case MOSQ_ERR_KEEPALIVE:
        return QStringLiteral("the broker at %1 stopped answering").arg(address());
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_NO_CONN:
        break;
    default:
        return QStringLiteral("the broker at %1: %2").arg(address(), QString::fromUtf8(mosquitto_strerror(rc)));
    }
    return connected ? QStringLiteral("connection to the broker at %1 lost").arg(address())
                     : QStringLiteral("the broker at %1 closed the connection before answering").arg(address());
}

void MqttPublisher::Private::onConnect(mosquitto *, void *self, int reason, int, const mosquitto_property *)
{
    auto *d = static_cast<Private *>(self);
    if (reason != MQTT_RC_SUCCESS) {
        // connected stays false, so nothing is sent. The text waits here for failure(), when the
        // loop finds the connection ended.
        d->sessionProblem = connackText(reason);
        return;
    }
    d->connected = true;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->counts.connected = true;
        d->counts.problem.clear();
    }
    // So that the same problem after a good connection is reported at once and not held back as a
    // repeat.
    d->lastReported.clear();
    const QByteArray statusTopic = d->fullTopic("status");
    int mid = 0;
    // Retained, so it replaces an "offline" left by the will. It goes ahead of the readings, as
    // sendWaiting() waits for the next round. 6 is the length of "online".
    if (mosquitto_publish_v5(d->mosq, &mid, statusTopic.constData(), 6, "online", 1, true, nullptr) == MOSQ_ERR_SUCCESS)
        d->sent[mid] = {Kind::Status, 0, "status", 0};
}

void MqttPublisher::Private::onDisconnect(mosquitto *, void *self, int reason, const mosquitto_property *)
{
    auto *d = static_cast<Private *>(self);
    // A reason from the broker's DISCONNECT (not one of libmosquitto's own codes).
    if (reason >= 0x80 && d->sessionProblem.isEmpty())
        d->sessionProblem = QStringLiteral("the broker at %1 closed the connection: %2").arg(d->address(), QString::fromUtf8(mosquitto_reason_string(reason)));
}

// Handles the broker's answer to a QoS 1 message. A reading leaves the spool whether accepted or
// refused, since a refused one kept there would be sent again and again.
void MqttPublisher::Private::onPublish(mosquitto *, void *self, int mid, int reason, const mosquitto_property *)
{
    auto *d = static_cast<Private *>(self);
    const auto it = d->sent.find(mid);
    if (it == d->sent.end())
        return;
    const Sent message = it->second;
    d->sent.erase(it);
    // In MQTT 5 reason codes from 0x80 up are failures. 0x10, no matching subscribers, lies below
    // and counts as delivered.
    const bool refused = reason >= 0x80;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        switch (message.kind) {
        case Kind::Reading:
            --d->readingsInFlight;
            d->spool.acknowledge(message.seq);
            ++(refused ? d->counts.refused : d->counts.delivered);
            break;
        case Kind::State: {
            StateSlot &slot = d->states[message.topic];
            // A refused state is not sent again: the broker would refuse it again.
            slot.sentVersion = qMax(slot.sentVersion, message.version);
            if (slot.flightVersion == message.version)
                slot.flightVersion = 0;
            break;
        }
        case Kind::Status:
            if (mid == d->offlineMid)
                d->offlineAcked = true;
            break;
        }
    }
    // After the lock is released, as report() takes it too.
    if (refused) {
        const QString topic = QString::fromUtf8(d->fullTopic(message.topic));
        d->report(reason == MQTT_RC_NOT_AUTHORIZED
                      ? QStringLiteral("publish to %1 denied by the broker (ACL)").arg(topic)
                      : QStringLiteral("publish to %1 refused by the broker: %2").arg(topic, QString::fromUtf8(mosquitto_reason_string(reason))));
    }
}

// Keeps the last error line only; failure() uses it for TLS errors, and session() clears it at the
// start.
void MqttPublisher::Private::onLog(mosquitto *, void *self, int level, const char *text)
{
    if (level & MOSQ_LOG_ERR)
        static_cast<Private *>(self)->lastLogError = QString::fromUtf8(text);
}
