#pragma once

#include <QByteArray>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <functional>
#include <memory>

// A gateway that misbehaves as told, on 127.0.0.1 at a free port, run by the
// test's own event loop. Each request that arrives is handed to `answer`,
// which returns the pieces to send back, each after its delay in ms.
struct GatewayPeer {
    struct Piece {
        int delayMs;
        QByteArray bytes;
    };
    using Answer = std::function<QList<Piece>(const QByteArray &request)>;

    QTcpServer server;
    QList<QTcpSocket *> clients;
    QList<QByteArray> received;
    Answer answer;
    bool closeAtOnce = false;  // takes the connection and closes it

    GatewayPeer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                clients << socket;
                if (closeAtOnce) {
                    socket->close();
                    continue;
                }
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    const QByteArray request = socket->readAll();
                    received << request;
                    if (!answer)
                        return;
                    int at = 0;
                    for (const Piece &piece : answer(request)) {
                        at += piece.delayMs;
                        QTimer::singleShot(at, socket, [socket, bytes = piece.bytes] {
                            socket->write(bytes);
                            socket->flush();
                        });
                    }
                });
            }
        });
    }
    quint16 port() const { return server.serverPort(); }
    QString address(const char *scheme) const
    {
        return QStringLiteral("%1://127.0.0.1:%2").arg(QLatin1String(scheme)).arg(port());
    }
};

// A port nothing listens at: a server took it from the system and let it go.
inline quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// An MBAP reply: transaction id, protocol, length (unit and PDU), unit, PDU.
inline QByteArray mbapReply(quint16 tid, quint8 unit, const QByteArray &pdu)
{
    QByteArray out;
    for (quint16 w : {tid, quint16(0), quint16(pdu.size() + 1)}) {
        out.append(char(w >> 8));
        out.append(char(w & 0xFF));
    }
    out.append(char(unit));
    return out + pdu;
}

inline quint16 mbapTransaction(const QByteArray &request)
{
    return request.size() >= 2 ? quint16(quint8(request.at(0)) << 8 | quint8(request.at(1))) : 0;
}
