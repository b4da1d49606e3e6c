#include "fake_sio.h"
#include "modbus_link.h"

#include <QtTest>

namespace {

QByteArray hex(const QString &text)
{
    return GetByteArrForHexString(text);
}

// A link on port 1 of the fake at 9600 bit/s, its waits on the fake clock.
struct Line {
    FakeSio sio;
    FakeClock clock;
    ModbusLink link{sio, clock.source()};

    Line()
    {
        sio.present = {1};
        sio.clock = &clock;
        link.open(1, 9600);
    }
};

} // namespace

class TestLink : public QObject
{
    Q_OBJECT

private slots:
    void framing_data();
    void framing();
    void defaultTimes_data();
    void defaultTimes();
    void openSetsTheLine();
    void framingSetsModeAndTimes_data();
    void framingSetsModeAndTimes();
    void learnsWhetherTheLineEchoes_data();
    void learnsWhetherTheLineEchoes();
    void sendAndListenKeepsEverything_data();
    void sendAndListenKeepsEverything();
    void listenSendsNothing();
};

// At 9600 bit/s a read of one register waits 116 ms (15 bytes on the wire
// + 100 ms) and a frame of unknown length ends after 4 ms of silence.
void TestLink::framing_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QList<quint32>>("delays");  // ms of waiting before each chunk can be read
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<int>("retries");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("frame");       // the reply taken; empty for none
    QTest::addColumn<quint32>("elapsed");        // ms on the fake clock
    QTest::addColumn<int>("attempts");

    const QByteArray read = frameWithCrc("00 03 00 28 00 01");
    const QByteArray reply = frameWithCrc("01 03 02 00 FD");
    const QByteArray badCrc = hex("01 03 02 00 FD 00 00");
    const QByteArray write = frameWithCrc("01 06 01 F4 FF F1");
    const int answered = int(ReplyStatus::Answered);
    const int bad = int(ReplyStatus::BadReply);

    QTest::newRow("whole reply, taken at once")
        << read << QList<quint32>{10} << QByteArrayList{reply} << 1 << answered << reply << 10u << 1;
    QTest::newRow("reply in bursts further apart than the silence")
        << read << QList<quint32>{5, 20} << QByteArrayList{reply.left(3), reply.mid(3)} << 1 << answered << reply
        << 25u << 1;
    QTest::newRow("exception, not retried")
        << read << QList<quint32>{8} << QByteArrayList{frameWithCrc("01 83 02")} << 1
        << int(ReplyStatus::Exception) << frameWithCrc("01 83 02") << 8u << 1;
    QTest::newRow("no reply: each attempt waits its deadline")
        << read << QList<quint32>{} << QByteArrayList{} << 1 << int(ReplyStatus::NoReply) << QByteArray() << 232u << 2;
    QTest::newRow("garbage ends after the silence")
        << read << QList<quint32>{5} << QByteArrayList{hex("FF 11 22")} << 0 << bad << hex("FF 11 22") << 9u << 1;
    QTest::newRow("wrong check bytes") << read << QList<quint32>{7} << QByteArrayList{badCrc} << 0 << bad << badCrc
                                       << 11u << 1;
    QTest::newRow("bad reply, then a good one on the retry")
        << read << QList<quint32>{7, 10} << QByteArrayList{badCrc, reply} << 1 << answered << reply << 17u << 2;
    QTest::newRow("reply from another station")
        << frameWithCrc("05 03 00 28 00 01") << QList<quint32>{7} << QByteArrayList{frameWithCrc("06 03 02 00 FD")}
        << 0 << bad << frameWithCrc("06 03 02 00 FD") << 11u << 1;
    QTest::newRow("byte count for another request")
        << read << QList<quint32>{7} << QByteArrayList{frameWithCrc("01 03 04 00 FD 01 3D")} << 0 << bad
        << frameWithCrc("01 03 04 00 FD 01 3D") << 11u << 1;
    // An echo arrives once the request is out: 1 ms after it here.
    QTest::newRow("local echo dropped") << read << QList<quint32>{1, 10} << QByteArrayList{read, reply} << 0
                                        << answered << reply << 11u << 1;
    QTest::newRow("local echo and reply in one chunk")
        << read << QList<quint32>{12} << QByteArrayList{read + reply} << 0 << answered << reply << 12u << 1;
    QTest::newRow("echo of a read alone is no reply")
        << read << QList<quint32>{1} << QByteArrayList{read} << 0 << int(ReplyStatus::NoReply) << QByteArray()
        << 116u << 1;
    // Until the line has shown whether it echoes, a copy may be the echo: its deadline is waited out.
    QTest::newRow("write answered with its own copy")
        << write << QList<quint32>{9} << QByteArrayList{write} << 0 << answered << write << 117u << 1;
    QTest::newRow("write: local echo, then the answer")
        << write << QList<quint32>{1, 10} << QByteArrayList{write, write} << 0 << answered << write << 11u << 1;
    QTest::newRow("write to station 0: its echo, then the module's answer")
        << frameWithCrc("00 06 01 F4 FF F1") << QList<quint32>{1, 10}
        << QByteArrayList{frameWithCrc("00 06 01 F4 FF F1"), frameWithCrc("01 06 01 F4 FF F1")} << 0 << answered
        << frameWithCrc("01 06 01 F4 FF F1") << 11u << 1;
    QTest::newRow("write answer naming another value")
        << write << QList<quint32>{9} << QByteArrayList{frameWithCrc("01 06 01 F4 00 00")} << 0 << bad
        << frameWithCrc("01 06 01 F4 00 00") << 9u << 1;
    QTest::newRow("late bytes of an earlier reply dropped before sending")
        << read << QList<quint32>{0, 10} << QByteArrayList{hex("01 03 02"), reply} << 0 << answered << reply << 10u
        << 1;
}

void TestLink::framing()
{
    QFETCH(QByteArray, request);
    QFETCH(QList<quint32>, delays);
    QFETCH(QByteArrayList, chunks);
    QFETCH(int, retries);
    QFETCH(int, status);
    QFETCH(QByteArray, frame);
    QFETCH(quint32, elapsed);
    QFETCH(int, attempts);

    Line line;
    QVERIFY(line.link.isOpen());
    line.link.setRetries(retries);
    line.sio.reads = chunks;
    line.sio.readDelays = delays;

    const Reply reply = line.link.transact(request);
    QCOMPARE(int(reply.status), status);
    QCOMPARE(GetHEXString(reply.frame), GetHEXString(frame));
    QCOMPARE(line.clock.now, elapsed);
    QCOMPARE(reply.attempts, attempts);
    QCOMPARE(line.sio.written.size(), attempts);
    QCOMPARE(line.sio.written.first(), request);
}

void TestLink::defaultTimes_data()
{
    QTest::addColumn<qint32>("baud");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("silence");
    // 10 bits a character: 8 + 9 bytes at 9600 bit/s take 17.7 ms.
    QTest::newRow("read of two at 9600") << 9600 << ModbusLink::readRequest(0, 0x28, 2) << 118 << 4;
    QTest::newRow("read of one at 115200") << 115200 << ModbusLink::readRequest(0, 0x21, 1) << 102 << 2;
    QTest::newRow("write at 300") << 300 << ModbusLink::writeRequest(0, 0x07, 0x10) << 634 << 117;
}

void TestLink::defaultTimes()
{
    QFETCH(qint32, baud);
    QFETCH(QByteArray, request);
    QFETCH(int, timeout);
    QFETCH(int, silence);
    FakeSio sio;
    sio.present = {1};
    ModbusLink link(sio, FakeClock().source());
    QCOMPARE(link.open(1, baud), int(SioOk));
    QCOMPARE(link.timeoutMs(request), timeout);
    QCOMPARE(link.silenceMs(), silence);
    link.setTimeoutMs(40);
    QCOMPARE(link.timeoutMs(request), 40);
}

void TestLink::openSetsTheLine()
{
    FakeSio sio;
    sio.present = {3};
    ModbusLink link(sio, FakeClock().source());
    QCOMPARE(link.open(3, 19200), int(SioOk));
    QCOMPARE(sio.callsNamed("sio_ioctl"), QStringList{"sio_ioctl(3,13,3)"});  // 19200, 8 bits, no parity, 1 stop
    QCOMPARE(sio.callsNamed("sio_flowctrl"), QStringList{"sio_flowctrl(3,0)"});
    QCOMPARE(link.open(4, 9600), int(SioRefused));
    QVERIFY(!link.isOpen());
    QVERIFY(sio.openPorts.isEmpty());
}

// Parity and stop bits reach the port, and lengthen every character's wire time.
void TestLink::framingSetsModeAndTimes_data()
{
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<QString>("ioctl");
    QTest::addColumn<int>("timeout");  // a read of one register at 4800 bit/s: 15 characters + 100 ms
    QTest::newRow("8N1") << int(LineFraming::Parity::None) << 1 << "sio_ioctl(1,10,3)" << 132;
    QTest::newRow("8E2") << int(LineFraming::Parity::Even) << 2 << "sio_ioctl(1,10,31)" << 138;
    QTest::newRow("8O1") << int(LineFraming::Parity::Odd) << 1 << "sio_ioctl(1,10,11)" << 135;
}

void TestLink::framingSetsModeAndTimes()
{
    QFETCH(int, parity);
    QFETCH(int, stopBits);
    QFETCH(QString, ioctl);
    QFETCH(int, timeout);
    FakeSio sio;
    sio.present = {1};
    ModbusLink link(sio, FakeClock().source());
    const LineFraming framing{4800, LineFraming::Parity(parity), stopBits};
    QCOMPARE(link.open(1, framing), int(SioOk));
    QCOMPARE(sio.callsNamed("sio_ioctl"), QStringList{ioctl});
    QVERIFY(link.framing() == framing);
    QCOMPARE(link.timeoutMs(ModbusLink::readRequest(0, 0x21, 1)), timeout);
    // A new speed keeps the parity and stop bits.
    QCOMPARE(link.setSpeed(9600), int(SioOk));
    QCOMPARE(link.framing().parity, framing.parity);
    QCOMPARE(link.framing().stopBits, stopBits);
}

void TestLink::learnsWhetherTheLineEchoes_data()
{
    QTest::addColumn<bool>("echoes");
    QTest::addColumn<quint32>("writeTime");  // ms from sending the write to taking its answer
    QTest::newRow("no echo: a copy is the answer at once") << false << 9u;
    QTest::newRow("echo: the answer after the copy") << true << 11u;
}

void TestLink::learnsWhetherTheLineEchoes()
{
    QFETCH(bool, echoes);
    QFETCH(quint32, writeTime);
    Line line;
    const QByteArray read = frameWithCrc("01 03 00 28 00 01");
    const QByteArray write = frameWithCrc("01 06 01 F4 FF F1");
    if (echoes) {
        line.sio.reads = {read, frameWithCrc("01 03 02 00 FD"), write, write};
        line.sio.readDelays = {1, 10, 1, 10};
    } else {
        line.sio.reads = {frameWithCrc("01 03 02 00 FD"), write};
        line.sio.readDelays = {10, 9};
    }
    QCOMPARE(int(line.link.transact(read).status), int(ReplyStatus::Answered));
    const quint32 start = line.clock.now;
    const Reply reply = line.link.transact(write);
    QCOMPARE(int(reply.status), int(ReplyStatus::Answered));
    QCOMPARE(reply.frame, write);
    QCOMPARE(line.clock.now - start, writeTime);
}

// For the doctor: the whole window, echo, noise and a second reply included;
// a frame still arriving at its end is waited on while its bytes keep coming.
void TestLink::sendAndListenKeepsEverything_data()
{
    QTest::addColumn<QList<quint32>>("delays");
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<int>("overrun");
    QTest::addColumn<int>("kept");      // chunks taken
    QTest::addColumn<int>("lastMs");
    QTest::addColumn<quint32>("elapsed");

    const QByteArray read = frameWithCrc("00 03 00 28 00 01");
    const QByteArray reply = frameWithCrc("01 03 02 00 FD");
    QTest::newRow("echo, reply, the reply again")
        << QList<quint32>{1, 9, 4} << QByteArrayList{read, reply, reply} << 0 << 3 << 14 << 20u;
    QTest::newRow("a reply still arriving at the end, taken whole")
        << QList<quint32>{18, 3} << QByteArrayList{reply.left(3), reply.mid(3)} << 10 << 2 << 21 << 25u;
    QTest::newRow("without overrun the window ends it")
        << QList<quint32>{18, 3} << QByteArrayList{reply.left(3), reply.mid(3)} << 0 << 1 << 18 << 20u;
    QTest::newRow("bytes after a silence are left")
        << QList<quint32>{18, 8} << QByteArrayList{reply.left(3), reply.mid(3)} << 10 << 1 << 18 << 22u;
}

void TestLink::sendAndListenKeepsEverything()
{
    QFETCH(QList<quint32>, delays);
    QFETCH(QByteArrayList, chunks);
    QFETCH(int, overrun);
    QFETCH(int, kept);
    QFETCH(int, lastMs);
    QFETCH(quint32, elapsed);
    Line line;
    line.sio.reads = chunks;
    line.sio.readDelays = delays;
    const QByteArray request = frameWithCrc("00 03 00 28 00 01");
    const Heard heard = line.link.sendAndListen(request, 20, overrun);
    QCOMPARE(line.sio.written, QList<QByteArray>{request});
    QCOMPARE(heard.bytes, chunks.mid(0, kept).join());
    QCOMPARE(heard.firstMs, int(delays.first()));
    QCOMPARE(heard.lastMs, lastMs);
    QCOMPARE(line.clock.now, elapsed);
    QVERIFY(!heard.lost);
}

void TestLink::listenSendsNothing()
{
    Line line;
    line.sio.reads = {hex("05 03 00 28"), hex("00 02 44 4B")};
    line.sio.readDelays = {300, 1};
    const Heard heard = line.link.listen(1000);
    QVERIFY(line.sio.written.isEmpty());
    QCOMPARE(heard.bytes, hex("05 03 00 28 00 02 44 4B"));
    QCOMPARE(heard.firstMs, 300);
    QCOMPARE(line.clock.now, 1000u);
}

QTEST_APPLESS_MAIN(TestLink)
#include "tst_link.moc"
