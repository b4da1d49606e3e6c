/*
 * Simulates a temperature module on a Modbus RTU line, turning a request frame into a reply, or
 * into an empty array when the module stays silent. A frame passes the framing and clock checks in
 * hear(), then the CRC and station checks in handleFrame(), and ends in readRegisters() or
 * writeRegisters(). The kRegisters table fixes which registers start out present and which values
 * a request may write, while each module's own map holds the live values. Address and framing
 * exist twice, as stored registers and as the settings in use; powerCycle() copies the first onto
 * the second, and only the enter-debug write in the reset window changes both at once.
 */
#include "kv37sim.h"

#include "codec.h"

#include <algorithm>
#include <cmath>
#include <iterator>

// The order is part of the register format, since register 0003 holds a position in this array:
// 9600 is position 5. The extern declaration in the header gives this const array external
// linkage.
const qint32 kKv37Speeds[12] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 43000, 56000, 57600, 115200};

int kv37SpeedPosition(qint32 baud)
{
    for (int i = 0; i < int(std::size(kKv37Speeds)); ++i) {
        if (kKv37Speeds[i] == baud)
            return i;
    }
    return -1;
}

QString SimFraming::text() const
{
    const char p = parity == Parity::Odd ? 'O' : parity == Parity::Even ? 'E' : 'N';
    const QString stops = stopBits == 0 ? QStringLiteral("1.5") : QString::number(stopBits);
    return QStringLiteral("%1 8%2%3").arg(baud).arg(QLatin1Char(p)).arg(stops);
}

namespace {

// Registers whose stored value applies after a power cycle.
constexpr quint16 kAddressRegister = 0x0001;
constexpr quint16 kSpeedRegister = 0x0003;
constexpr quint16 kStopBitsRegister = 0x0008;  // position in "1.0", "1.5", "2.0"
constexpr quint16 kParityRegister = 0x0009;    // position in "NONE", "ODD", "EVEN"
// What the enter-debug write in the reset window brings the module back to.
constexpr quint8 kFactoryAddress = 1;
const SimFraming kFactoryFraming{9600, SimFraming::Parity::None, 1};

enum : quint8 {
    ExIllegalFunction = 0x01,
    ExIllegalAddress = 0x02,
    ExIllegalValue = 0x03,
};

constexpr qint16 kSensorBroken = -2048;
// The channels' readings, and the offset registers that trim them, in tenths.
constexpr quint16 kChannelRegister[2] = {0x0028, 0x0029};
constexpr quint16 kOffsetRegister[2] = {0x01F4, 0x01F5};

// Also serves as a mark: setDistinctValues() picks its rows by comparing against this function's
// address.
bool anyValue(quint16) { return true; }
bool stationAddress(quint16 v) { return v >= 1 && v <= 247; }
bool speedPosition(quint16 v) { return v < std::size(kKv37Speeds); }
bool stopBitsPosition(quint16 v) { return v <= 2; }  // "1.0", "1.5", "2.0"
bool parityPosition(quint16 v) { return v <= 2; }
bool outputMode(quint16 v) { return v <= 1; }
bool debugKey(quint16 v) { return v == kDebugEnterKey || v == kDebugLeaveKey; }

bool sensorCode(quint16 v)
{
    static const quint16 codes[] = {0x00, 0x01, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x1E};
    return std::find(std::begin(codes), std::end(codes), v) != std::end(codes);
}

// One row per register; accepts both marks a register as writable and checks the value, for writes
// that arrive in a request. setRegister() does not consult it.
struct RegisterRow {
    quint16 reg;
    quint16 initial;
    bool (*accepts)(quint16 value);  // nullptr: read only
};

// Values a module fresh from the factory might hold; 0001 and 0003 are
// replaced by the settings the module runs with.
const RegisterRow kRegisters[] = {
    {0x0000, 0x0025, nullptr},           // device type
    {0x0001, 1, stationAddress},
    {0x0002, 0, nullptr},
    {0x0003, 5, speedPosition},
    {0x0004, 0, nullptr},
    {0x0005, 248, nullptr},              // module temperature 24.8
    {0x0007, 0x00, sensorCode},          // PT100
    {0x0008, 0, stopBitsPosition},
    {0x0009, 0, parityPosition},
    {Kv37Module::kIdRegister, 0xB6E3, nullptr},  // hardware random number
    {0x0028, 253, nullptr},              // channel 1: 25.3
    {0x0029, 317, nullptr},              // channel 2: 31.7
    {kDebugRegister, 0, debugKey},       // reads 1 while in debug mode
    {0x01A4, 0, anyValue},
    {0x01A5, 0, anyValue},
    {0x01B8, 0, anyValue},
    {0x01B9, 0, anyValue},
    {0x01F4, 0, anyValue},
    {0x01F5, 0, anyValue},
    {0x021C, 2000, anyValue},            // upper limit 200.0
    {0x021D, 1000, anyValue},            // upper limit 100.0
    {0x0230, 0, anyValue},
    {0x0231, 0, anyValue},
    {0x0244, 1, outputMode},             // 4~20MA
    {0x0245, 0, outputMode},             // 0~20MA
};

const RegisterRow *rowOf(quint16 reg)
{
    for (const RegisterRow &row : kRegisters) {
        if (row.reg == reg)
            return &row;
    }
    return nullptr;
}

// How far (in tenths) a drifting reading may wander from where it started.
int driftSpan(quint16 reg)
{
    return reg == 0x0005 ? 10 : 15;
}

// Big-endian, as Modbus sends registers. The quint8 casts matter where char is signed: without
// them a low byte such as E3 would be sign-extended and overwrite the high byte.
quint16 word(const QByteArray &bytes, int at)
{
    return quint16(quint8(bytes.at(at)) << 8 | quint8(bytes.at(at + 1)));
}

void appendWord(QByteArray &bytes, quint16 value)
{
    bytes.append(char(value >> 8));
    bytes.append(char(value & 0xFF));
}

} // namespace

Kv37Module::Kv37Module(quint8 address, qint32 baud)
    : Kv37Module(address, SimFraming{baud, SimFraming::Parity::None, 1})
{
}

Kv37Module::Kv37Module(quint8 address, const SimFraming &framing)
    : m_address(address)
    , m_framing(framing)
    , m_random(QRandomGenerator::global()->generate())
{
    for (const RegisterRow &row : kRegisters)
        m_registers[row.reg] = row.initial;
    m_registers[kAddressRegister] = address;
    storeFraming(framing);
    // Only these three registers get a centre, and having one is what makes a register drift.
    // Centres are signed so that readings below zero compare correctly.
    for (quint16 reg : {quint16(0x0005), quint16(0x0028), quint16(0x0029)})
        m_driftCentre[reg] = qint16(m_registers[reg]);
}

void Kv37Module::storeFraming(const SimFraming &framing)
{
    // A speed missing from the table is stored as position 0, so the next power cycle would run
    // the module at 300.
    m_registers[kSpeedRegister] = quint16(qMax(0, kv37SpeedPosition(framing.baud)));
    // Stop bits 1, 1.5 (held as 0) and 2 become positions 0, 1 and 2; powerCycle() maps them back,
    // so the two must change together.
    m_registers[kStopBitsRegister] = framing.stopBits == 2 ? 2 : framing.stopBits == 0 ? 1 : 0;
    m_registers[kParityRegister] = quint16(framing.parity);
}

void Kv37Module::powerCycle(qint64 nowMs)
{
    const quint16 address = registerValue(kAddressRegister);
    // setRegister() can store values that a request could not, so each setting is checked again
    // here. An address or speed out of range leaves the one in use unchanged; odd stop bits or
    // parity fall back to 1 and none.
    if (address >= 1 && address <= 247)
        m_address = quint8(address);
    const quint16 speed = registerValue(kSpeedRegister);
    if (speed < std::size(kKv37Speeds))
        m_framing.baud = kKv37Speeds[speed];
    const quint16 stops = registerValue(kStopBitsRegister);
    m_framing.stopBits = stops == 2 ? 2 : stops == 1 ? 0 : 1;
    const quint16 parity = registerValue(kParityRegister);
    m_framing.parity = parity <= 2 ? SimFraming::Parity(parity) : SimFraming::Parity::None;
    m_debug = false;
    // Indexing the map would create the register again in a module it was removed from, hence the
    // check first.
    if (m_registers.count(kDebugRegister))
        m_registers[kDebugRegister] = 0;
    // The end is exclusive: power at 5000 ms keeps the window open through 6999, and 7000 is
    // normal operation.
    m_resetWindowEnd = nowMs + kResetWindowMs;
}

void Kv37Module::setDistinctValues()
{
    int i = 0;
    for (const RegisterRow &row : kRegisters) {
        // The counter advances only for registers that are present, so module 5 gets 503, 506 and
        // so on. Ten rows at most keep a module within 30 of its base, so the ranges of two
        // addresses do not meet. The offset registers are among these rows, which shifts the
        // readings of a module in a bath.
        if (row.accepts == anyValue && m_registers.count(row.reg))
            m_registers[row.reg] = quint16(m_address * 100 + 3 * ++i);
    }
    if (m_registers.count(kIdRegister))
        m_registers[kIdRegister] = quint16(1000 + m_address);
}

SimFraming Kv37Module::listensAt(qint64 nowMs) const
{
    return inResetWindow(nowMs) ? kFactoryFraming : m_framing;
}

QByteArray Kv37Module::hear(const QByteArray &request, const SimFraming &line, qint64 nowMs)
{
    // A framing mismatch gives silence, not an exception. In the reset window the comparison is
    // with 9600 8N1, even for a module set to another speed.
    if (line != listensAt(nowMs))
        return QByteArray();
    if (inResetWindow(nowMs))
        return resetLine(request);
    return handleFrame(request);
}

// While it starts up the module answers nothing but the enter-debug write,
// to its own address or to 0, which brings back the factory's line settings.
QByteArray Kv37Module::resetLine(const QByteArray &request)
{
    // Eight bytes are station, function, register and value at two bytes each, and the CRC.
    if (request.size() != 8 || !CheckCRC(request, int16_t(request.size())))
        return QByteArray();
    const quint8 to = quint8(request.at(0));
    if ((to != m_address && to != 0) || quint8(request.at(1)) != 0x06 || word(request, 2) != kDebugRegister
        || word(request, 4) != kDebugEnterKey)
        return QByteArray();
    // Registers and settings in use change together, so no further power cycle is needed. This
    // bypasses writeRegisters(), so it takes effect even when writes are not being kept.
    m_registers[kAddressRegister] = kFactoryAddress;
    storeFraming(kFactoryFraming);
    m_address = kFactoryAddress;
    m_framing = kFactoryFraming;
    // Closes the window at once, so the next request is handled normally instead of being ignored
    // for the rest of the two seconds.
    m_resetWindowEnd = 0;
    ++m_resets;
    setRegister(kDebugRegister, 1);
    QByteArray body;
    body.append(char(0x06));
    body.append(request.mid(2, 4));
    // The address has already changed, so a module asked as 5 replies as 1, or as 0 when it was
    // asked there and answers as asked.
    return reply(body, to);
}

bool Kv37Module::hasRegister(quint16 reg) const
{
    return m_registers.count(reg) != 0;
}

quint16 Kv37Module::registerValue(quint16 reg) const
{
    const auto it = m_registers.find(reg);
    return it == m_registers.end() ? 0 : it->second;
}

void Kv37Module::removeRegister(quint16 reg)
{
    m_registers.erase(reg);
    // The centre goes too, so nothing is left to drift; setRegister() ignores the register from
    // here on.
    m_driftCentre.erase(reg);
}

void Kv37Module::setRegister(quint16 reg, quint16 value)
{
    const auto it = m_registers.find(reg);
    if (it == m_registers.end())
        return;
    it->second = value;
    // A set value becomes the new middle of the drift. Setting F800 puts the broken-sensor mark in
    // the centre, which is where drift() and measure() look for it.
    if (m_driftCentre.count(reg))
        m_driftCentre[reg] = qint16(value);
    if (reg == kDebugRegister)
        m_debug = value != 0;
}

QByteArray Kv37Module::handleFrame(const QByteArray &request)
{
    // Station, function and CRC make four bytes, the least that can be indexed below.
    if (request.size() < 4 || !CheckCRC(request, int16_t(request.size())))
        return QByteArray();
    const quint8 to = quint8(request.at(0));
    if (to != m_address && to != 0)
        return QByteArray();

    const quint8 function = quint8(request.at(1));
    const int length = request.size() - 2;  // without the CRC
    quint8 error = 0;
    QByteArray body;
    body.append(char(function));

    switch (function) {
    case 0x03: {
        if (length != 6) {
            error = ExIllegalValue;
            break;
        }
        const int count = word(request, 4);
        QByteArray data;
        error = readRegisters(word(request, 2), count, &data);
        // The count fits one byte, as 125 registers make 250. On an error the data is empty and
        // the body is replaced further down.
        body.append(char(data.size()));
        body.append(data);
        break;
    }
    case 0x06:
        if (length != 6) {
            error = ExIllegalValue;
            break;
        }
        error = writeRegisters(word(request, 2), request.mid(4, 2));
        body.append(request.mid(2, 4));
        break;
    case 0x10: {
        const int count = length >= 7 ? word(request, 4) : 0;
        // Byte 6 is read only if it lies before the CRC. Two registers need a byte count of 4 and
        // a length of 11; a shorter frame gets -1 and is refused.
        const int byteCount = length >= 7 ? quint8(request.at(6)) : -1;
        if (count < 1 || count > 123 || byteCount != 2 * count || length != 7 + byteCount) {
            error = ExIllegalValue;
            break;
        }
        error = writeRegisters(word(request, 2), request.mid(7, byteCount));
        body.append(request.mid(2, 4));
        break;
    }
    default:
        error = ExIllegalFunction;
        break;
    }

    if (error != 0) {
        // Drops whatever the case had put together; an exception is only the function with its top
        // bit set, 03 becoming 83, and the code.
        body.clear();
        body.append(char(function | 0x80));
        body.append(char(error));
    }
    return reply(body, to);
}

QByteArray Kv37Module::reply(QByteArray body, quint8 to) const
{
    body.prepend(char(m_answerAsked && to == 0 ? 0 : m_address));
    AppendCRC(body);
    return body;
}

quint8 Kv37Module::readRegisters(quint16 first, int count, QByteArray *data)
{
    if (count < 1 || count > 125)
        return ExIllegalValue;
    // All addresses are checked before any reading moves, so a refused request changes nothing.
    // Gaps count: two registers from 0005 fail, because 0006 does not exist. The cast makes
    // addresses wrap from FFFF to 0000.
    for (int i = 0; i < count; ++i) {
        if (!hasRegister(quint16(first + i)))
            return ExIllegalAddress;
    }
    for (int i = 0; i < count; ++i) {
        const quint16 reg = quint16(first + i);
        if (m_bath && (reg == kChannelRegister[0] || reg == kChannelRegister[1]))
            measure(reg);
        else
            drift(reg);
        appendWord(*data, m_registers[reg]);
    }
    return 0;
}

quint8 Kv37Module::writeRegisters(quint16 first, const QByteArray &values)
{
    const int count = values.size() / 2;
    // All or nothing, as the module checks a whole request before applying it.
    for (int i = 0; i < count; ++i) {
        const RegisterRow *row = rowOf(quint16(first + i));
        // A read-only register is refused with the same code as a missing one. The first register
        // to fail decides the code, and the quantity was checked by the caller.
        if (!row || !row->accepts || !hasRegister(row->reg))
            return ExIllegalAddress;
        if (!row->accepts(word(values, 2 * i)))
            return ExIllegalValue;
    }
    // Placed after the checks, so bad writes still get their exception while good ones are
    // acknowledged without effect.
    if (!m_keepWrites)
        return 0;
    for (int i = 0; i < count; ++i) {
        const quint16 reg = quint16(first + i);
        const quint16 value = word(values, 2 * i);
        // The register keeps the state, 1 or 0, not the key that was written, while the reply
        // still repeats the key.
        if (reg == kDebugRegister)
            setRegister(reg, value == kDebugEnterKey ? 1 : 0);
        else
            setRegister(reg, value);
    }
    return 0;
}

void Kv37Module::drift(quint16 reg)
{
    const auto centre = m_driftCentre.find(reg);
    if (!m_drift || centre == m_driftCentre.end() || centre->second == kSensorBroken)
        return;
    const int span = m_driftSpan > 0 ? m_driftSpan : driftSpan(reg);
    // One of -1, 0 or 1 tenth. With the centre at 253 and a span of 15, the reading stays between
    // 238 and 268 however often it is read.
    const int step = int(m_random.bounded(3)) - 1;
    const int value = qBound(centre->second - span, int(qint16(m_registers[reg])) + step, centre->second + span);
    m_registers[reg] = quint16(qint16(value));
}

void Kv37Module::setSensorError(int channel, double celsius)
{
    if (channel == 1 || channel == 2)
        m_sensorError[channel - 1] = celsius;
}

void Kv37Module::setSensorNoise(int channel, double celsius)
{
    if (channel == 1 || channel == 2)
        m_sensorNoise[channel - 1] = qAbs(celsius);
}

void Kv37Module::measure(quint16 reg)
{
    const auto centre = m_driftCentre.find(reg);
    // The register is left as it was, so a channel set to F800 goes on reading F800 in the bath.
    if (centre != m_driftCentre.end() && centre->second == kSensorBroken)
        return;
    const int i = reg == kChannelRegister[1] ? 1 : 0;
    // The offset is the module's own trim, so a write to it shows in what it reads.
    const double offset = qint16(registerValue(kOffsetRegister[i])) / 10.0;
    const double noise = m_sensorNoise[i] * (2.0 * m_random.generateDouble() - 1.0);
    // With the bath at 25.0, a sensor error of 0.3, an offset of -0.5 and no noise, this gives
    // 24.8, stored as 248.
    const double celsius = m_bath->trueCelsius(i + 1) + m_sensorError[i] + offset + noise;
    const long tenths = std::lround(celsius * 10.0);
    // Clamped to the signed 16-bit range before the cast, so an extreme error or offset sticks at
    // the limit instead of wrapping to the other sign.
    m_registers[reg] = quint16(qint16(qBound(-32768L, tenths, 32767L)));
}
