#include "kv37sim.h"

#include "codec.h"

#include <QTimer>

namespace {

// A request cut off for this long is dropped; an unknown function code ends here.
constexpr int kSilenceMs = 50;
// The module always runs 8N1: its parity and stop bit registers apply after a restart.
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
    : QObject(parent)
    , m_silence(new QTimer(this))
    , m_random(QRandomGenerator::global()->generate())
{
    for (quint8 address : addresses)
        m_modules.emplace_back(address, baud);
    if (m_modules.empty())
        m_modules.emplace_back(1, baud);
    // Modules on one bus tell themselves apart by id; multiplying by an odd
    // number keeps the ids of different addresses different.
    if (m_modules.size() > 1) {
        for (Kv37Module &module : m_modules)
            module.setRegister(Kv37Module::kIdRegister,
                               quint16(module.registerValue(Kv37Module::kIdRegister) ^ (module.address() * 0x9E37)));
    }
    m_silence->setSingleShot(true);
    m_silence->setInterval(kSilenceMs);
    connect(m_silence, &QTimer::timeout, this, &SimLine::onSilence);
    m_clock.start();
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

void SimLine::receive(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    m_input.append(bytes);
    m_silence->start();
    takeFrames();
}

void SimLine::receiveFrame(const QByteArray &frame, const Wrap &wrap)
{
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
    for (Kv37Module &module : m_modules) {
        const QByteArray own = module.handleFrame(frame);
        if (!own.isEmpty())
            reply = reply.isEmpty() ? own : wiredAnd(reply, own);
    }
    if (reply.isEmpty())
        return;
    const int delay = wireTimeMs(reply.size()) + kTurnaroundMs;
    const auto wrapped = [&wrap](const QByteArray &rtu) { return wrap ? wrap(rtu) : rtu; };

    auto randomBytes = [this](int count) {
        QByteArray bytes(count, Qt::Uninitialized);
        for (char &b : bytes)
            b = char(m_random.bounded(256));
        return bytes;
    };

    switch (m_fault) {
    case Fault::None:
    case Fault::IgnoreWrite:
        schedule(delay, wrapped(reply));
        break;
    case Fault::Silent:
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
