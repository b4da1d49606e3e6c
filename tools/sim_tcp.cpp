/*
 * Serves one TCP client at a time on the loopback interface, passing its bytes to a simulated line
 * whose answers return through a signal and are written to that client. With Rtu framing the
 * stream reaches the line unchanged. Otherwise each request loses its MBAP header and gains check
 * bytes, and its reply is wrapped again under the same transaction number. Further connections
 * wait in the queue until the current client disconnects, which resets the line before the next is
 * taken.
 */
#include "kv37sim.h"

#include "codec.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

constexpr int kMbapHeader = 7;

quint16 wordAt(const QByteArray &bytes, int at)
{
    return quint16(quint8(bytes.at(at)) << 8 | quint8(bytes.at(at + 1)));
}

// An RTU frame as Modbus TCP carries it: the module's address as unit id,
// the PDU without the check bytes.
QByteArray mbapOf(quint16 transaction, const QByteArray &rtuFrame)
{
    // Drops the address in front and the two check bytes behind: an 8-byte frame leaves a 5-byte
    // PDU, and the length field becomes 6 because it counts the unit id too.
    const QByteArray pdu = rtuFrame.mid(1, rtuFrame.size() - 3);
    QByteArray out;
    for (quint16 word : {transaction, quint16(0), quint16(pdu.size() + 1)}) {
        out.append(char(word >> 8));
        out.append(char(word & 0xFF));
    }
    out.append(rtuFrame.at(0));
    out.append(pdu);
    return out;
}

} // namespace

SimTcpServer::SimTcpServer(Framing framing, qint32 baud, const QVector<quint8> &addresses, QObject *parent)
    : SimTcpServer(framing, SimFraming{baud, SimFraming::Parity::None, 1}, addresses, parent)
{
}

SimTcpServer::SimTcpServer(Framing framing, const SimFraming &line, const QVector<quint8> &addresses, QObject *parent)
    : QObject(parent)
    , m_framing(framing)
    , m_line(line, addresses)
    , m_server(new QTcpServer(this))
{
    connect(&m_line, &SimLine::frameReceived, this, &SimTcpServer::frameReceived);
    connect(&m_line, &SimLine::transmit, this, &SimTcpServer::send);
    connect(m_server, &QTcpServer::newConnection, this, [this] {
        if (!m_client)
            takeNextClient();
    });
}

SimTcpServer::~SimTcpServer()
{
    // The socket outlives m_line, since the QObject base deletes children after the members are
    // gone; its closing must not call onDisconnected() by then.
    if (m_client)
        m_client->disconnect(this);
}

bool SimTcpServer::start(quint16 port, QString *error)
{
    if (m_server->isListening())
        return true;
    if (!m_server->listen(QHostAddress::LocalHost, port)) {
        if (error)
            *error = QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(port).arg(m_server->errorString());
        return false;
    }
    return true;
}

quint16 SimTcpServer::port() const
{
    // After start(0) this is the port the system picked.
    return m_server->serverPort();
}

QString SimTcpServer::address() const
{
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(m_framing == Framing::Rtu ? QStringLiteral("tcp") : QStringLiteral("modbus-tcp"))
        .arg(port());
}

void SimTcpServer::takeNextClient()
{
    while (!m_client && m_server->hasPendingConnections()) {
        QTcpSocket *socket = m_server->nextPendingConnection();
        if (socket->state() != QAbstractSocket::ConnectedState) {
            socket->deleteLater();
            continue;
        }
        m_client = socket;
        ++m_served;
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::readyRead, this, &SimTcpServer::onReadyRead);
        connect(socket, &QTcpSocket::disconnected, this, &SimTcpServer::onDisconnected);
        // What it sent while it waited is answered now.
        if (socket->bytesAvailable() > 0)
            onReadyRead();
    }
}

void SimTcpServer::dropClient()
{
    // abort() emits disconnected at once, so onDisconnected() does the cleanup and takes the next
    // client.
    if (m_client)
        m_client->abort();
}

void SimTcpServer::onDisconnected()
{
    if (!m_client)
        return;
    m_client->disconnect(this);
    // Deferred because this slot may be running inside a signal of that very socket.
    m_client->deleteLater();
    m_client = nullptr;
    m_mbapInput.clear();
    m_line.reset();
    takeNextClient();
}

void SimTcpServer::onReadyRead()
{
    if (!m_client)
        return;
    const QByteArray bytes = m_client->readAll();
    if (m_framing == Framing::Rtu) {
        m_line.receive(bytes);
        return;
    }
    m_mbapInput.append(bytes);
    while (m_mbapInput.size() >= kMbapHeader) {
        const quint16 transaction = wordAt(m_mbapInput, 0);
        const quint16 length = wordAt(m_mbapInput, 4);
        // A header that is no Modbus TCP: nothing after it can be read either.
        if (wordAt(m_mbapInput, 2) != 0 || length < 2 || length > 254) {
            m_mbapInput.clear();
            return;
        }
        // The unit id is counted in both the header and length, hence the minus one: length 6
        // makes 12 bytes. An incomplete request stays buffered until more arrives.
        const int whole = kMbapHeader - 1 + length;
        if (m_mbapInput.size() < whole)
            return;
        QByteArray frame = m_mbapInput.mid(kMbapHeader - 1, length);
        m_mbapInput.remove(0, whole);
        AppendCRC(frame);
        // The transaction is captured by value, so the wrapper keeps its own request's number
        // while the loop moves on.
        m_line.receiveFrame(frame, [transaction](const QByteArray &rtu) { return mbapOf(transaction, rtu); });
    }
}

void SimTcpServer::send(const QByteArray &bytes)
{
    if (!m_client)
        return;
    m_client->write(bytes);
    m_client->flush();
    emit bytesSent(bytes);
}
