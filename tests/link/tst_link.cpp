#include "fake_module.h"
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

// Stations 1 and 2 on port 1 at 9600 bit/s, one register map for both, and
// a link that notes the late answers it hears of.
struct Bus {
    FakeClock clock;
    FakeModule module{clock};
    ModbusLink link{module, clock.source()};
    QStringList late;  // "request -> answer", without check bytes

    Bus()
    {
        module.stations = {1, 2};
        module.registers = {{0x0005, 248}, {0x0021, 0xB6E3}, {0x0028, 253}, {0x0029, 317}, {0x01F4, 111}, {0x01F5, 111}};
        link.setLateAnswerHandler([this](const ByteBuffer &request, const ByteBuffer &answer) {
            late << GetHEXString(request.left(6)) + " -> " + GetHEXString(answer.left(answer.size() - 2));
        });
        if (qEnvironmentVariableIsSet("LINK_TRACE"))
            link.setTrace([this](const QString &line) { qDebug().noquote() << clock.now << line; });
        link.open(1, 9600);
    }
    // When the last request went out, on the fake clock.
    quint32 lastSentAt() const { return module.sentAt.isEmpty() ? 0 : module.sentAt.last(); }
};

} // namespace

Q_DECLARE_METATYPE(FakeModule::Manner)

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
    void nextRequestAfterALateOne_data();
    void nextRequestAfterALateOne();
    void retryTakesTheLateAnswer();
    void closeAndNewSpeedWaitForLateAnswers_data();
    void closeAndNewSpeedWaitForLateAnswers();
    void fieldModulesNeverGiveAnotherRegistersValue_data();
    void fieldModulesNeverGiveAnotherRegistersValue();
    void anotherStationFailsTheRequest();
};

// At 9600 bit/s a read of one register waits 1016 ms (15 bytes on the wire
// + 1000 ms), a frame of unknown length ends after 4 ms of silence, and an
// answer that came alone is taken at once.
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
    QTest::addColumn<int>("sent");               // requests that went out

    const QByteArray read = frameWithCrc("00 03 00 28 00 01");
    const QByteArray reply = frameWithCrc("01 03 02 00 FD");
    const QByteArray badCrc = hex("01 03 02 00 FD 00 00");
    const QByteArray write = frameWithCrc("01 06 01 F4 FF F1");
    const int answered = int(ReplyStatus::Answered);
    const int bad = int(ReplyStatus::BadReply);

    QTest::newRow("whole reply, taken at once")
        << read << QList<quint32>{10} << QByteArrayList{reply} << 1 << answered << reply << 10u << 1 << 1;
    QTest::newRow("reply in bursts further apart than the silence")
        << read << QList<quint32>{5, 20} << QByteArrayList{reply.left(3), reply.mid(3)} << 1 << answered << reply
        << 25u << 1 << 1;
    QTest::newRow("exception, not retried")
        << read << QList<quint32>{8} << QByteArrayList{frameWithCrc("01 83 02")} << 1
        << int(ReplyStatus::Exception) << frameWithCrc("01 83 02") << 8u << 1 << 1;
    // The retry waits out the first attempt's late window (1016 + 250 ms).
    QTest::newRow("no reply: each attempt waits its deadline")
        << read << QList<quint32>{} << QByteArrayList{} << 1 << int(ReplyStatus::NoReply) << QByteArray() << 2282u
        << 2 << 2;
    QTest::newRow("garbage ends after the silence")
        << read << QList<quint32>{5} << QByteArrayList{hex("FF 11 22")} << 0 << bad << hex("FF 11 22") << 9u << 1 << 1;
    QTest::newRow("wrong check bytes") << read << QList<quint32>{7} << QByteArrayList{badCrc} << 0 << bad << badCrc
                                       << 11u << 1 << 1;
    // A garbled reply may have hidden the answer, which may still come.
    QTest::newRow("bad reply, then the answer while the retry waits: taken, not asked again")
        << read << QList<quint32>{7, 10} << QByteArrayList{badCrc, reply} << 1 << answered << reply << 17u << 2 << 1;
    QTest::newRow("bad reply, then a good one on the retry")
        << read << QList<quint32>{7, 1265} << QByteArrayList{badCrc, reply} << 1 << answered << reply << 1272u << 2
        << 2;
    QTest::newRow("reply from another station")
        << frameWithCrc("05 03 00 28 00 01") << QList<quint32>{7} << QByteArrayList{frameWithCrc("06 03 02 00 FD")}
        << 0 << bad << frameWithCrc("06 03 02 00 FD") << 11u << 1 << 1;
    QTest::newRow("byte count for another request")
        << read << QList<quint32>{7} << QByteArrayList{frameWithCrc("01 03 04 00 FD 01 3D")} << 0 << bad
        << frameWithCrc("01 03 04 00 FD 01 3D") << 11u << 1 << 1;
    QTest::newRow("noise straight after the reply")
        << read << QList<quint32>{10} << QByteArrayList{reply + hex("5A C3")} << 0 << bad << reply << 14u << 1 << 1;
    QTest::newRow("the reply twice at once: the first taken")
        << read << QList<quint32>{10} << QByteArrayList{reply + reply} << 0 << answered << reply << 14u << 1 << 1;
    // An echo arrives once the request is out: 1 ms after it here.
    QTest::newRow("local echo dropped") << read << QList<quint32>{1, 10} << QByteArrayList{read, reply} << 0
                                        << answered << reply << 11u << 1 << 1;
    QTest::newRow("local echo and reply in one chunk")
        << read << QList<quint32>{12} << QByteArrayList{read + reply} << 0 << answered << reply << 12u << 1 << 1;
    QTest::newRow("echo of a read alone is no reply")
        << read << QList<quint32>{1} << QByteArrayList{read} << 0 << int(ReplyStatus::NoReply) << QByteArray()
        << 1016u << 1 << 1;
    // Until the line has shown whether it echoes, a copy may be the echo: an
    // answer behind it is waited on as long as a prompt module takes (17 + 100 ms).
    QTest::newRow("write answered with its own copy")
        << write << QList<quint32>{9} << QByteArrayList{write} << 0 << answered << write << 117u << 1 << 1;
    QTest::newRow("write: local echo, then the answer")
        << write << QList<quint32>{1, 10} << QByteArrayList{write, write} << 0 << answered << write << 11u << 1 << 1;
    QTest::newRow("write to station 0: its echo, then the module's answer")
        << frameWithCrc("00 06 01 F4 FF F1") << QList<quint32>{1, 10}
        << QByteArrayList{frameWithCrc("00 06 01 F4 FF F1"), frameWithCrc("01 06 01 F4 FF F1")} << 0 << answered
        << frameWithCrc("01 06 01 F4 FF F1") << 11u << 1 << 1;
    QTest::newRow("write answer naming another value")
        << write << QList<quint32>{9} << QByteArrayList{frameWithCrc("01 06 01 F4 00 00")} << 0 << bad
        << frameWithCrc("01 06 01 F4 00 00") << 9u << 1 << 1;
    QTest::newRow("late bytes of an earlier reply dropped before sending")
        << read << QList<quint32>{0, 10} << QByteArrayList{hex("01 03 02"), reply} << 0 << answered << reply << 10u
        << 1 << 1;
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
    QFETCH(int, sent);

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
    QCOMPARE(line.sio.written.size(), sent);
    QCOMPARE(line.sio.written.first(), request);
}

void TestLink::defaultTimes_data()
{
    QTest::addColumn<qint32>("baud");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("silence");
    // 10 bits a character: 8 + 9 bytes at 9600 bit/s take 17.7 ms; a module may take 1 s.
    QTest::newRow("read of two at 9600") << 9600 << ModbusLink::readRequest(0, 0x28, 2) << 1018 << 4;
    QTest::newRow("read of one at 115200") << 115200 << ModbusLink::readRequest(0, 0x21, 1) << 1002 << 2;
    QTest::newRow("write at 300") << 300 << ModbusLink::writeRequest(0, 0x07, 0x10) << 1534 << 117;
}

void TestLink::defaultTimes()
{
    QFETCH(qint32, baud);
    QFETCH(QByteArray, request);
    QFETCH(int, timeout);
    QFETCH(int, silence);
    FakeSio sio;
    sio.present = {1};
    FakeClock clock;
    ModbusLink link(sio, clock.source());
    QCOMPARE(link.open(1, baud), int(SioOk));
    QCOMPARE(link.timeoutMs(request), timeout);
    QCOMPARE(link.silenceMs(), silence);
    link.setTimeoutMs(40);
    QCOMPARE(link.timeoutMs(request), 40);
    // A short deadline leaves the late window as long as a module may take.
    QCOMPARE(link.lateWindowMs(request), timeout + ModbusLink::kLateMarginMs);
    link.setTimeoutMs(0);
    link.setReplyAllowanceMs(100);
    QCOMPARE(link.timeoutMs(request), timeout - 900);
}

void TestLink::openSetsTheLine()
{
    FakeSio sio;
    sio.present = {3};
    FakeClock clock;
    ModbusLink link(sio, clock.source());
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
    QTest::addColumn<int>("timeout");  // a read of one register at 4800 bit/s: 15 characters + 1000 ms
    QTest::newRow("8N1") << int(LineFraming::Parity::None) << 1 << "sio_ioctl(1,10,3)" << 1032;
    QTest::newRow("8E2") << int(LineFraming::Parity::Even) << 2 << "sio_ioctl(1,10,31)" << 1038;
    QTest::newRow("8O1") << int(LineFraming::Parity::Odd) << 1 << "sio_ioctl(1,10,11)" << 1035;
}

void TestLink::framingSetsModeAndTimes()
{
    QFETCH(int, parity);
    QFETCH(int, stopBits);
    QFETCH(QString, ioctl);
    QFETCH(int, timeout);
    FakeSio sio;
    sio.present = {1};
    FakeClock clock;
    ModbusLink link(sio, clock.source());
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
    QTest::newRow("no echo: a copy is the answer at once") << false << 13u;
    QTest::newRow("echo: the answer after the copy") << true << 15u;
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
        line.sio.readDelays = {1, 10, 5, 10};  // the write goes out 4 ms after the read's answer
    } else {
        line.sio.reads = {frameWithCrc("01 03 02 00 FD"), write};
        line.sio.readDelays = {10, 13};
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

// At 9600 bit/s the module's answer to a read of one register is complete
// 9 + answerAfter + 8 ms after the request went out.
void TestLink::nextRequestAfterALateOne_data()
{
    QTest::addColumn<QString>("manner");     // of the first answer; later ones come 5 ms after their request
    QTest::addColumn<int>("timeout");
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<int>("firstStatus");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<quint32>("secondSentAt");
    QTest::addColumn<QString>("secondAnswer");  // without check bytes
    QTest::addColumn<QStringList>("late");

    const QByteArray id1 = ModbusLink::readRequest(1, 0x21, 1);
    const int answered = int(ReplyStatus::Answered);
    const int none = int(ReplyStatus::NoReply);

    // Another station's answer cannot pass for this one's: no wait, and it is heard of when it comes.
    QTest::newRow("late answer, then another station")
        << "late 300" << 100 << id1 << none << ModbusLink::readRequest(2, 0x28, 1) << 100u << "02 03 02 00 FD"
        << QStringList{"01 03 00 21 00 01 -> 01 03 02 B6 E3"};
    QTest::newRow("late answer, then a write to the same station")
        << "late 300" << 100 << id1 << none << ModbusLink::writeRequest(1, 0x01F4, 5) << 100u << "01 06 01 F4 00 05"
        << QStringList{"01 03 00 21 00 01 -> 01 03 02 B6 E3"};
    // Another register of the same station: held back until the late answer has come and gone.
    QTest::newRow("late answer, then the same station")
        << "late 300" << 100 << id1 << none << ModbusLink::readRequest(1, 0x28, 1) << 317u << "01 03 02 00 FD"
        << QStringList{"01 03 00 21 00 01 -> 01 03 02 B6 E3"};
    QTest::newRow("late answer, then station 0")
        << "late 300" << 100 << id1 << none << ModbusLink::readRequest(0, 0x28, 1) << 317u << "01 03 02 00 FD"
        << QStringList{"01 03 00 21 00 01 -> 01 03 02 B6 E3"};
    // ... or until no answer can come any more: 1016 + 250 ms after the request
    // (at 1266; 2250 with a 2000 ms deadline). A module slower than that could
    // still answer the first, and its pace is not known: the answer the next
    // request gets is not trusted until whatever may still come has come
    // (the answer's own copy included), and is asked for again then.
    QTest::newRow("no answer, then the same station")
        << "silent" << 100 << id1 << none << ModbusLink::readRequest(1, 0x28, 1) << 2554u << "01 03 02 00 FD"
        << QStringList();
    QTest::newRow("no answer within a long deadline: only the margin after it")
        << "silent" << 2000 << id1 << none << ModbusLink::readRequest(1, 0x28, 1) << 4500u << "01 03 02 00 FD"
        << QStringList();
    // A module that sends twice: its copy comes while the next request waits,
    // before the answer to it, and is known for what it is.
    // A copy that comes at the pace of an answer is checked by a wider read (at 40).
    QTest::newRow("answer twice, 10 ms apart")
        << "twice 10" << 0 << id1 << answered << ModbusLink::readRequest(1, 0x28, 1) << 40u << "01 03 02 00 FD"
        << QStringList();
    QTest::newRow("answer twice, 100 ms apart")
        << "twice 100" << 0 << id1 << answered << ModbusLink::readRequest(1, 0x28, 1) << 22u << "01 03 02 00 FD"
        << QStringList();
    QTest::newRow("answer, no copy") << "" << 0 << id1 << answered << ModbusLink::readRequest(1, 0x28, 1) << 22u
                                     << "01 03 02 00 FD" << QStringList();
    // Two registers that hold the same value: the second answer may be a copy
    // of the first. A wider read, whose answer nothing else can pass for, is
    // refused (01F6 is missing); asked again (at 64), the module says the same.
    QTest::newRow("the same bytes as the answer before, nothing after")
        << "" << 0 << ModbusLink::readRequest(1, 0x01F4, 1) << answered << ModbusLink::readRequest(1, 0x01F5, 1) << 64u
        << "01 03 02 00 6F" << QStringList();
    QTest::newRow("answer twice, then a request of another shape")
        << "twice 10" << 0 << ModbusLink::readRequest(1, 0x28, 2) << answered << ModbusLink::readRequest(1, 0x05, 1)
        << 24u << "01 03 02 00 F8" << QStringList();
}

void TestLink::nextRequestAfterALateOne()
{
    QFETCH(QString, manner);
    QFETCH(int, timeout);
    QFETCH(QByteArray, first);
    QFETCH(int, firstStatus);
    QFETCH(QByteArray, second);
    QFETCH(quint32, secondSentAt);
    QFETCH(QString, secondAnswer);
    QFETCH(QStringList, late);

    Bus bus;
    bus.link.setRetries(0);
    bus.link.setTimeoutMs(timeout);
    if (manner.startsWith("late"))
        bus.module.manner.answerAfterMs = manner.mid(5).toUInt();
    else if (manner == "silent")
        bus.module.manner.answers = 0;
    else if (manner.startsWith("twice"))
        bus.module.manner = {5, -1, true, manner.mid(6).toUInt(), {}, {}, false};
    QCOMPARE(int(bus.link.transact(first).status), firstStatus);

    bus.module.manner = FakeModule::Manner();
    const Reply reply = bus.link.transact(second);
    QCOMPARE(bus.lastSentAt(), secondSentAt);
    QCOMPARE(int(reply.status), int(ReplyStatus::Answered));
    QCOMPARE(GetHEXString(reply.frame.left(reply.frame.size() - 2)), secondAnswer);
    bus.link.close();
    QCOMPARE(bus.late, late);
}

// The attempt before answers after its deadline, while the retry waits:
// taken for it, and the request is not sent again.
void TestLink::retryTakesTheLateAnswer()
{
    Bus bus;
    bus.link.setTimeoutMs(100);
    bus.link.setRetries(2);
    bus.module.manner.answerAfterMs = 150;
    const Reply reply = bus.link.transact(ModbusLink::readRequest(1, 0x28, 1));
    QCOMPARE(int(reply.status), int(ReplyStatus::Answered));
    QCOMPARE(GetHEXString(reply.frame.left(5)), QStringLiteral("01 03 02 00 FD"));
    QCOMPARE(bus.module.requests.size(), 1);
    QCOMPARE(bus.clock.now, 167u);  // the answer at 167, alone
    // Nothing more is awaited: the next read of the same station goes out at once.
    bus.link.transact(ModbusLink::readRequest(1, 0x21, 1));
    QCOMPARE(bus.lastSentAt(), 167u);
    QVERIFY(bus.late.isEmpty());
}

// Nothing of an earlier request may be left on the line for the next
// program, or arrive as noise at another speed.
void TestLink::closeAndNewSpeedWaitForLateAnswers_data()
{
    QTest::addColumn<QString>("then");
    QTest::addColumn<QString>("manner");
    QTest::addColumn<quint32>("done");  // when close or setSpeed returned
    QTest::addColumn<int>("late");      // late answers heard of
    QTest::newRow("close, the late answer comes") << "close" << "late 300" << 317u << 1;
    QTest::newRow("close, no answer comes") << "close" << "silent" << 1266u << 0;
    QTest::newRow("new speed, the late answer comes") << "speed" << "late 300" << 317u << 1;
    QTest::newRow("new speed, no answer comes") << "speed" << "silent" << 1266u << 0;
}

void TestLink::closeAndNewSpeedWaitForLateAnswers()
{
    QFETCH(QString, then);
    QFETCH(QString, manner);
    QFETCH(quint32, done);
    QFETCH(int, late);
    Bus bus;
    bus.link.setTimeoutMs(100);
    bus.link.setRetries(0);
    if (manner == "silent")
        bus.module.manner.answers = 0;
    else
        bus.module.manner.answerAfterMs = 300;
    QCOMPARE(int(bus.link.transact(ModbusLink::readRequest(1, 0x21, 1)).status), int(ReplyStatus::NoReply));
    if (then == "close") {
        bus.link.close();
        QCOMPARE(bus.module.callsNamed("sio_close"), QStringList{"sio_close(1)"});
    } else {
        QCOMPARE(bus.link.setSpeed(19200), int(SioOk));
        QCOMPARE(bus.module.openPorts.value(1), 13);
    }
    QCOMPARE(bus.clock.now, done);
    QCOMPARE(bus.late.size(), late);
}

// Modules as the field has them, each register holding a value of its own:
// whatever comes, a value taken is the register's, or the request fails.
void TestLink::fieldModulesNeverGiveAnotherRegistersValue_data()
{
    QTest::addColumn<FakeModule::Manner>("manner");
    QTest::addColumn<int>("station");      // asked
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("leastAnswered");  // in percent of the requests

    FakeModule::Manner lateAndTwice;
    lateAndTwice.latePercent = 15;
    lateAndTwice.lateMaxMs = 1200;
    lateAndTwice.twicePercent = 20;
    lateAndTwice.copyGapMaxMs = 300;
    QTest::newRow("late up to 1.2 s and twice up to 300 ms after") << lateAndTwice << 1 << 9600 << 90;
    QTest::newRow("late and twice at 115200 bit/s") << lateAndTwice << 1 << 115200 << 90;
    QTest::newRow("late and twice, asked at 0") << lateAndTwice << 0 << 9600 << 90;
    FakeModule::Manner glued;
    glued.gluePrevious = true;
    QTest::newRow("the previous answer glued in front") << glued << 1 << 9600 << 0;
    // The gateway still holds an answer from before the link opened.
    QTest::newRow("an answer from before glued in front") << glued << -1 << 9600 << 0;
    FakeModule::Manner slow;
    slow.answerAfterMs = 1500;
    QTest::newRow("every answer 1.5 s late") << slow << 1 << 9600 << 90;
    FakeModule::Manner slowAndTwice = slow;
    slowAndTwice.twicePercent = 30;
    slowAndTwice.copyGapMaxMs = 300;
    QTest::newRow("every answer 1.5 s late, some twice") << slowAndTwice << 1 << 9600 << 80;
    FakeModule::Manner stray;
    stray.strayPercent = 20;
    QTest::newRow("a second station now and then, asked at 0") << stray << 0 << 9600 << 1;
    FakeModule::Manner underZero;
    underZero.underZero = true;
    QTest::newRow("station 0 answered under 0") << underZero << 0 << 9600 << 100;
    FakeModule::Manner all = lateAndTwice;
    all.underZero = true;
    QTest::newRow("under 0, late and twice") << all << 0 << 9600 << 90;
}

void TestLink::fieldModulesNeverGiveAnotherRegistersValue()
{
    QFETCH(FakeModule::Manner, manner);
    QFETCH(int, station);
    QFETCH(int, baud);
    QFETCH(int, leastAnswered);
    const bool stale = station < 0;
    station = qMax(station, 1);
    for (quint32 seed = 1; seed <= 12; ++seed) {
        FakeClock clock;
        FakeModule module(clock, 1, baud);
        module.setSeed(seed);
        module.manner = manner;
        for (quint16 reg = 0; reg < 0x2A; ++reg)
            module.registers.insert(reg, quint16(0x1100 + reg));
        module.registers.insert(0x01F4, 0);
        if (stale)
            module.previousReply = module.answer(ModbusLink::readRequest(1, quint16(seed), 1));
        QStringList trace;
        ModbusLink link(module, clock.source());
        link.setTrace([&](const QString &line) { trace << QString::number(clock.now) + " " + line; });
        QCOMPARE(link.open(1, baud), int(SioOk));
        QRandomGenerator pick(seed);
        int answered = 0;
        QStringList wrong;
        const int requests = 120;
        for (int i = 0; i < requests; ++i) {
            const int kind = int(pick.bounded(6));
            const quint16 first = quint16(pick.bounded(0x29));
            const quint16 count = kind == 0 ? 2 : 1;
            Reply reply;
            if (kind == 5) {
                // A write between the reads: its answer has a shape of its own.
                reply = link.writeRegister(quint8(station), 0x01F4, quint16(i));
                if (reply.ok() && reply.frame.mid(2, 4) != ModbusLink::writeRequest(1, 0x01F4, quint16(i)).mid(2, 4))
                    wrong << QStringLiteral("write %1: %2").arg(i).arg(GetHEXString(reply.frame));
            } else {
                reply = link.readRegisters(quint8(station), first, count);
                // Asked at 0, the values are those of the module that answered there first.
                const bool stray = link.moduleStation() == manner.strayStation;
                for (int k = 0; reply.ok() && k < count; ++k) {
                    const quint16 held = quint16(0x1100 + first + k);
                    if (reply.word(k) != (stray ? FakeModule::strayValue(held) : held))
                        wrong << QStringLiteral("register %1: %2").arg(first + k, 4, 16, QLatin1Char('0'))
                                     .arg(reply.word(k), 4, 16, QLatin1Char('0'));
                }
                if (!wrong.isEmpty()) {
                    qWarning().noquote() << trace.mid(qMax(0, int(trace.size()) - 30)).join("\n");
                    break;
                }
            }
            answered += reply.ok() ? 1 : 0;
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("seed %1: ").arg(seed) + wrong.join(", ")));
        QVERIFY2(answered * 100 >= leastAnswered * requests,
                 qPrintable(QStringLiteral("seed %1: %2 of %3 answered").arg(seed).arg(answered).arg(requests)));
    }
}

// One request to station 0 speaks to one module: the first to answer names
// it, and an answer from another fails the request at once, saying so.
void TestLink::anotherStationFailsTheRequest()
{
    Bus bus;
    bus.module.stations = {1};
    QVERIFY(bus.link.readRegisters(0, 0x28, 1).ok());
    bus.module.stations = {2};
    const Reply reply = bus.link.readRegisters(0, 0x28, 1);
    QCOMPARE(int(reply.status), int(ReplyStatus::BadReply));
    QVERIFY(reply.otherModule);
    QCOMPARE(reply.attempts, 1);
    QVERIFY2(reply.problem.contains("station 2") && reply.problem.contains("station 1"), qPrintable(reply.problem));
    // Asked by its address, the other module answers.
    QVERIFY(bus.link.readRegisters(2, 0x28, 1).ok());
    // Another port is another line.
    bus.link.close();
    QCOMPARE(bus.link.open(1, 9600), int(SioOk));
    QVERIFY(bus.link.readRegisters(0, 0x28, 1).ok());
}

QTEST_APPLESS_MAIN(TestLink)
#include "tst_link.moc"
