// kv37ctl watch --mqtt: the readings on a broker.
#include "kv37ctl.h"

#include <QDir>
#include <QStandardPaths>
#include <mutex>

namespace {

// How long the end of a watch waits for what is queued to reach the broker.
constexpr int kFlushMs = 5000;

} // namespace

// A null result has two meanings, told apart by *status: ExitDone when no broker was asked for,
// ExitUsage when the target, the credentials or the start failed. The caller has to look at both.
std::unique_ptr<MqttPublisher> Kv37Ctl::startBroker(int *status)
{
    *status = ExitDone;
    if (m_options.mqtt.isEmpty())
        return nullptr;
    QString error;
    std::optional<MqttTarget> target = MqttTarget::parse(m_options.mqtt, &error);
    if (target) {
        target->caFile = m_options.mqttCa;
        target->insecure = m_options.mqttInsecure;
    }
    // Either step may have failed; error holds the reason of the one that did, as the second is
    // not tried without a target.
    if (!target || !target->loadCredentials(m_options.mqttAuth, &error)) {
        note(QStringLiteral("kv37ctl: --mqtt: ") + error);
        *status = ExitUsage;
        return nullptr;
    }
    QString spool = m_options.mqttSpool;
    if (spool.isEmpty())
        spool = QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
                    .filePath(QStringLiteral("mqtt-spool"));
    // The widening comes before the multiplication: as an int, 2048 MB would already overflow. 64
    // MB gives 67108864 bytes.
    auto publisher = std::make_unique<MqttPublisher>(*target, spool, qint64(m_options.mqttSpoolMb) * 1024 * 1024);
    // Each problem once, as it comes: a broker that stays away must not flood the output.
    auto last = std::make_shared<QString>();
    auto lock = std::make_shared<std::mutex>();
    // Set before start, so that problems during the start are told as well. The handler shares
    // ownership of the last text and its lock, but holds a bare `this`: the publisher must not
    // call it after this object is gone. Only the latest problem is compared, so A, A, B, A prints
    // A, B, A.
    publisher->setProblemHandler([this, last, lock, where = target->text()](const QString &problem) {
        std::lock_guard<std::mutex> guard(*lock);
        if (problem == *last)
            return;
        *last = problem;
        note(QStringLiteral("kv37ctl: broker %1: %2").arg(where, problem));
    });
    // On failure the publisher is destroyed as the function returns, and the caller has nothing to
    // stop.
    if (!publisher->start(&error)) {
        note(QStringLiteral("kv37ctl: --mqtt: ") + error);
        *status = ExitUsage;
        return nullptr;
    }
    if (m_options.verbose)
        note(QStringLiteral("kv37ctl: publishing to %1, spool %2").arg(target->text(), spool));
    return publisher;
}

int Kv37Ctl::stopBroker(MqttPublisher *publisher)
{
    if (!publisher)
        return ExitDone;
    QString error;
    const bool flushed = publisher->stop(kFlushMs, &error);
    // Read after stop, so that deliveries made during the final wait are counted.
    const MqttPublisher::Stats stats = publisher->stats();
    note(QStringLiteral("kv37ctl: broker %1: %2 reading(s) published, %3 delivered, %4 waiting in the spool%5%6")
             .arg(publisher->target().text())
             .arg(stats.published)
             .arg(stats.delivered)
             .arg(stats.queued)
             .arg(stats.dropped > 0 ? QStringLiteral(", %1 dropped past the spool's bound").arg(stats.dropped) : QString())
             .arg(stats.refused > 0 ? QStringLiteral(", %1 refused by the broker").arg(stats.refused) : QString()));
    if (!flushed && !error.isEmpty())
        note(QStringLiteral("kv37ctl: broker %1: %2").arg(publisher->target().text(), error));
    // Readings lost for good count as a failure even when the flush succeeded: a watch that
    // dropped 3 and delivered the rest ends with ExitBroker.
    return !flushed || stats.refused > 0 || stats.dropped > 0 ? ExitBroker : ExitDone;
}
