/*
 * Polls a temperature module at a fixed interval over a line that hand-made commands share, and
 * turns ticks into rows. service() is the engine: it closes a read that was overtaken or timed
 * out, begins or skips a tick that is due, then arms the timer for the next event. sendNext() puts
 * one request out and returns; replyHandled(), or a timeout found by service(), ends that read in
 * finishRead() and calls sendNext() again, until no read is left and the row goes out. A stop can
 * happen inside these calls, so callers look at m_running again afterwards.
 */
#include "poll_scheduler.h"
#include "reading_status.h"

#include <utility>

namespace {

// Two bytes from `at` on, as tenths of a degree: 253 becomes 25.3. No value comes back where
// TemperatureTenths() gives none, which replyHandled() reports as a sensor fault. Both indexes
// must lie inside the reply, since QByteArray::at() takes no others.
std::optional<double> temperatureAt(const QByteArray &reply, int at)
{
    const auto tenths = TemperatureTenths(uint8_t(reply.at(at)), uint8_t(reply.at(at + 1)));
    if (!tenths)
        return std::nullopt;
    return *tenths / 10.0;
}

} // namespace

const QList<int> &PollScheduler::intervalChoices()
{
    static const QList<int> seconds = {1, 2, 5, 10, 30, 60};
    return seconds;
}

PollScheduler::PollScheduler(PollTarget &target, TickSource tick, WallClock wallClock, QObject *parent)
    : QObject(parent)
    , m_target(target)
    , m_tick(std::move(tick))
    , m_wallClock(std::move(wallClock))
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &PollScheduler::service);
}

// A number that is not among the choices is ignored, and the old interval stays.
void PollScheduler::setIntervalSeconds(int seconds)
{
    if (intervalChoices().contains(seconds))
        m_intervalMs = seconds * 1000;
}

bool PollScheduler::start(QString *why)
{
    if (m_running)
        return true;
    QString reason;
    if (!m_target.portOpen())
        reason = tr("串口未打开，无法开始监测");
    else if (m_target.searching())
        reason = tr("正在自动查找，无法开始监测");
    if (!reason.isEmpty()) {
        if (why)
            *why = reason;
        return false;
    }
    m_running = true;
    m_row.reset();
    m_out.reset();
    m_nextTickAt = m_tick();
    service();
    return true;
}

void PollScheduler::stop(const QString &reason)
{
    if (!m_running)
        return;
    // Cleared before the signals below, so that a slot which calls stop() or service() returns at
    // once.
    m_running = false;
    m_timer.stop();
    m_row.reset();
    m_out.reset();
    m_reads.clear();
    flushSkipped();
    emit stopped(reason);
}

bool PollScheduler::lineUsable()
{
    // A search closes the port as it starts: name the search, not the port.
    if (m_target.searching()) {
        stop(tr("自动查找开始，监测已停止"));
        return false;
    }
    if (!m_target.portOpen()) {
        stop(tr("串口已关闭，监测已停止"));
        return false;
    }
    return true;
}

void PollScheduler::service()
{
    if (!m_running || !lineUsable())
        return;

    // Our request was overtaken by another one, or its time ran out with nothing received.
    if (m_out && (m_target.sentSequence() != m_out->sequence || m_target.replyWaitLeftMs() == 0)) {
        finishRead(m_out->read, Outcome::NoReply, ReadingStatus::noReply());
        sendNext();
        if (!m_running)
            return;
    }

    const quint32 now = m_tick();
    // Read as signed, the difference survives a wrap of the 32-bit millisecond count: next tick
    // 0xFFFFFFF0 and now 0x10 give 32, so the tick is due. This holds while the two are less than
    // about 24 days apart.
    if (qint32(now - m_nextTickAt) >= 0) {
        // Counted from the planned time, not from now, so that lateness does not add up: at a 1 s
        // interval a tick due at 5000 and served at 5030 puts the next at 6000. Served at 7200,
        // the next is at 8200.
        m_nextTickAt += quint32(m_intervalMs);
        // After a stall, start afresh instead of firing the missed ticks in a burst.
        if (qint32(now - m_nextTickAt) >= 0)
            m_nextTickAt = now + quint32(m_intervalMs);
        if (m_row || lineBusy()) {
            ++m_counters.skipped;
            PollRow row = newRow();
            row.status = ReadingStatus::skipped();
            // Rows go out in time order: after the row still in progress.
            m_skippedRows << row;
            if (!m_row)
                flushSkipped();
            emit countersChanged();
        } else {
            beginRow();
        }
    }
    if (m_running)
        arm();
}

void PollScheduler::arm()
{
    const quint32 now = m_tick();
    qint64 wait = qint32(m_nextTickAt - now);
    // Until our request's wait runs out; a request that overtakes it wakes us through service().
    if (m_out)
        wait = qMin<qint64>(wait, m_target.replyWaitLeftMs());
    // An overdue tick gives a wait below zero; 1 ms is the least the timer is given.
    m_timer.start(int(qMax<qint64>(wait, 1)));
}

PollRow PollScheduler::newRow() const
{
    PollRow row;
    row.time = m_wallClock();
    row.modulePolled = m_module;
    return row;
}

void PollScheduler::beginRow()
{
    m_row = newRow();
    m_reads = {PollTarget::Read::Channels};
    if (m_module)
        m_reads << PollTarget::Read::ModuleTemperature;
    sendNext();
}

void PollScheduler::sendNext()
{
    while (m_row && !m_out) {
        if (m_reads.isEmpty()) {
            finishRow();
            return;
        }
        const PollTarget::Read read = m_reads.takeFirst();
        // Never two requests out at once: a hand-made command takes this turn.
        if (lineBusy()) {
            ++m_counters.skipped;
            finishRead(read, Outcome::Skipped, ReadingStatus::skipped());
            emit countersChanged();
            continue;
        }
        const quint32 sequence = m_target.send(read);
        if (sequence == 0) {
            // If the port closed or a search began, this stops with that reason; otherwise the
            // general one below is given.
            lineUsable();
            if (m_running)
                stop(tr("发送失败，监测已停止"));
            return;
        }
        ++m_counters.sent;
        emit countersChanged();
        m_out = Outstanding{read, sequence};
    }
}

void PollScheduler::replyHandled(quint32 sequence, ReplyCheck check, const QByteArray &reply)
{
    if (!m_running || !m_out || sequence != m_out->sequence)
        return;  // a reply to a hand-made command
    const PollTarget::Read read = m_out->read;
    const QString status = ReadingStatus::ofCheck(check, reply);
    switch (check) {
    case ReplyCheck::Fits:
        if (read == PollTarget::Read::Channels) {
            // ch1 sits in bytes 3 and 4, ch2 in 5 and 6. One broken sensor sets the status but
            // leaves the other's value, and the reply still counts as good.
            const auto ch1 = temperatureAt(reply, 3);
            const auto ch2 = temperatureAt(reply, 5);
            finishRead(read, Outcome::Good, ch1 && ch2 ? ReadingStatus::ok() : ReadingStatus::sensorFault(), ch1, ch2);
        } else {
            const auto module = temperatureAt(reply, 3);
            finishRead(read, Outcome::Good, module ? ReadingStatus::ok() : ReadingStatus::sensorFault(), module);
        }
        break;
    case ReplyCheck::BadCrc:
        m_counters.lastProblem = tr("校验错误");
        finishRead(read, Outcome::Bad, status);
        break;
    case ReplyCheck::Exception: {
        const uint8_t code = ExceptionCode(reply);
        const QString hex = GetHEXString(ByteBuffer(1, char(code)));
        m_counters.lastProblem = tr("异常应答 %1: %2").arg(hex, ExceptionTextChinese(code));
        finishRead(read, Outcome::Bad, status);
        break;
    }
    case ReplyCheck::WrongFunction:
    case ReplyCheck::WrongLength:
    case ReplyCheck::OtherRequest:
        m_counters.lastProblem = tr("应答与请求不符");
        finishRead(read, Outcome::Bad, status);
        break;
    }
    sendNext();
    if (m_running)
        arm();
}

void PollScheduler::finishRead(PollTarget::Read read, Outcome outcome, const QString &status,
                               std::optional<double> a, std::optional<double> b)
{
    if (m_out && m_out->read == read) {
        m_out.reset();
        if (outcome == Outcome::Good)
            ++m_counters.good;
        else if (outcome == Outcome::NoReply)
            ++m_counters.noReply;
        else
            ++m_counters.bad;
        emit countersChanged();
    }
    // A slot on countersChanged() may have called stop(), which drops the row.
    if (!m_row)
        return;
    if (read == PollTarget::Read::Channels) {
        m_row->ch1 = a;
        m_row->ch2 = b;
    } else {
        m_row->module = a;
    }
    // A broken sensor is an answer: its fields show what the module said.
    if (outcome != Outcome::Good)
        m_target.clear(read);
    // The first trouble of the tick names the row.
    if (m_row->status.isEmpty() || m_row->status == ReadingStatus::ok())
        m_row->status = status;
}

void PollScheduler::finishRow()
{
    const PollRow row = *m_row;
    m_row.reset();
    emit rowFinished(row);
    flushSkipped();
}

void PollScheduler::flushSkipped()
{
    // The list is emptied before the signals: a slot that calls stop() comes back here and would
    // otherwise send the same rows twice.
    const QList<PollRow> rows = std::exchange(m_skippedRows, {});
    for (const PollRow &row : rows)
        emit rowFinished(row);
}
