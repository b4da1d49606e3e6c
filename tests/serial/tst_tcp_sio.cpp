/*
 * Runs the port object over TCP, both with raw RTU frames (tcp) and with Modbus TCP (modbus-tcp).
 * GatewayPeer plays the gateway: it records what it receives and answers in timed pieces. A Line
 * joins the table, the backend and cComm, and collects frames, lost ports and notices while the
 * event loop turns. The last test uses the backend alone and waits for the connection instead.
 */
#include "fake_sio.h"
#include "gateway_peer.h"
#include "system_sio.h"

#include <QSignalSpy>
#include <QtTest>

Q_DECLARE_METATYPE(SioNotice)

namespace {

// Deadlines for real time, not expectations.
constexpr int kDeadlineMs = 10000;

QByteArray hex(const char *text)
{
    return GetByteArrForHexString(QString::fromLatin1(text));
}

// The port object as the console runs it, over the programs' backend, port 20 mapped to `address`.
struct Line {
    // The members are made in this order and destroyed in reverse. The backend reads the table
    // through a callback and comm works on the backend, so table and backend must both outlive
    // comm.
    PortTable table;
    std::unique_ptr<SystemSio> sio;
    QTimer poll;
    cComm comm;
    QSignalSpy frames;
    QSignalSpy lost;
    QList<SioNotice> notices;

    // The callback captures this, so a Line must stay where it was made; the tests keep it as a
    // local.
    explicit Line(const QString &address)
        : table{{20, address}}
        , sio(makeSystemSio([this] { return table; }))
        , comm(*sio, systemTickCount)
        , frames(&comm, &cComm::OnComm)
        , lost(&comm, &cComm::PortLost)
    {
        comm.InitObject(&poll);
        QObject::connect(&comm, &cComm::LineNotice, &comm, [this](const SioNotice &n) { notices << n; });
    }
    bool noticed(SioNotice::Kind kind) const
    {
        return std::any_of(notices.begin(), notices.end(), [kind](const SioNotice &n) { return n.kind == kind; });
    }
};

} // namespace

class TestTcpSio : public QObject
{
    Q_OBJECT

private slots:
    void listMakesNoConnection();
    void malformedMappingIsNotListed();
    void rtuOverTcp();
    void splitReplyIsOneFrame();
    void wrongTransactionDecodesNothing();
    void silentGatewayKeepsThePort();
    void unreachable_data();
    void unreachable();
    void closedAtOnceIsALostPort();
    void blockingOpen_data();
    void blockingOpen();
};

void TestTcpSio::listMakesNoConnection()
{
    GatewayPeer peer;
    Line line(peer.address("modbus-tcp"));
    QVector<qint32> ports;
    QCOMPARE(line.comm.GetComPortList(ports), 1);
    QCOMPARE(ports.first(), 20);
    QVERIFY(line.comm.IsNetworkPort(20));
    QVERIFY(!line.comm.IsNetworkPort(21));
    // Time for a stray connection to arrive, had the list made one.
    QTest::qWait(200);
    QVERIFY(peer.clients.isEmpty());
}

void TestTcpSio::malformedMappingIsNotListed()
{
    Line line(QStringLiteral("tcp://gateway-without-port"));
    QVector<qint32> ports;
    QCOMPARE(line.comm.GetComPortList(ports), 0);
    QCOMPARE(line.comm.ListFailures().value(20), int(SioBadAddress));
    QCOMPARE(line.comm.OpenComm(20, 9600, 0, 0), qint32(cComm::OpenFailed));
    QCOMPARE(line.comm.LastOpenError(), int(SioBadAddress));
}

void TestTcpSio::rtuOverTcp()
{
    GatewayPeer peer;
    // The request goes to address 0 and the reply names address 1, in the same frame form as on a
    // serial line.
    peer.answer = [](const QByteArray &) { return QList<GatewayPeer::Piece>{{5, frameWithCrc("01 03 02 00 FD")}}; };
    Line line(peer.address("tcp"));
    // Speed, parity and stop bits do not apply: any are taken.
    QCOMPARE(line.comm.OpenComm(20, 300, 1, 2), qint32(cComm::Opened));
    line.comm.SendData(frameWithCrc("00 03 00 28 00 01"));
    QTRY_COMPARE_WITH_TIMEOUT(line.frames.size(), 1, kDeadlineMs);
    // Raw TCP adds no header and leaves the check bytes on.
    QCOMPARE(peer.received.join(), frameWithCrc("00 03 00 28 00 01"));
    QCOMPARE(line.comm.GetData(), frameWithCrc("01 03 02 00 FD"));
    QVERIFY(line.notices.isEmpty());
}

void TestTcpSio::splitReplyIsOneFrame()
{
    GatewayPeer peer;
    // Pieces further apart than the frame gap: only the header's length joins them.
    peer.answer = [](const QByteArray &request) {
        const QByteArray reply = mbapReply(mbapTransaction(request), 1, hex("03 04 00 FD 01 3D"));
        // The reply is 13 bytes: a 7-byte header and 6 of data. It is cut into 4, 4 and 5, so the
        // first piece ends just before the length field and the second holds it, with 5 bytes
        // still to come.
        return QList<GatewayPeer::Piece>{{5, reply.left(4)}, {150, reply.mid(4, 4)}, {150, reply.mid(8)}};
    };
    Line line(peer.address("modbus-tcp"));
    QCOMPARE(line.comm.OpenComm(20, 9600, 0, 0), qint32(cComm::Opened));
    line.comm.SendData(frameWithCrc("00 03 00 28 00 02"));
    QTRY_COMPARE_WITH_TIMEOUT(line.frames.size(), 1, kDeadlineMs);
    // The unit becomes the address byte and the check bytes are made anew, so callers see the same
    // frame as over a serial line.
    QCOMPARE(line.comm.GetData(), frameWithCrc("01 03 04 00 FD 01 3D"));
    // Unit 0 and the request without its check bytes.
    QCOMPARE(peer.received.join().mid(6), hex("00 03 00 28 00 02"));
    QVERIFY(line.notices.isEmpty());
}

void TestTcpSio::wrongTransactionDecodesNothing()
{
    GatewayPeer peer;
    peer.answer = [](const QByteArray &request) {
        // The answer is sound except for its transaction number, 7 above the one asked for.
        return QList<GatewayPeer::Piece>{{5, mbapReply(mbapTransaction(request) + 7, 1, hex("03 02 00 FD"))}};
    };
    Line line(peer.address("modbus-tcp"));
    QCOMPARE(line.comm.OpenComm(20, 9600, 0, 0), qint32(cComm::Opened));
    line.comm.SendData(frameWithCrc("00 03 00 28 00 01"));
    QTRY_VERIFY_WITH_TIMEOUT(line.noticed(SioNotice::Kind::WrongTransaction), kDeadlineMs);
    QCOMPARE(line.notices.first().port, 20);
    QCOMPARE(line.notices.first().got, line.notices.first().wanted + 7);
    // Time for a frame to be reported, had one been handed on.
    QTest::qWait(300);
    QCOMPARE(line.frames.size(), 0);
    QCOMPARE(line.comm.DataLen(), 0);
    QVERIFY(line.comm.PortOpen());
}

void TestTcpSio::silentGatewayKeepsThePort()
{
    GatewayPeer peer;  // takes the request and never answers
    Line line(peer.address("tcp"));
    QCOMPARE(line.comm.OpenComm(20, 9600, 0, 0), qint32(cComm::Opened));
    line.comm.SendData(frameWithCrc("00 03 00 28 00 01"));
    // Wait until the request has arrived, so that the silence that follows is the gateway's.
    QTRY_COMPARE_WITH_TIMEOUT(peer.received.size(), 1, kDeadlineMs);
    QTest::qWait(300);
    QCOMPARE(line.frames.size(), 0);
    QCOMPARE(line.lost.size(), 0);
    QVERIFY(line.comm.PortOpen());
    QVERIFY(line.notices.isEmpty());
}

void TestTcpSio::unreachable_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("reason");
    QTest::newRow("refused") << QStringLiteral("tcp://127.0.0.1:%1").arg(closedPort()) << int(SioConnRefused);
    // The .invalid domain is reserved and does not resolve. A modbus-tcp address may leave out the
    // port.
    QTest::newRow("host not found") << "modbus-tcp://kv37-gateway.invalid" << int(SioHostNotFound);
    QTest::newRow("no answer to the connection") << "UNANSWERED" << int(SioTimedOut);
}

void TestTcpSio::unreachable()
{
    QFETCH(QString, address);
    QFETCH(int, reason);
    // listenerFor puts a usable address in place of UNANSWERED, or an empty one if it cannot. The
    // listener has to live until the end of the test.
    const std::unique_ptr<UnansweredListener> unanswered = listenerFor(&address);
    if (address.isEmpty())
        QSKIP("no listener that leaves connections unanswered here");
    Line line(address);
    // Opening does not wait for the network; the connection's failure comes as a lost port.
    QCOMPARE(line.comm.OpenComm(20, 9600, 0, 0), qint32(cComm::Opened));
    QTRY_COMPARE_WITH_TIMEOUT(line.lost.size(), 1, kDeadlineMs);
    QVERIFY(!line.comm.PortOpen());
    // One failure gives one notice, not a second one for the lost port.
    QCOMPARE(line.notices.size(), 1);
    QCOMPARE(line.notices.first().kind, SioNotice::Kind::ConnectFailed);
    QCOMPARE(line.notices.first().reason, reason);
}

void TestTcpSio::closedAtOnceIsALostPort()
{
    GatewayPeer peer;
    peer.closeAtOnce = true;
    Line line(peer.address("modbus-tcp"));
    QCOMPARE(line.comm.OpenComm(20, 9600, 0, 0), qint32(cComm::Opened));
    line.comm.SendData(frameWithCrc("00 03 00 28 00 01"));
    QTRY_COMPARE_WITH_TIMEOUT(line.lost.size(), 1, kDeadlineMs);
    // The connection was made before it was closed, so this is a loss and not a failed connect.
    QVERIFY(line.noticed(SioNotice::Kind::ConnectionLost));
    QCOMPARE(line.notices.last().reason, int(SioClosed));
    QCOMPARE(line.frames.size(), 0);
}

void TestTcpSio::blockingOpen_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("result");
    QTest::newRow("refused") << QStringLiteral("tcp://127.0.0.1:%1").arg(closedPort()) << int(SioConnRefused);
    QTest::newRow("host not found") << "tcp://kv37-gateway.invalid:4001" << int(SioHostNotFound);
    QTest::newRow("no answer to the connection") << "UNANSWERED" << int(SioTimedOut);
    QTest::newRow("listening") << "LISTENING" << int(SioOk);
}

// What kv37ctl does without an event loop: it waits, with a deadline.
void TestTcpSio::blockingOpen()
{
    QFETCH(QString, address);
    QFETCH(int, result);
    GatewayPeer peer;
    const std::unique_ptr<UnansweredListener> unanswered = listenerFor(&address);
    if (address.isEmpty())
        QSKIP("no listener that leaves connections unanswered here");
    if (address == QLatin1String("LISTENING"))
        address = peer.address("tcp");
    const PortTable table{{101, address}};
    const std::unique_ptr<SystemSio> sio = makeSystemSio([table] { return table; });
    // Opening succeeds in every row, even for a refused connection; the outcome comes from
    // waitForOpen.
    QCOMPARE(sio->sio_open(101), int(SioOk));
    QCOMPARE(sio->waitForOpen(101, kDeadlineMs), result);
    if (result != SioOk) {
        char byte = 0;
        // After a failed wait the number still belongs to a port that is gone: reading and writing
        // both say so, and it is closed like an open one.
        QCOMPARE(sio->sio_read(101, &byte, 1), int(SioGone));
        QCOMPARE(sio->sio_write(101, &byte, 1), int(SioGone));
    }
    sio->sio_close(101);
}

// Gives the tests a core application but no GUI; the waits above turn its event loop.
QTEST_GUILESS_MAIN(TestTcpSio)
#include "tst_tcp_sio.moc"
