#pragma once

#include "gateway.h"
#include "sio.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <map>
#include <memory>

class QTcpSocket;

// The sio layer over a network gateway (QTcpSocket), for ports whose table
// entry is a gateway address. Speed, parity, stop bits, flow control and
// the modem lines do not apply: they are taken and ignored.
//
// sio_open never waits for the network: the connection starts once the
// event loop turns or the port is used, so a port list that opens and
// closes every number makes none, and a window never freezes. A failed or
// lost connection makes sio_read and sio_write answer SioGone, as a
// vanished device does, with a notice that says why; a program without an
// event loop waits for the connection with waitForOpen.
class TcpSioBackend : public QObject, public SioBackend
{
    Q_OBJECT

public:
    // The window's deadline for a connection, and kv37ctl's.
    static constexpr int kConnectDeadlineMs = 3000;

    explicit TcpSioBackend(PortTableSource ports, QObject *parent = nullptr);
    ~TcpSioBackend() override;

    int sio_open(int port) override;
    int sio_close(int port) override;
    int sio_ioctl(int port, int baudCode, int mode) override;
    int sio_flowctrl(int port, int mode) override;
    int sio_DTR(int port, int state) override;
    int sio_RTS(int port, int state) override;
    int sio_read(int port, char *buffer, int length) override;
    int sio_write(int port, const char *data, int length) override;
    qint32 sio_getbaud(int port) override;
    int sio_GetWriteTimeouts(int port, quint32 &timeoutMs) override;
    int sio_SetWriteTimeouts(int port, quint32 timeoutMs) override;
    bool waitForReadable(int port, int timeoutMs) override;

    SioPortInfo portInfo(int port) override;
    bool isNetworkPort(int port) override;
    int waitForOpen(int port, int timeoutMs) override;
    QList<SioNotice> takeNotices(int port) override;

    void setConnectDeadlineMs(int ms) { m_deadlineMs = ms; }

private:
    struct Port {
        quint64 id = 0;
        GatewayAddress address;
        std::unique_ptr<QTcpSocket> socket;
        std::unique_ptr<QTimer> deadline;
        QElapsedTimer connecting;  // since the connection was asked for
        MbapStream mbap;
        QByteArray received;      // RTU bytes waiting for sio_read, at most kSioReadLimit
        qint64 carried = 0;       // bytes the connection has brought
        int failure = SioOk;      // why the connection failed or ended
        bool connected = false;
        qint32 baud = 9600;
        quint32 writeTimeoutMs = 0;
    };

    Port *find(int port);
    void start(Port &p, int number);
    void fail(Port &p, int number, int reason);
    void pump(Port &p, int number);
    void notify(SioNotice notice, int number);

    PortTableSource m_ports;
    std::map<int, Port> m_open;
    QList<SioNotice> m_notices;
    quint64 m_nextId = 1;
    int m_deadlineMs = kConnectDeadlineMs;
};

// A test of a gateway's address: connects once and lets go, within the
// deadline, without blocking. finished comes once: SioOk or why not, and
// how long it took.
class GatewayProbe : public QObject
{
    Q_OBJECT

public:
    explicit GatewayProbe(QObject *parent = nullptr);
    ~GatewayProbe() override;

    void start(const GatewayAddress &address, int deadlineMs = TcpSioBackend::kConnectDeadlineMs);
    bool running() const { return !m_socket.isNull(); }

signals:
    void finished(int result, int elapsedMs);

private:
    void finish(int result);

    QPointer<QTcpSocket> m_socket;  // a child: let go after each test
    QTimer m_deadline;
    QElapsedTimer m_clock;
};
