#include "kv37sim.h"

#include "codec.h"

#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

// A request cut off for this long is dropped; an unknown function code ends here.
constexpr int kSilenceMs = 50;
// Wire time is counted at 8N1; parity and a second stop bit would add at most a fifth.
constexpr int kBitsPerByte = 10;
// A flood goes out in pieces of this much wire time.
constexpr int kFloodChunkMs = 20;
// What a Modbus gateway answers when its module sent nothing it could pass on.
constexpr quint8 kGatewayTargetFailed = 0x0B;

struct FaultName {
    SimLine::Fault fault;
    const char *name;
};

const FaultName kFaultNames[] = {
    {SimLine::Fault::None, "none"},   {SimLine::Fault::Silent, "silent"},
    {SimLine::Fault::BadCrc, "badcrc"}, {SimLine::Fault::Split, "split"},
    {SimLine::Fault::Noise, "noise"}, {SimLine::Fault::Echo, "echo"},
    {SimLine::Fault::LocalEcho, "localecho"},
    {SimLine::Fault::Flood, "flood"},
    {SimLine::Fault::IgnoreWrite, "ignorewrite"},
    {SimLine::Fault::Chatter, "chatter"},
    {SimLine::Fault::Swapped, "swapped"},
    {SimLine::Fault::Late, "late"},
    {SimLine::Fault::Twice, "twice"},
};

// Replies that go out at the same time: a driven 0 wins on an RS-485 line.
QByteArray wiredAnd(const QByteArray &a, const QByteArray &b)
{
    QByteArray out = a.size() >= b.size() ? a : b;
    for (int i = 0; i < qMin(a.size(), b.size()); ++i)
        out[i] = char(a.at(i) & b.at(i));
    return out;
}

bool knownLength(quint8 function)
{
    return function == 0x03 || function == 0x06 || function == 0x10;
}

} // namespace

SimLine::SimLine(qint32 baud, const QVector<quint8> &addresses, QObject *parent)
    : SimLine(SimFraming{baud, SimFraming::Parity::None, 1}, addresses, parent)
{
}

SimLine::SimLine(const SimFraming &framing, const QVector<quint8> &addresses, QObject *parent)
    : QObject(parent)
    , m_silence(new QTimer(this))
    , m_chatter(new QTimer(this))
    , m_lineFraming(framing)
    , m_random(QRandomGenerator::global()->generate())
{
    for (quint8 address : addresses)
        m_modules.emplace_back(address, framing);
    if (m_modules.empty())
        m_modules.emplace_back(1, framing);
    // Modules on one bus tell themselves apart by id; multiplying by an odd
    // number keeps the ids of different addresses different.
    if (m_modules.size() > 1) {
        for (Kv37Module &module : m_modules) {
            module.setRegister(Kv37Module::kIdRegister,
                               quint16(module.registerValue(Kv37Module::kIdRegister) ^ (module.address() * 0x9E37)));
            module.setRegister(0x0028, quint16(busChannelTenths(module.address(), 1)));
            module.setRegister(0x0029, quint16(busChannelTenths(module.address(), 2)));
            module.setRegister(0x0005, quint16(busModuleTenths(module.address())));
            module.setDriftSpan(kBusDriftSpan);
        }
    }
    m_silence->setSingleShot(true);
    m_silence->setInterval(kSilenceMs);
    connect(m_silence, &QTimer::timeout, this, &SimLine::onSilence);
    m_chatter->setInterval(kChatterMs);
    connect(m_chatter, &QTimer::timeout, this, &SimLine::chatter);
    m_clock.start();
}

qint16 SimLine::busChannelTenths(quint8 address, int channel)
{
    return qint16((channel == 1 ? 253 : 317) + 10 * address);
}

qint16 SimLine::busModuleTenths(quint8 address)
{
    return qint16(248 + 10 * address);
}

void SimLine::setBath(std::shared_ptr<SimBath> bath)
{
    m_bath = std::move(bath);
    for (Kv37Module &module : m_modules)
        module.setBath(m_bath);
}

void SimLine::setModuleFault(quint8 address, Fault fault)
{
    m_moduleFaults[address] = fault;
    if (Kv37Module *module = moduleAt(address))
        module->setKeepWrites(fault != Fault::IgnoreWrite);
}

Kv37Module *SimLine::moduleAt(quint8 address)
{
    for (Kv37Module &module : m_modules) {
        if (module.address() == address)
            return &module;
    }
    return nullptr;
}

void SimLine::setFault(Fault fault)
{
    m_fault = fault;
    for (Kv37Module &module : m_modules)
        module.setKeepWrites(fault != Fault::IgnoreWrite);
    if (fault == Fault::Chatter)
        m_chatter->start();
    else
        m_chatter->stop();
}

QVector<quint8> SimLine::chatterStations() const
{
    QVector<quint8> stations;
    for (int address = 5; address <= 247 && stations.size() < 2; address += 4) {
        const bool taken = std::any_of(m_modules.begin(), m_modules.end(),
                                       [&](const Kv37Module &module) { return module.address() == address; });
        if (!taken)
            stations << quint8(address);
    }
    return stations;
}

void SimLine::powerCycle()
{
    for (Kv37Module &module : m_modules)
        module.powerCycle(m_clock.elapsed());
    dropInput();
}

// Another master reads the temperatures of stations no module has, in turn.
void SimLine::chatter()
{
    const QVector<quint8> stations = chatterStations();
    if (stations.isEmpty())
        return;
    QByteArray poll;
    poll.append(char(stations.at(m_chatterTurn++ % stations.size())));
    poll.append(QByteArray::fromHex("030028" "0002"));
    AppendCRC(poll);
    schedule(0, poll);
}

bool SimLine::anyModuleListens(const SimFraming &line) const
{
    const qint64 now = m_clock.elapsed();
    return std::any_of(m_modules.begin(), m_modules.end(),
                       [&](const Kv37Module &module) { return module.listensAt(now) == line; });
}

bool SimLine::faultFromName(const QString &name, Fault *fault)
{
    for (const FaultName &f : kFaultNames) {
        if (name.compare(QLatin1String(f.name), Qt::CaseInsensitive) == 0) {
            *fault = f.fault;
            return true;
        }
    }
    return false;
}

QString SimLine::faultNames()
{
    QStringList names;
    for (const FaultName &f : kFaultNames)
        names << QLatin1String(f.name);
    return names.join(QStringLiteral(", "));
}

int SimLine::wireTimeMs(int bytes) const
{
    const qint64 bits = qint64(bytes) * kBitsPerByte;
    return int((bits * 1000 + module().baud() - 1) / module().baud());
}

void SimLine::dropInput()
{
    m_input.clear();
    m_silence->stop();
}

void SimLine::reset()
{
    dropInput();
    ++m_generation;
    m_lineFreeAt = 0;
}

void SimLine::receive(const QByteArray &bytes, const std::optional<SimFraming> &line)
{
    if (bytes.isEmpty())
        return;
    if (m_fault == Fault::Swapped) {
        // Every bit inverted on the way and back: never a frame, whatever the framing.
        QByteArray back = bytes;
        for (char &b : back)
            b = char(~b);
        if (CheckCRC(back, int16_t(back.size())))
            back.append(char(0xFF));
        schedule(wireTimeMs(int(bytes.size())) + kTurnaroundMs, back);
        return;
    }
    m_lineFraming = line ? *line : module().listensAt(m_clock.elapsed());
    // Bytes of another framing are garbage to the modules.
    if (!anyModuleListens(m_lineFraming)) {
        dropInput();
        emit bytesIgnored(bytes, m_lineFraming.text());
        return;
    }
    m_input.append(bytes);
    m_silence->start();
    takeFrames();
}

void SimLine::receiveFrame(const QByteArray &frame, const Wrap &wrap)
{
    // The gateway's serial side runs as the module listens.
    m_lineFraming = module().listensAt(m_clock.elapsed());
    answer(frame, wrap);
}

void SimLine::takeFrames()
{
    while (m_input.size() >= 2) {
        const quint8 function = quint8(m_input.at(1));
        if (!knownLength(function))
            return;  // cut by silence
        int length = 8;
        if (function == 0x10) {
            if (m_input.size() < 7)
                return;
            length = 9 + quint8(m_input.at(6));
        }
        if (m_input.size() < length)
            return;
        const QByteArray frame = m_input.left(length);
        m_input.remove(0, length);
        answer(frame, Wrap());
    }
}

void SimLine::onSilence()
{
    if (m_input.size() >= 2 && !knownLength(quint8(m_input.at(1))))
        answer(m_input, Wrap());
    m_input.clear();
}

void SimLine::answer(const QByteArray &frame, const Wrap &wrap)
{
    emit frameReceived(frame);
    QByteArray reply;
    const qint64 now = m_clock.elapsed();
    Fault fault = m_fault;
    // Asked at 0, one module alone answers: now and then the second.
    int alone = -1;
    if (m_field.strayShare > 0 && frame.size() > 1 && frame.at(0) == 0 && m_modules.size() >= 2)
        alone = int(m_random.bounded(100)) < m_field.strayShare ? 1 : 0;
    for (int k = 0; k < int(m_modules.size()); ++k) {
        Kv37Module &module = m_modules.at(size_t(k));
        if (alone >= 0 && k != alone)
            continue;
        const QByteArray own = module.hear(frame, m_lineFraming, now);
        if (own.isEmpty())
            continue;
        const auto ownFault = m_moduleFaults.find(module.address());
        // A lone answer takes its module's own fault; answers at once, the line's.
        fault = reply.isEmpty() && ownFault != m_moduleFaults.end() ? ownFault->second : m_fault;
        reply = reply.isEmpty() ? own : wiredAnd(reply, own);
    }
    if (reply.isEmpty())
        return;
    int delay = wireTimeMs(reply.size()) + kTurnaroundMs;
    if (m_field.lateShare > 0 && int(m_random.bounded(100)) < m_field.lateShare)
        delay += int(m_random.bounded(m_lateMs + 1));
    if (m_field.gluePrevious) {
        // One burst: the answer before, then this one.
        const QByteArray previous = std::exchange(m_previousReply, reply);
        reply.prepend(previous);
        delay += wireTimeMs(int(previous.size()));
    }
    const bool twice = m_field.twiceShare > 0 && int(m_random.bounded(100)) < m_field.twiceShare;
    const auto wrapped = [&wrap](const QByteArray &rtu) { return wrap ? wrap(rtu) : rtu; };

    auto randomBytes = [this](int count) {
        QByteArray bytes(count, Qt::Uninitialized);
        for (char &b : bytes)
            b = char(m_random.bounded(256));
        return bytes;
    };

    switch (fault) {
    case Fault::None:
    case Fault::IgnoreWrite:
    case Fault::Chatter:
        schedule(delay, wrapped(reply));
        break;
    case Fault::Silent:
    case Fault::Swapped:
        break;
    case Fault::BadCrc:
        if (wrap) {
            // A gateway checks the module's frame and passes on no damaged one.
            QByteArray failed;
            failed.append(reply.at(0));
            failed.append(char(quint8(frame.at(1)) | 0x80));
            failed.append(char(kGatewayTargetFailed));
            AppendCRC(failed);
            schedule(delay, wrap(failed));
            break;
        }
        reply[reply.size() - 1] = char(reply.at(reply.size() - 1) ^ 0xFF);
        schedule(delay, reply);
        break;
    case Fault::Split: {
        const QByteArray whole = wrapped(reply);
        const int half = int(whole.size()) / 2;
        schedule(delay, whole.left(half));
        schedule(m_splitGapMs, whole.mid(half));
        break;
    }
    case Fault::Noise:
        schedule(wireTimeMs(kNoiseBytes) + delay, randomBytes(kNoiseBytes) + wrapped(reply));
        break;
    case Fault::Echo:
        schedule(wireTimeMs(int(frame.size())) + kTurnaroundMs, wrapped(frame));
        break;
    case Fault::Late:
        schedule(m_lateMs + delay, wrapped(reply));
        break;
    case Fault::Twice:
        // The copy follows as a frame of its own: after its wire time and a turnaround.
        schedule(delay, wrapped(reply));
        schedule(wireTimeMs(int(reply.size())) + kTurnaroundMs, wrapped(reply));
        break;
    case Fault::LocalEcho:
        // The adapter hears its own request as it goes out, then the module answers.
        schedule(0, wrapped(frame));
        schedule(delay, wrapped(reply));
        break;
    case Fault::Flood: {
        // At the line's pace: a real line carries no more than its speed.
        const QByteArray flood = randomBytes(kFloodBytes);
        const int chunk = qMax(1, module().baud() / kBitsPerByte / (1000 / kFloodChunkMs));
        schedule(kTurnaroundMs, QByteArray());
        for (int at = 0; at < flood.size(); at += chunk) {
            const QByteArray piece = flood.mid(at, chunk);
            schedule(wireTimeMs(int(piece.size())), piece);
        }
        break;
    }
    }
    if (twice) {
        // The copy follows the reply, after a gap of up to splitGapMs().
        const QByteArray copy = wrapped(reply);
        schedule(int(m_random.bounded(m_splitGapMs + 1)) + wireTimeMs(int(copy.size())), copy);
    }
}

void SimLine::schedule(int delayMs, const QByteArray &bytes)
{
    // One writer on a half-duplex line: a reply waits for the one before it.
    const qint64 now = m_clock.elapsed();
    m_lineFreeAt = qMax(now, m_lineFreeAt) + delayMs;
    QTimer::singleShot(int(m_lineFreeAt - now), this, [this, bytes, generation = m_generation] {
        if (generation == m_generation && !bytes.isEmpty())
            emit transmit(bytes);
    });
}
