/*
 * Plays a register-based module behind the fake port. sio_write records the request, has answer()
 * build the plain reply, bends that reply as manner says and queues it with its arrival time. The
 * clock moves only in waitForReadable, and sio_read delivers what is due. Random choices come from
 * one seeded generator, so a run can be repeated.
 */
#include "fake_module.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace {

quint16 wordAt(const QByteArray &bytes, int at)
{
    // High byte first; the casts to quint8 stop a char above 0x7F from being sign-extended. Bytes
    // 0x01 0xF4 give 500.
    return quint16(quint8(bytes.at(at)) << 8 | quint8(bytes.at(at + 1)));
}

void appendWord(QByteArray &bytes, quint16 value)
{
    bytes.append(char(value >> 8));
    bytes.append(char(value & 0xFF));
}

} // namespace

FakeModule::FakeModule(FakeClock &clock, quint8 address, qint32 baud)
    : stations{address}
    , m_clock(clock)
    , m_baud(baud)
{
    // The parameter hides the inherited pointer of the same name, hence this->.
    this->clock = &clock;
    present = {1};
}

quint32 FakeModule::wireMs(int bytes) const
{
    // Ten bits for each byte, rounded up: 8 bytes at 9600 baud take 8.33 ms and count as 9.
    return quint32(std::ceil(bytes * 10 * 1000.0 / m_baud));
}

QByteArray FakeModule::answer(const QByteArray &request)
{
    // A frame of another length or with wrong check bytes gets no reply at all, not an exception.
    if (request.size() != 8 || !CheckCRC(request, int16_t(request.size())))
        return QByteArray();
    const quint8 to = quint8(request.at(0));
    if (stations.isEmpty() || (to != 0 && !stations.contains(to)))
        return QByteArray();
    const quint8 function = quint8(request.at(1));
    const quint16 first = wordAt(request, 2);
    QByteArray reply;
    // Station 0 is heard by whatever module is there, which replies under its own number, the
    // first in the list.
    reply.append(char(to != 0 ? to : stations.first()));
    quint8 exception = 0;
    if (function == 0x03) {
        const int count = wordAt(request, 4);
        QByteArray data;
        // The first missing register ends the loop; the data gathered so far is thrown away below.
        for (int i = 0; i < count && exception == 0; ++i) {
            if (!registers.contains(quint16(first + i)))
                exception = 0x02;
            else
                appendWord(data, registers.value(quint16(first + i)));
        }
        reply.append(char(function));
        reply.append(char(data.size()));
        reply.append(data);
    } else if (function == 0x06) {
        if (!registers.contains(first))
            exception = 0x02;
        else
            registers[first] = wordAt(request, 4);
        // Function, register and value go back as they came, so a successful write is confirmed by
        // a copy of the request.
        reply.append(request.mid(1, 5));
    } else {
        exception = 0x01;
    }
    if (exception != 0) {
        // Only the address is kept; the function comes back with its top bit set, 0x03 as 0x83,
        // followed by the exception code.
        reply.truncate(1);
        reply.append(char(function | 0x80));
        reply.append(char(exception));
    }
    AppendCRC(reply);
    return reply;
}

void FakeModule::schedule(quint32 at, const QByteArray &bytes)
{
    int i = 0;
    // The signed difference keeps the order right when the 32-bit clock wraps: 5 counts as later
    // than 0xFFFFFFFE. Entries with equal times stay in the order they were queued.
    while (i < m_line.size() && qint32(m_line.at(i).at - at) <= 0)
        ++i;
    m_line.insert(i, Arrival{at, bytes});
}

int FakeModule::sio_write(int port, const char *data, int length)
{
    // The base class logs the call and supplies the return value, but that value doesn't decide
    // whether the module hears the request.
    const int result = FakeSio::sio_write(port, data, length);
    const QByteArray request(data, length);
    requests << request;
    sentAt << m_clock.now;
    const quint32 sent = m_clock.now + wireMs(length);
    if (manner.echo)
        schedule(sent, request);
    QByteArray reply = answer(request);
    // answer() has already run, so a write takes effect on the registers even when its reply is
    // held back here.
    if (reply.isEmpty() || (manner.answers >= 0 && m_answered >= manner.answers))
        return result;
    ++m_answered;
    const bool toZero = quint8(request.at(0)) == 0;
    // A number is drawn only when this manner is on, so leaving it off doesn't shift the random
    // choices of the others.
    if (toZero && manner.strayPercent > 0 && int(m_random.bounded(100)) < manner.strayPercent) {
        QMap<quint16, quint16> stray;
        for (auto it = registers.cbegin(); it != registers.cend(); ++it)
            stray.insert(it.key(), strayValue(it.value()));
        // answer() works on the members, so the stray station's values and number are swapped in
        // for one call: a register holding 5 reads as 1005.
        std::swap(stray, registers);
        const QList<quint8> own = std::exchange(stations, {manner.strayStation});
        reply = answer(request);
        stations = own;
        // A write reached the stray station: the module's own registers stay as they were.
        std::swap(stray, registers);
    } else if (toZero && manner.underZero) {
        reply[0] = 0;
        reply.chop(2);
        AppendCRC(reply);
    }
    QByteArray garbled = reply;
    // Changing bits in the last byte always breaks the check, while the length stays right. The
    // register looked up is the first one named in the request.
    if (manner.badCrcFor.contains(quint16(quint8(request.at(2)) << 8 | quint8(request.at(3)))))
        garbled[garbled.size() - 1] = char(garbled.at(garbled.size() - 1) ^ 0x5A);
    QByteArray bytes = manner.noiseBefore + garbled + manner.noiseAfter;
    // exchange stores this reply before the old one is put in front, so the prefix doesn't pile
    // up: A, B, C go out as A, AB, BC.
    if (manner.gluePrevious)
        bytes.prepend(std::exchange(previousReply, bytes));
    quint32 after = manner.answerAfterMs;
    if (manner.latePercent > 0 && int(m_random.bounded(100)) < manner.latePercent)
        after += m_random.bounded(manner.lateMaxMs + 1);
    // An entry is due when its last byte is in. At 9600 baud with the default manner, an 8-byte
    // request and a 7-byte reply give 9 + 5 + 8 = 22 ms after the write.
    const quint32 end = sent + after + wireMs(int(bytes.size()));
    schedule(end, bytes);
    if (manner.twice)
        schedule(end + manner.copyGapMs + wireMs(int(bytes.size())), bytes);
    else if (manner.twicePercent > 0 && int(m_random.bounded(100)) < manner.twicePercent)
        schedule(end + m_random.bounded(manner.copyGapMaxMs + 1) + wireMs(int(bytes.size())), bytes);
    return result;
}

int FakeModule::sio_read(int port, char *buffer, int length)
{
    Q_UNUSED(port);
    int n = 0;
    // Takes several due entries in one call if they fit; the rest of a split entry stays first in
    // the queue.
    while (!m_line.isEmpty() && qint32(m_line.first().at - m_clock.now) <= 0 && n < length) {
        Arrival &next = m_line.first();
        const int take = qMin(length - n, int(next.bytes.size()));
        std::memcpy(buffer + n, next.bytes.constData(), size_t(take));
        n += take;
        next.bytes.remove(0, take);
        if (next.bytes.isEmpty())
            m_line.removeFirst();
    }
    return n;
}

bool FakeModule::waitForReadable(int port, int timeoutMs)
{
    Q_UNUSED(port);
    const quint32 wait = quint32(qMax(timeoutMs, 0));
    if (!m_line.isEmpty()) {
        const qint32 due = qint32(m_line.first().at - m_clock.now);
        // Bytes that are already due cost no time; otherwise the clock moves just as far as the
        // first arrival.
        if (due <= 0)
            return true;
        if (quint32(due) <= wait) {
            m_clock.now += quint32(due);
            return true;
        }
    }
    // Nothing comes within the timeout, so all of it passes.
    m_clock.now += wait;
    return false;
}
