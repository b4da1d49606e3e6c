#include "line_doctor.h"

#include "answer_rule.h"
#include "line_reading.h"
#include "modbus_link.h"

namespace {

// A read back that finds no answer is asked once more.
constexpr int kReadAttempts = 2;

// How many copies of `request` the bytes are, and nothing else; 0 for other bytes.
int copiesOf(const ByteBuffer &request, const ByteBuffer &bytes)
{
    if (bytes.isEmpty() || bytes.size() % request.size() != 0)
        return 0;
    for (int at = 0; at < bytes.size(); at += int(request.size())) {
        if (bytes.mid(at, request.size()) != request)
            return 0;
    }
    return int(bytes.size() / request.size());
}

} // namespace

bool LineDoctor::moduleAtZero(ModbusLink &link) const
{
    const ByteBuffer read = ModbusLink::readRequest(0, 0x0001, 1);
    const std::optional<ByteBuffer> got = askFitting(link, read, LongestAnswer(read), m_turnaroundMs);
    return isReadAnswer(got);
}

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
        // A module asked at 0 may answer under 0, with the request's own bytes.
        // An adapter's echo is one copy as the request goes out; a second copy,
        // or one that ends after the request and an answer could have crossed
        // the line, may be the module's: a read at 0 tells.
        const int copies = copiesOf(enter, heard.bytes);
        const double bothWays = 2 * link.wireTimeMs(int(enter.size()));
        if ((copies == 2 || (copies == 1 && heard.lastMs >= bothWays)) && moduleAtZero(link)) {
            reply = enter;
            report.answeredAfterMs = elapsed + heard.lastMs;
            break;
        }
    }
    quint8 station = quint8(reply->at(0));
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
    // A module that answered under 0 is left by its own address, once known.
    if (station == 0 && address && report.settings.address >= 1 && report.settings.address <= 247) {
        station = quint8(report.settings.address);
        report.station = station;
    }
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
