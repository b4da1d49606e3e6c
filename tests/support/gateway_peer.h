#pragma once

#include <QByteArray>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#ifdef Q_OS_LINUX
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

// A gateway that misbehaves as told, on 127.0.0.1 at a free port, run by the
// test's own event loop. Each request that arrives is handed to `answer`,
// which returns the pieces to send back, each after its delay in ms.
struct GatewayPeer {
    struct Piece {
        int delayMs;
        QByteArray bytes;
    };
    using Answer = std::function<QList<Piece>(const QByteArray &request)>;
    static inline const QByteArray kReset = QByteArrayLiteral("<reset>");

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
                            // kReset: the connection torn down where it stands.
                            if (bytes == kReset) {
                                socket->abort();
                                return;
                            }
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

#ifdef Q_OS_LINUX
// A gateway that never answers a connection, as one behind a dead route: its
// accept queue is full, so the kernel drops every further attempt unanswered.
struct UnansweredListener {
    int listener = -1;
    std::vector<int> fillers;
    quint16 port = 0;

    UnansweredListener()
    {
        sockaddr_in at {};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        socklen_t length = sizeof at;
        if (::bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || ::listen(listener, 0) != 0
            || ::getsockname(listener, reinterpret_cast<sockaddr *>(&at), &length) != 0)
            return;
        port = ntohs(at.sin_port);
        for (int i = 0; i < 3; ++i) {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(s, reinterpret_cast<sockaddr *>(&at), sizeof at);
            fillers.push_back(s);
        }
    }
    ~UnansweredListener()
    {
        for (int s : fillers)
            ::close(s);
        ::close(listener);
    }
    UnansweredListener(const UnansweredListener &) = delete;
    UnansweredListener &operator=(const UnansweredListener &) = delete;
};
#else
// Elsewhere a full accept queue may still be answered: port 0, the case is skipped.
struct UnansweredListener {
    quint16 port = 0;
};
#endif

// A table row's address "UNANSWERED" becomes that of an UnansweredListener,
// kept alive by the pointer; empty where this system cannot play it.
inline std::unique_ptr<UnansweredListener> listenerFor(QString *address)
{
    if (*address != QLatin1String("UNANSWERED"))
        return nullptr;
    auto listener = std::make_unique<UnansweredListener>();
    *address = listener->port ? QStringLiteral("tcp://127.0.0.1:%1").arg(listener->port) : QString();
    return listener;
}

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
