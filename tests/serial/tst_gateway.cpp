/*
 * Checks how gateway addresses are parsed and how MbapStream translates between RTU frames and
 * Modbus TCP. request() strips the check bytes, adds a header with a new transaction id and
 * remembers what it asked. take() collects reply bytes, compares them with that request and
 * returns an RTU frame with check bytes, or nothing and a notice saying why. As the stream keeps
 * this state, a test starts with a fresh one and calls request() before take().
 */
#include "fake_sio.h"
#include "gateway.h"

#include <QtTest>

// Lets the enum be stored in a QVariant, as a test data column needs. The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(GatewayAddress::Kind)

namespace {

QByteArray hex(const char *text)
{
    return GetByteArrForHexString(QString::fromLatin1(text));
}

// What a Modbus TCP gateway sends back: the MBAP header, then unit and PDU.
QByteArray adu(quint16 tid, quint8 unit, const char *pdu, quint16 protocol = 0, int length = -1)
{
    const QByteArray body = hex(pdu);
    // The length field counts the unit byte and the PDU: "03 02 00 FD" is 4 bytes, so 5. A length
    // of 0 or more replaces it, to build a header that lies.
    const quint16 len = length >= 0 ? quint16(length) : quint16(body.size() + 1);
    QByteArray out;
    // High byte first. Transaction 1, protocol 0 and length 5 become 00 01 00 00 00 05, and the
    // unit byte completes the 7-byte header.
    for (quint16 w : {tid, protocol, len}) {
        out.append(char(w >> 8));
        out.append(char(w & 0xFF));
    }
    out.append(char(unit));
    return out + body;
}

} // namespace

class TestGateway : public QObject
{
    Q_OBJECT

private slots:
    void addresses_data();
    void addresses();
    void requestGoesOutAsMbap();
    void replies_data();
    void replies();
    void replyInPieces();
    void lateReplyToAnEarlierRequest();
};

void TestGateway::addresses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<GatewayAddress::Kind>("kind");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    using K = GatewayAddress::Kind;
    QTest::newRow("transparent") << "tcp://192.168.1.50:4001" << true << K::RtuOverTcp << "192.168.1.50" << 4001;
    QTest::newRow("host name, any case") << "TCP://gw-3.plant.local:23" << true << K::RtuOverTcp << "gw-3.plant.local" << 23;
    // Modbus TCP falls back to port 502; the transparent kind has no default and must name its
    // port.
    QTest::newRow("modbus tcp, default port") << "modbus-tcp://10.0.0.7" << true << K::ModbusTcp << "10.0.0.7" << 502;
    QTest::newRow("modbus tcp, own port") << "modbus-tcp://10.0.0.7:1502" << true << K::ModbusTcp << "10.0.0.7" << 1502;
    QTest::newRow("IPv6 in brackets") << "modbus-tcp://[fe80::1]:503" << true << K::ModbusTcp << "fe80::1" << 503;
    // Blanks around the text are ignored, while one inside the host makes it invalid.
    QTest::newRow("IPv6 loopback, default port") << " modbus-tcp://[::1] " << true << K::ModbusTcp << "::1" << 502;
    // From this row on the text is invalid. Kind, host and port are then mere fillers, as the test
    // returns before comparing them.
    QTest::newRow("transparent needs a port") << "tcp://192.168.1.50" << false << K::RtuOverTcp << "" << 0;
    QTest::newRow("port 0") << "tcp://h:0" << false << K::RtuOverTcp << "" << 0;
    QTest::newRow("port beyond 65535") << "tcp://h:65536" << false << K::RtuOverTcp << "" << 0;
    // Without brackets the last colon could belong to the address or lead to a port.
    QTest::newRow("IPv6 without brackets") << "modbus-tcp://fe80::1" << false << K::ModbusTcp << "" << 0;
    QTest::newRow("not an IPv6 address in brackets") << "tcp://[host]:1" << false << K::RtuOverTcp << "" << 0;
    QTest::newRow("no host") << "tcp://:4001" << false << K::RtuOverTcp << "" << 0;
    QTest::newRow("blank in the host") << "tcp://my gw:4001" << false << K::RtuOverTcp << "" << 0;
    QTest::newRow("a path after it") << "tcp://gw:4001/x" << false << K::RtuOverTcp << "" << 0;
    QTest::newRow("another scheme") << "udp://gw:4001" << false << K::RtuOverTcp << "" << 0;
    QTest::newRow("a device") << "/dev/ttyUSB0" << false << K::RtuOverTcp << "" << 0;
}

void TestGateway::addresses()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(GatewayAddress::Kind, kind);
    QFETCH(QString, host);
    QFETCH(int, port);
    const std::optional<GatewayAddress> address = GatewayAddress::parse(text);
    QCOMPARE(address.has_value(), valid);
    if (!valid)
        return;
    QCOMPARE(address->kind, kind);
    QCOMPARE(address->host, host);
    QCOMPARE(int(address->port), port);
    // Written back, it reads the same.
    const std::optional<GatewayAddress> again = GatewayAddress::parse(address->text());
    QVERIFY(again);
    QCOMPARE(again->host, host);
    QCOMPARE(int(again->port), port);
}

void TestGateway::requestGoesOutAsMbap()
{
    MbapStream stream;
    // Without its check bytes, the station as unit id, the length counting unit and PDU.
    QCOMPARE(stream.request(frameWithCrc("05 03 00 28 00 02")), adu(1, 5, "03 00 28 00 02"));
    // Station 0 is passed on as unit 0, and the second request on this stream takes transaction 2.
    QCOMPARE(stream.request(frameWithCrc("00 06 01 F4 FF F1")), adu(2, 0, "06 01 F4 FF F1"));
    // Each request a new transaction id.
    QCOMPARE(stream.lastTransaction(), quint16(2));
    // A frame that fails its check bytes is no request: nothing goes out.
    ByteBuffer damaged = frameWithCrc("05 03 00 28 00 02");
    // Flips one bit in the last of the 8 bytes, the second check byte, and leaves the request
    // itself intact.
    damaged[7] = char(damaged.at(7) ^ 1);
    QVERIFY(stream.request(damaged).isEmpty());
    // One byte is too short to hold check bytes.
    QVERIFY(stream.request(hex("05")).isEmpty());
}

void TestGateway::replies_data()
{
    QTest::addColumn<QString>("request");      // RTU without check bytes
    QTest::addColumn<QByteArray>("reply");     // as the gateway sends it
    QTest::addColumn<QString>("frame");        // handed on, without check bytes; empty: nothing
    QTest::addColumn<int>("notice");           // SioNotice::Kind, or -1 for none
    using K = SioNotice::Kind;
    QTest::newRow("read reply") << "05 03 00 28 00 02" << adu(1, 5, "03 04 00 FD 01 3D") << "05 03 04 00 FD 01 3D" << -1;
    QTest::newRow("write reply") << "05 06 01 F4 FF F1" << adu(1, 5, "06 01 F4 FF F1") << "05 06 01 F4 FF F1" << -1;
    QTest::newRow("exception") << "05 03 00 30 00 01" << adu(1, 5, "83 02") << "05 83 02" << -1;
    // A request to station 0 accepts a reply from another unit and hands it on under that unit's
    // address. For other stations the unit must match, as the wrong unit row shows.
    QTest::newRow("station 0 answered under the module's address")
        << "00 03 00 28 00 01" << adu(1, 1, "03 02 00 FD") << "01 03 02 00 FD" << -1;
    // Transaction 9 has not been given out yet, so it is wrong and not merely late.
    QTest::newRow("wrong transaction id") << "05 03 00 28 00 01" << adu(9, 5, "03 02 00 FD") << "" << int(K::WrongTransaction);
    QTest::newRow("wrong unit id") << "05 03 00 28 00 01" << adu(1, 6, "03 02 00 FD") << "" << int(K::WrongUnit);
    QTest::newRow("protocol not 0") << "05 03 00 28 00 01" << adu(1, 5, "03 02 00 FD", 1) << "" << int(K::WrongProtocol);
    // A length of 1 covers the unit byte alone and leaves no room for a PDU.
    QTest::newRow("length field of 1") << "05 03 00 28 00 01" << adu(1, 5, "03 02 00 FD", 0, 1) << "" << int(K::BadLength);
    // The byte count promises 4 data bytes, but the length field leaves only 2.
    QTest::newRow("byte count against length")
        << "05 03 00 28 00 01" << adu(1, 5, "03 04 00 FD") << "" << int(K::BadLength);
    // Transaction, unit and function all match here. Read as a reply, the byte count is 00 while
    // three more bytes follow, and that gives the echo away.
    QTest::newRow("our own request back (an echo)")
        << "05 03 00 28 00 01" << adu(1, 5, "03 00 28 00 01") << "" << int(K::BadLength);
    // The three stray bytes shift the header: 17 A5 is read as the transaction and 3C 00 as the
    // protocol. The protocol is what gets reported, although the transaction does not match
    // either.
    QTest::newRow("noise before the reply")
        << "05 03 00 28 00 01" << hex("17 A5 3C") + adu(1, 5, "03 02 00 FD") << "" << int(K::WrongProtocol);
    // The first copy answers the request and is handed on. By the second nothing is awaited any
    // more, so it yields a notice and no second frame.
    QTest::newRow("the reply twice") << "05 03 00 28 00 01" << adu(1, 5, "03 02 00 FD") + adu(1, 5, "03 02 00 FD")
                                     << "05 03 02 00 FD" << int(K::Unasked);
}

void TestGateway::replies()
{
    QFETCH(QString, request);
    QFETCH(QByteArray, reply);
    QFETCH(QString, frame);
    QFETCH(int, notice);
    MbapStream stream;
    // The first request of a new stream has transaction 1, which the reply rows rely on.
    stream.request(frameWithCrc(request));
    QList<SioNotice> notices;
    const ByteBuffer out = stream.take(reply, &notices);
    // The stream puts fresh check bytes on the frame, so that code made for RTU can read it.
    QCOMPARE(out, frame.isEmpty() ? ByteBuffer() : frameWithCrc(frame));
    if (notice < 0) {
        QVERIFY(notices.isEmpty());
        return;
    }
    QCOMPARE(notices.size(), 1);
    QCOMPARE(int(notices.first().kind), notice);
    // A notice carries the bytes it is about.
    QVERIFY(!notices.first().bytes.isEmpty());
}

void TestGateway::replyInPieces()
{
    MbapStream stream;
    stream.request(frameWithCrc("01 03 00 28 00 02"));
    const QByteArray whole = adu(1, 1, "03 04 00 FD 01 3D");
    QList<SioNotice> notices;
    // Header cut in two, then the PDU a byte at a time: nothing until the last byte.
    QVERIFY(stream.take(whole.left(3), &notices).isEmpty());
    // The whole is 13 bytes. This piece, bytes 3 to 7, completes the 7-byte header and brings the
    // function code; the loop then sends bytes 8 to 11, and byte 12 completes the reply.
    QVERIFY(stream.take(whole.mid(3, 5), &notices).isEmpty());
    for (int i = 8; i < whole.size() - 1; ++i)
        QVERIFY(stream.take(whole.mid(i, 1), &notices).isEmpty());
    QCOMPARE(stream.take(whole.right(1), &notices), frameWithCrc("01 03 04 00 FD 01 3D"));
    QVERIFY(notices.isEmpty());
}

void TestGateway::lateReplyToAnEarlierRequest()
{
    MbapStream stream;
    stream.request(frameWithCrc("01 03 01 F4 00 01"));  // offset1, transaction 1: answered late
    // Forgets the pending request but does not restart the numbering. If the next request were
    // transaction 1 again, the late reply would match it.
    stream.reset();
    stream.request(frameWithCrc("01 03 01 F5 00 01"));  // offset2, transaction 2
    QList<SioNotice> notices;
    // offset1's value must not pass for offset2's.
    QVERIFY(stream.take(adu(1, 1, "03 02 00 6F"), &notices).isEmpty());
    QCOMPARE(notices.size(), 1);
    // An earlier request's reply, come late: no reply that did not fit.
    QCOMPARE(notices.first().kind, SioNotice::Kind::LateTransaction);
    // A late reply does not count against the current request, which goes on waiting.
    QVERIFY(!notices.first().rejectsReply());
    QCOMPARE(notices.first().got, 1);
    QCOMPARE(notices.first().wanted, 2);
    // The awaited reply is still accepted after the late one has been set aside.
    QCOMPARE(stream.take(adu(2, 1, "03 02 00 1B"), &notices), frameWithCrc("01 03 02 00 1B"));
}

QTEST_GUILESS_MAIN(TestGateway)
#include "tst_gateway.moc"
