#include "kv37sim.h"

#include "codec.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A request cut off for this long is dropped; an unknown function code ends here.
constexpr int kSilenceMs = 50;
// After the console closed the slave, the master reads EIO until it is opened again.
constexpr int kHangupRetryMs = 10;  // short: a console that reopens expects an answer at once
// The module always runs 8N1: its parity and stop bit registers apply after a restart.
constexpr int kBitsPerByte = 10;
// A flood goes out in pieces of this much wire time.
constexpr int kFloodChunkMs = 20;

struct TermiosSpeed {
    qint32 baud;
    speed_t code;
};

const TermiosSpeed kTermiosSpeeds[] = {
    {300, B300}, {600, B600}, {1200, B1200}, {2400, B2400}, {4800, B4800}, {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

qint32 baudOf(speed_t code)
{
    for (const TermiosSpeed &s : kTermiosSpeeds) {
        if (s.code == code)
            return s.baud;
    }
    return -1;  // includes BOTHER, which Qt uses for 43000 and 56000
}

speed_t codeOf(qint32 baud)
{
    for (const TermiosSpeed &s : kTermiosSpeeds) {
        if (s.baud == baud)
            return s.code;
    }
    return B0;
}

struct FaultName {
    SimServer::Fault fault;
    const char *name;
};

const FaultName kFaultNames[] = {
    {SimServer::Fault::None, "none"},   {SimServer::Fault::Silent, "silent"},
    {SimServer::Fault::BadCrc, "badcrc"}, {SimServer::Fault::Split, "split"},
    {SimServer::Fault::Noise, "noise"}, {SimServer::Fault::Echo, "echo"},
    {SimServer::Fault::LocalEcho, "localecho"},
    {SimServer::Fault::Flood, "flood"},
    {SimServer::Fault::IgnoreWrite, "ignorewrite"},
    {SimServer::Fault::Late, "late"},
    {SimServer::Fault::Twice, "twice"},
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

SimServer::SimServer(qint32 baud, quint8 address, QObject *parent)
    : SimServer(baud, QVector<quint8>{address}, parent)
{
}

SimServer::SimServer(qint32 baud, const QVector<quint8> &addresses, QObject *parent)
    : QObject(parent)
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
    m_clock.start();
}

Kv37Module *SimServer::moduleAt(quint8 address)
{
    for (Kv37Module &module : m_modules) {
        if (module.address() == address)
            return &module;
    }
    return nullptr;
}

SimServer::~SimServer()
{
    closePty();
}

void SimServer::setFault(Fault fault)
{
    m_fault = fault;
    for (Kv37Module &module : m_modules)
        module.setKeepWrites(fault != Fault::IgnoreWrite);
}

bool SimServer::faultFromName(const QString &name, Fault *fault)
{
    for (const FaultName &f : kFaultNames) {
        if (name.compare(QLatin1String(f.name), Qt::CaseInsensitive) == 0) {
            *fault = f.fault;
            return true;
        }
    }
    return false;
}

QString SimServer::faultNames()
{
    QStringList names;
    for (const FaultName &f : kFaultNames)
        names << QLatin1String(f.name);
    return names.join(QStringLiteral(", "));
}

bool SimServer::start(QString *error)
{
    auto fail = [&](const QString &what) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(strerror(errno)));
        closePty();
        return false;
    };
    if (m_masterFd >= 0)
        return true;
    if (codeOf(module().baud()) == B0) {
        if (error)
            *error = QStringLiteral("speed %1 is not available on a pseudo-terminal").arg(module().baud());
        return false;
    }

    m_masterFd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_masterFd < 0)
        return fail(QStringLiteral("posix_openpt"));
    if (::grantpt(m_masterFd) != 0 || ::unlockpt(m_masterFd) != 0)
        return fail(QStringLiteral("grantpt/unlockpt"));
    char name[128];
    if (::ptsname_r(m_masterFd, name, sizeof name) != 0)
        return fail(QStringLiteral("ptsname"));
    m_slavePath = QString::fromLocal8Bit(name);

    // Raw from the start, so that nothing we write is echoed back to us
    // before the console has opened the slave and set its own line.
    termios tio {};
    if (::tcgetattr(m_masterFd, &tio) != 0)
        return fail(QStringLiteral("tcgetattr"));
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, codeOf(module().baud()));
    if (::tcsetattr(m_masterFd, TCSANOW, &tio) != 0)
        return fail(QStringLiteral("tcsetattr"));

    m_readNotifier = std::make_unique<QSocketNotifier>(m_masterFd, QSocketNotifier::Read);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this, &SimServer::onReadable);
    m_writeNotifier = std::make_unique<QSocketNotifier>(m_masterFd, QSocketNotifier::Write);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier.get(), &QSocketNotifier::activated, this, &SimServer::onWritable);

    m_silence = std::make_unique<QTimer>();
    m_silence->setSingleShot(true);
    m_silence->setInterval(kSilenceMs);
    connect(m_silence.get(), &QTimer::timeout, this, &SimServer::onSilence);

    m_hangupRetry = std::make_unique<QTimer>();
    m_hangupRetry->setSingleShot(true);
    m_hangupRetry->setInterval(kHangupRetryMs);
    connect(m_hangupRetry.get(), &QTimer::timeout, this, [this] {
        if (m_readNotifier)
            m_readNotifier->setEnabled(true);
    });
    return true;
}

void SimServer::closePty()
{
    m_readNotifier.reset();
    m_writeNotifier.reset();
    m_silence.reset();
    m_hangupRetry.reset();
    if (m_masterFd >= 0)
        ::close(m_masterFd);
    m_masterFd = -1;
    m_input.clear();
    m_output.clear();
}

bool SimServer::lineSpeedMatches() const
{
    termios tio {};
    if (::tcgetattr(m_masterFd, &tio) != 0)
        return false;
    // A parity bit or another word size makes every byte garbage for the module.
    if ((tio.c_cflag & PARENB) || (tio.c_cflag & CSIZE) != CS8)
        return false;
    return baudOf(::cfgetospeed(&tio)) == module().baud();
}

int SimServer::wireTimeMs(int bytes) const
{
    const qint64 bits = qint64(bytes) * kBitsPerByte;
    return int((bits * 1000 + module().baud() - 1) / module().baud());
}

void SimServer::onReadable()
{
    QByteArray chunk;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_masterFd, buffer, sizeof buffer);
        if (n > 0) {
            chunk.append(buffer, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EIO) {
            // Nobody holds the slave open: wait for the next console instead of spinning.
            m_readNotifier->setEnabled(false);
            m_hangupRetry->start();
            m_input.clear();
        }
        break;
    }
    if (chunk.isEmpty())
        return;
    if (!lineSpeedMatches()) {
        m_input.clear();
        return;
    }
    m_input.append(chunk);
    m_silence->start();
    takeFrames();
}

void SimServer::takeFrames()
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
        answer(frame);
    }
}

void SimServer::onSilence()
{
    if (m_input.size() >= 2 && !knownLength(quint8(m_input.at(1))))
        answer(m_input);
    m_input.clear();
}

void SimServer::answer(const QByteArray &frame)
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

    auto randomBytes = [this](int count) {
        QByteArray bytes(count, Qt::Uninitialized);
        for (char &b : bytes)
            b = char(m_random.bounded(256));
        return bytes;
    };

    switch (m_fault) {
    case Fault::None:
    case Fault::IgnoreWrite:
        schedule(delay, reply);
        break;
    case Fault::Silent:
        break;
    case Fault::BadCrc:
        reply[reply.size() - 1] = char(reply.at(reply.size() - 1) ^ 0xFF);
        schedule(delay, reply);
        break;
    case Fault::Split: {
        const int half = reply.size() / 2;
        schedule(delay, reply.left(half));
        schedule(m_splitGapMs, reply.mid(half));
        break;
    }
    case Fault::Noise:
        schedule(wireTimeMs(kNoiseBytes) + delay, randomBytes(kNoiseBytes) + reply);
        break;
    case Fault::Echo:
        schedule(wireTimeMs(frame.size()) + kTurnaroundMs, frame);
        break;
    case Fault::Late:
        schedule(m_lateMs + delay, reply);
        break;
    case Fault::Twice:
        // The copy follows as a frame of its own: after its wire time and a turnaround.
        schedule(delay, reply);
        schedule(wireTimeMs(reply.size()) + kTurnaroundMs, reply);
        break;
    case Fault::LocalEcho:
        // The adapter hears its own request as it goes out, then the module answers.
        schedule(0, frame);
        schedule(delay, reply);
        break;
    case Fault::Flood: {
        // At the line's pace: a real line carries no more than its speed.
        const QByteArray flood = randomBytes(kFloodBytes);
        const int chunk = qMax(1, module().baud() / kBitsPerByte / (1000 / kFloodChunkMs));
        schedule(kTurnaroundMs, QByteArray());
        for (int at = 0; at < flood.size(); at += chunk) {
            const QByteArray piece = flood.mid(at, chunk);
            schedule(wireTimeMs(piece.size()), piece);
        }
        break;
    }
    }
}

void SimServer::schedule(int delayMs, const QByteArray &bytes)
{
    // One writer on a half-duplex line: a reply waits for the one before it.
    const qint64 now = m_clock.elapsed();
    m_lineFreeAt = qMax(now, m_lineFreeAt) + delayMs;
    QTimer::singleShot(int(m_lineFreeAt - now), this, [this, bytes] { send(bytes); });
}

void SimServer::send(const QByteArray &bytes)
{
    if (m_masterFd < 0 || bytes.isEmpty())
        return;
    m_output.append(bytes);
    emit bytesSent(bytes);
    onWritable();
}

void SimServer::onWritable()
{
    while (!m_output.isEmpty()) {
        const ssize_t n = ::write(m_masterFd, m_output.constData(), size_t(m_output.size()));
        if (n > 0) {
            m_output.remove(0, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            m_writeNotifier->setEnabled(true);
            return;
        }
        m_output.clear();  // no reader on the other side: the bytes are lost on the line
    }
    m_writeNotifier->setEnabled(false);
}
