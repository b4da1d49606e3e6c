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

// After the console closed the slave, the master reads EIO until it is opened again.
constexpr int kHangupRetryMs = 10;  // short: a console that reopens expects an answer at once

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

} // namespace

SimServer::SimServer(qint32 baud, quint8 address, QObject *parent)
    : SimServer(baud, QVector<quint8>{address}, parent)
{
}

SimServer::SimServer(qint32 baud, const QVector<quint8> &addresses, QObject *parent)
    : SimServer(SimFraming{baud, SimFraming::Parity::None, 1}, addresses, parent)
{
}

SimServer::SimServer(const SimFraming &framing, const QVector<quint8> &addresses, QObject *parent)
    : QObject(parent)
    , m_line(framing, addresses)
{
    connect(&m_line, &SimLine::frameReceived, this, &SimServer::frameReceived);
    connect(&m_line, &SimLine::bytesIgnored, this, &SimServer::bytesIgnored);
    connect(&m_line, &SimLine::transmit, this, &SimServer::send);
}

SimServer::~SimServer()
{
    closePty();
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
    // A program started from here (kv37ctl under test) must not hold the line
    // open: closePty() would not unplug it then.
    ::fcntl(m_masterFd, F_SETFD, FD_CLOEXEC);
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
    m_hangupRetry.reset();
    if (m_masterFd >= 0)
        ::close(m_masterFd);
    m_masterFd = -1;
    m_line.dropInput();
    m_output.clear();
}

bool SimServer::lineFraming(SimFraming *framing) const
{
    termios tio {};
    if (::tcgetattr(m_masterFd, &tio) != 0)
        return false;
    // A pseudo-terminal always reads 8 bits without the parity-enable bit, but
    // keeps the input parity check and the odd bit that the serial layer sets.
    const bool parity = (tio.c_cflag & PARENB) || (tio.c_iflag & INPCK);
    framing->baud = baudOf(::cfgetospeed(&tio));
    framing->parity = !parity ? SimFraming::Parity::None
        : (tio.c_cflag & PARODD) ? SimFraming::Parity::Odd : SimFraming::Parity::Even;
    framing->stopBits = (tio.c_cflag & CSTOPB) ? 2 : 1;
    return (tio.c_cflag & CSIZE) == CS8;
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
            m_line.dropInput();
        }
        break;
    }
    if (chunk.isEmpty())
        return;
    // Another word size: garbage to every module, whatever else the line says.
    SimFraming line;
    if (!lineFraming(&line))
        line.baud = -1;
    m_line.receive(chunk, line);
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
