#include "line_doctor.h"

#include "line_reading.h"
#include "modbus_link.h"

namespace {

// A read back that finds no answer is asked once more.
constexpr int kReadAttempts = 2;

} // namespace

// The module's way back, as the tool tip of "进入调试模式" tells it: the
// enter-debug write within 2 s of power-up resets its speed, parity, stop
// bits and address. It is sent at 9600 8N1 to station 0 until one answers,
// while the user switches the module off and on; nothing else goes out.
RescueReport LineDoctor::rescue(int port)
{
    const quint32 start = m_tick();
    RescueReport report;
    report.port = port;
    const auto finish = [&](RescueReport::Outcome outcome) {
        report.outcome = outcome;
        report.elapsedMs = qint32(m_tick() - start);
        return report;
    };

    ModbusLink link(m_sio, m_tick);
    link.setTrace(m_trace);
    link.setRetries(0);
    const int opened = link.open(port, LineFraming{});
    if (opened != SioOk) {
        report.openError = opened;
        return finish(RescueReport::Outcome::PortFailed);
    }

    const ByteBuffer enter = ModbusLink::writeRequest(0, kDebugRegister, kDebugEnterKey);
    const quint32 first = m_tick();
    std::optional<ByteBuffer> reply;
    for (;;) {
        const qint32 elapsed = qint32(m_tick() - first);
        if (elapsed >= kRescueMs)
            return finish(RescueReport::Outcome::NoAnswer);
        if (stopRequested())
            return finish(RescueReport::Outcome::Stopped);
        if (m_rescueProgress)
            m_rescueProgress(elapsed, kRescueMs, report.attempts);
        const Heard heard = link.sendAndListen(enter, kRescuePeriodMs);
        ++report.attempts;
        if (heard.lost) {
            report.openError = SioGone;
            return finish(RescueReport::Outcome::PortFailed);
        }
        reply = readWindow(enter, heard.bytes).reply;
        if (reply && isReadAnswer(reply)) {
            report.answeredAfterMs = elapsed + heard.lastMs;
            break;
        }
    }
    const quint8 station = quint8(reply->at(0));
    report.station = station;
    if (m_rescueProgress)
        m_rescueProgress(report.answeredAfterMs, kRescueMs, report.attempts);

    const auto read = [&](quint16 reg, quint16 count) {
        std::optional<ByteBuffer> got;
        for (int i = 0; i < kReadAttempts && !isReadAnswer(got); ++i)
            got = askFitting(link, ModbusLink::readRequest(station, reg, count), 5 + 2 * count, m_turnaroundMs);
        return isReadAnswer(got) ? got : std::nullopt;
    };
    const std::optional<ByteBuffer> address = read(0x0001, 1);
    const std::optional<ByteBuffer> speed = read(0x0003, 1);
    const std::optional<ByteBuffer> line = read(0x0008, 2);
    report.readBack = address && speed && line;
    if (address)
        report.settings.address = replyWord(*address, 0);
    if (speed)
        report.settings.baud = moduleSpeedAt(replyWord(*speed, 0));
    if (line) {
        report.settings.stopBitsPosition = replyWord(*line, 0);
        report.settings.parity = parityAt(replyWord(*line, 1));
    }

    const ByteBuffer leave = ModbusLink::writeRequest(station, kDebugRegister, kDebugLeaveKey);
    for (int i = 0; i < kReadAttempts && !report.left; ++i)
        report.left = isReadAnswer(askFitting(link, leave, 8, m_turnaroundMs));

    return finish(report.readBack && report.settings.factory() ? RescueReport::Outcome::Reset
                                                                 : RescueReport::Outcome::NotReset);
}
