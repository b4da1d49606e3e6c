/*
 * Carries a port's bytes over a TCP connection to a gateway; GatewayProbe separately tries an
 * address without opening a port. sio_open checks the address and records a session, and start
 * makes the socket from the event loop, or earlier when a write or a wait needs it. pump moves
 * arriving bytes into the port's received buffer, through mbap for Modbus TCP, and sio_read serves
 * from there. A failed or lost connection is recorded by fail as a notice and a lasting reason,
 * and the entry stays until sio_close.
 */
#include "tcp_sio.h"

#include <QNetworkProxy>
#include <climits>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace {

int reasonOf(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::HostNotFoundError:
        return SioHostNotFound;
    case QAbstractSocket::ConnectionRefusedError:
        return SioConnRefused;
    case QAbstractSocket::SocketTimeoutError:
        return SioTimedOut;
    case QAbstractSocket::NetworkError:
        return SioUnreachable;
    case QAbstractSocket::RemoteHostClosedError:
        return SioClosed;
    default:
        return SioRefused;
    }
}

} // namespace

TcpSioBackend::TcpSioBackend(PortTableSource ports, QObject *parent)
    : QObject(parent)
    , m_ports(std::move(ports))
{
}

TcpSioBackend::~TcpSioBackend()
{
    // sio_close erases the entry, so each round takes begin() anew. It also cuts the socket's
    // signals before the socket dies.
    while (!m_open.empty())
        sio_close(m_open.begin()->first);
}

TcpSioBackend::Port *TcpSioBackend::find(int port)
{
    auto it = m_open.find(port);
    return it == m_open.end() ? nullptr : &it->second;
}

int TcpSioBackend::sio_open(int port)
{
    if (m_open.count(port))
        return SioRefused;
    // The entry is read at the open and its parsed address kept in the session, so a later change
    // of the table does not move an open port.
    const QString entry = m_ports ? m_ports().value(port) : QString();
    if (entry.isEmpty())
        return SioNoPort;
    if (!isSanePortName(entry))
        return SioBadName;
    const std::optional<GatewayAddress> address = GatewayAddress::parse(entry);
    if (!address)
        return SioBadAddress;
    // Notices of an earlier session on this number are stale now.
    m_notices.erase(std::remove_if(m_notices.begin(), m_notices.end(),
                                   [port](const SioNotice &n) { return n.port == port; }),
                    m_notices.end());
    Port &p = m_open[port];
    // The id tells sessions on one number apart. If port 3 opens as 7, closes and reopens as 8
    // before the timer fires, the first timer finds 8 and does nothing.
    p.id = m_nextId++;
    p.address = *address;
    // Not at once: a port list opens and closes each number in one go.
    QTimer::singleShot(0, this, [this, port, id = p.id] {
        Port *q = find(port);
        if (q && q->id == id && !q->socket)
            start(*q, port);
    });
    // Success means the address was accepted, not that anything answered. A connection that fails
    // later shows as a notice and as SioGone from sio_read.
    return SioOk;
}

void TcpSioBackend::start(Port &p, int number)
{
    p.socket = std::make_unique<QTcpSocket>();
    p.connecting.start();
    QTcpSocket *socket = p.socket.get();
    // A gateway sits on the plant's own network: asking the desktop for a proxy
    // costs milliseconds at each start, and no proxy carries Modbus anyway.
    socket->setProxy(QNetworkProxy::NoProxy);
    // Frames are small and each should leave at once.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setReadBufferSize(kSioReadLimit);
    const quint64 id = p.id;
    // The handlers look the port up by number and id instead of holding a reference, which would
    // dangle once sio_close erased the entry.
    auto current = [this, number, id]() -> Port * {
        Port *q = find(number);
        return q && q->id == id ? q : nullptr;
    };
    connect(socket, &QTcpSocket::connected, this, [current] {
        if (Port *q = current()) {
            q->connected = true;
            if (q->deadline)
                q->deadline->stop();
        }
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, current, number](QAbstractSocket::SocketError error) {
        // A waitFor... that ran out says so too: that is only a quiet line.
        if (error == QAbstractSocket::SocketTimeoutError)
            return;
        if (Port *q = current())
            fail(*q, number, reasonOf(error));
    });
    connect(socket, &QTcpSocket::disconnected, this, [this, current, number] {
        if (Port *q = current())
            fail(*q, number, SioClosed);
    });
    p.deadline = std::make_unique<QTimer>();
    p.deadline->setSingleShot(true);
    connect(p.deadline.get(), &QTimer::timeout, this, [this, current, number] {
        Port *q = current();
        if (q && !q->connected) {
            // The reason is recorded before the abort, so a signal the abort raises finds a
            // failure already set and cannot replace the timeout.
            fail(*q, number, SioTimedOut);
            q->socket->abort();
        }
    });
    p.deadline->start(m_deadlineMs);
    socket->connectToHost(p.address.host, p.address.port);
}

void TcpSioBackend::fail(Port &p, int number, int reason)
{
    // The first reason stands. A gateway that hangs up raises both errorOccurred and disconnected,
    // and this keeps it to one notice.
    if (p.failure != SioOk)
        return;
    p.failure = reason;
    if (p.deadline)
        p.deadline->stop();
    SioNotice notice;
    notice.kind = p.connected ? SioNotice::Kind::ConnectionLost : SioNotice::Kind::ConnectFailed;
    notice.reason = reason;
    notice.got = int(qMin<qint64>(p.carried, INT_MAX));
    notify(notice, number);
}

void TcpSioBackend::notify(SioNotice notice, int number)
{
    notice.port = number;
    m_notices.append(notice);
}

int TcpSioBackend::sio_close(int port)
{
    auto it = m_open.find(port);
    if (it == m_open.end())
        return SioNoPort;
    Port &p = it->second;
    if (p.socket) {
        // Signals are cut first: abort can emit disconnected at once, and a wanted close would
        // then leave a notice of a lost connection.
        p.socket->disconnect(this);
        p.socket->abort();
    }
    m_open.erase(it);
    return SioOk;
}

int TcpSioBackend::sio_ioctl(int port, int baudCode, int mode)
{
    Q_UNUSED(mode);
    Port *p = find(port);
    if (!p)
        return SioNoPort;
    // The gateway's own serial side has its speed; ours only times the writes.
    const qint32 baud = sioSpeedOfCode(baudCode);
    // An unknown code gives -1 and leaves the earlier speed in place; the call still succeeds.
    if (baud > 0)
        p->baud = baud;
    return SioOk;
}

int TcpSioBackend::sio_flowctrl(int port, int mode)
{
    Q_UNUSED(mode);
    return find(port) ? SioOk : SioNoPort;
}

int TcpSioBackend::sio_DTR(int port, int state)
{
    Q_UNUSED(state);
    return find(port) ? SioOk : SioNoPort;
}

int TcpSioBackend::sio_RTS(int port, int state)
{
    Q_UNUSED(state);
    return find(port) ? SioOk : SioNoPort;
}

void TcpSioBackend::pump(Port &p, int number)
{
    // With 60000 bytes unread there is room for 5536 more. The rest stays in the socket, whose own
    // buffer has the same limit, so that TCP slows the sender.
    const qint64 room = kSioReadLimit - p.received.size();
    if (!p.socket || p.socket->bytesAvailable() <= 0 || room <= 0)
        return;
    const QByteArray bytes = p.socket->read(room);
    p.carried += bytes.size();
    if (p.address.kind == GatewayAddress::Kind::RtuOverTcp) {
        p.received.append(bytes);
        return;
    }
    QList<SioNotice> notices;
    p.received.append(p.mbap.take(bytes, &notices));
    for (const SioNotice &notice : std::as_const(notices))
        notify(notice, number);
}

int TcpSioBackend::sio_read(int port, char *buffer, int length)
{
    Port *p = find(port);
    if (!p)
        return SioNoPort;
    // What came before a connection was lost is still handed out. SioGone is returned once the
    // buffer is empty, and 0 means a quiet line.
    pump(*p, port);
    if (p->received.isEmpty())
        return p->failure != SioOk ? SioGone : 0;
    const int n = qMin(length, int(p->received.size()));
    std::copy_n(p->received.constData(), n, buffer);
    p->received.remove(0, n);
    return n;
}

int TcpSioBackend::sio_write(int port, const char *data, int length)
{
    Port *p = find(port);
    if (!p)
        return SioNoPort;
    if (p->failure != SioOk)
        return SioGone;
    if (!p->socket)
        start(*p, port);
    QByteArray bytes(data, length);
    if (p->address.kind == GatewayAddress::Kind::ModbusTcp) {
        // A new request: whatever answered an earlier one is no answer to it.
        p->mbap.reset();
        bytes = p->mbap.request(bytes);
        // Only whole frames can be put into MBAP; anything else stays here.
        if (bytes.isEmpty())
            return length;
    }
    // Queued while the connection is still being made, written once it stands.
    if (p->socket->write(bytes) < 0)
        return SioGone;
    if (p->connected)
        p->socket->flush();
    // The caller's own count is returned, not that of the framed bytes, which may differ.
    return length;
}

qint32 TcpSioBackend::sio_getbaud(int port)
{
    Port *p = find(port);
    return p ? p->baud : SioNoPort;
}

int TcpSioBackend::sio_GetWriteTimeouts(int port, quint32 &timeoutMs)
{
    Port *p = find(port);
    if (!p)
        return SioNoPort;
    timeoutMs = p->writeTimeoutMs;
    return SioOk;
}

int TcpSioBackend::sio_SetWriteTimeouts(int port, quint32 timeoutMs)
{
    Port *p = find(port);
    if (!p)
        return SioNoPort;
    p->writeTimeoutMs = timeoutMs;
    return SioOk;
}

int TcpSioBackend::waitForOpen(int port, int timeoutMs)
{
    Port *p = find(port);
    if (!p)
        return SioNoPort;
    if (!p->socket)
        start(*p, port);
    // Other errors reach fail through the socket's signal during the wait, but the handler ignores
    // a timeout, so it is recorded here. The second look at failure keeps the more exact reason.
    if (!p->connected && p->failure == SioOk && !p->socket->waitForConnected(timeoutMs) && p->failure == SioOk)
        fail(*p, port, SioTimedOut);
    return p->failure != SioOk ? p->failure : SioOk;
}

bool TcpSioBackend::waitForReadable(int port, int timeoutMs)
{
    Port *p = find(port);
    if (!p)
        return false;
    if (!p->socket)
        start(*p, port);
    // A failed port counts as readable, so that the caller goes on to sio_read and learns of the
    // loss there instead of waiting out its time.
    if (!p->received.isEmpty() || p->failure != SioOk || p->socket->bytesAvailable() > 0)
        return true;
    QElapsedTimer clock;
    clock.start();
    if (!p->connected) {
        // Qt gives up a connection whose wait ran out: a wait shorter than the
        // connection's own deadline only lets time pass (the system goes on
        // connecting meanwhile) and says there is nothing to read.
        const qint64 left = m_deadlineMs - p->connecting.elapsed();
        if (timeoutMs < left) {
            if (timeoutMs > 0)
                QThread::msleep(ulong(timeoutMs));
            return p->failure != SioOk;
        }
        if (!p->socket->waitForConnected(int(qMax<qint64>(left, 0))))
            return p->failure != SioOk;
    }
    // Without an event loop only this writes what waits and moves the system's bytes into Qt's buffer.
    if (p->socket->bytesToWrite() > 0)
        p->socket->flush();
    // Time spent connecting comes off the caller's wait: of 2500 ms with 800 used, 1700 remain. It
    // stops at 0, since a negative wait would mean no limit to Qt.
    const int left = int(qMax<qint64>(0, timeoutMs - clock.elapsed()));
    return p->socket->waitForReadyRead(left) || p->failure != SioOk;
}

SioPortInfo TcpSioBackend::portInfo(int port)
{
    SioPortInfo info;
    if (const Port *p = find(port)) {
        info.device = p->address.text();
        return info;
    }
    info.device = m_ports ? m_ports().value(port) : QString();
    return info;
}

bool TcpSioBackend::isNetworkPort(int port)
{
    // A port open here counts as a gateway whatever the table says now, because sio_open accepts
    // nothing else.
    return find(port) || GatewayAddress::isGatewayName(m_ports ? m_ports().value(port) : QString());
}

QList<SioNotice> TcpSioBackend::takeNotices(int port)
{
    QList<SioNotice> taken;
    for (auto it = m_notices.begin(); it != m_notices.end();) {
        if (it->port == port) {
            taken.append(*it);
            // erase gives the next element, so nothing is skipped. Notices of other ports stay
            // queued, and those taken keep their order.
            it = m_notices.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

GatewayProbe::GatewayProbe(QObject *parent)
    : QObject(parent)
{
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] { finish(SioTimedOut); });
}

GatewayProbe::~GatewayProbe()
{
    // The socket is a child, deleted by QObject's destructor when the probe's own members are
    // gone. No signal of it may reach finish then.
    if (m_socket)
        m_socket->disconnect(this);
}

void GatewayProbe::start(const GatewayAddress &address, int deadlineMs)
{
    // A start during a running probe is ignored. Once finish has cleared m_socket, the probe can
    // be used again.
    if (m_socket)
        return;
    m_clock.start();
    m_socket = new QTcpSocket(this);
    m_socket->setProxy(QNetworkProxy::NoProxy);
    connect(m_socket, &QTcpSocket::connected, this, [this] { finish(SioOk); });
    connect(m_socket, &QTcpSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError error) { finish(reasonOf(error)); });
    m_deadline.start(deadlineMs);
    m_socket->connectToHost(address.host, address.port);
}

void GatewayProbe::finish(int result)
{
    if (!m_socket)
        return;
    m_deadline.stop();
    QTcpSocket *socket = m_socket;
    // Cleared before the abort and the signal: a second call to finish returns at once, and a
    // receiver of finished may start the next probe right there.
    m_socket = nullptr;
    socket->disconnect(this);
    socket->abort();
    // Finished from the socket's own signal: let it go once that has returned.
    socket->deleteLater();
    emit finished(result, int(m_clock.elapsed()));
}
