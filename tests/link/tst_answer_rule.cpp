/*
 * Pins down, with tables of byte strings, how a reply is matched to the request that was sent.
 * Requests come from ModbusLink and hand-written replies from framed, which adds the check bytes;
 * each _data method fills the table that the test of the same name runs row by row. The tables
 * cover a whole answer at the head of the bytes, a frame from another station, an answer still
 * arriving and a frame that is itself a request. The last test asks which pairs of requests could
 * be given the same answer. Everything works on bytes in memory, with no port or clock.
 */
#include "answer_rule.h"
#include "modbus_link.h"

#include <QtTest>

namespace {

// The text leaves out the two check bytes, which AppendCRC adds in place: "05 03 02 00 FD" becomes
// a frame of 7 bytes.
QByteArray framed(const QString &text)
{
    QByteArray bytes = GetByteArrForHexString(text);
    AppendCRC(bytes);
    return bytes;
}

} // namespace

// What counts as a module's answer to a request, and where it ends: the one
// judgement behind the link, the doctor, the bus poller, the scan and the search.
class TestAnswerRule : public QObject
{
    Q_OBJECT

private slots:
    void answerAt_data();
    void answerAt();
    void otherStation_data();
    void otherStation();
    void growingAnswer_data();
    void growingAnswer();
    void requestShapes_data();
    void requestShapes();
    void confusable();
};

void TestAnswerRule::answerAt_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("length");  // of the answer at the head; 0 for none
    QTest::addColumn<bool>("fits");   // AnswerProblem says nothing of the head frame

    // Station 5, register 0x28, one register: a fitting answer has byte count 02 and is 3 + 2 + 2
    // = 7 bytes long.
    const QByteArray read5 = ModbusLink::readRequest(5, 0x28, 1);
    const QByteArray read0 = ModbusLink::readRequest(0, 0x28, 1);
    const QByteArray write5 = ModbusLink::writeRequest(5, 0x01F4, 7);
    const QByteArray write0 = ModbusLink::writeRequest(0, 0x01F4, 7);
    const QByteArray answer5 = framed("05 03 02 00 FD");
    const QByteArray answer0 = framed("00 03 02 00 FD");
    const QByteArray answer9 = framed("09 03 02 00 FD");
    const QByteArray exception5 = framed("05 83 02");
    const QByteArray exception0 = framed("00 83 02");

    QTest::newRow("asked N, answered under N") << read5 << answer5 << 7 << true;
    QTest::newRow("asked N, answered under 0") << read5 << answer0 << 0 << false;
    QTest::newRow("asked N, answered by another") << read5 << answer9 << 0 << false;
    // Station 0 in the request accepts an answer under any address, whereas a request to station 5
    // refuses one under 0.
    QTest::newRow("asked 0, answered under a station") << read0 << answer9 << 7 << true;
    QTest::newRow("asked 0, answered under 0") << read0 << answer0 << 7 << true;
    QTest::newRow("exception under N") << read5 << exception5 << 5 << true;
    QTest::newRow("exception to 0 under 0") << read0 << exception0 << 5 << true;
    // An exception carries the request's function with the top bit set: 83 answers a read (03),
    // while 86 belongs to a write (06).
    QTest::newRow("exception of another function") << read5 << framed("05 86 02") << 0 << false;
    // A write is confirmed by repeating it, so the right answer and an echo of the request are the
    // same 8 bytes.
    QTest::newRow("write answered with itself") << write5 << write5 << 8 << true;
    QTest::newRow("write to 0 answered under 0: a copy of the request") << write0 << write0 << 8 << true;
    QTest::newRow("write to 0 answered under the station") << write0 << framed("05 06 01 F4 00 07") << 8 << true;
    QTest::newRow("write answered with another value") << write5 << framed("05 06 01 F4 00 08") << 0 << false;
    QTest::newRow("write answered with another register") << write5 << framed("05 06 01 F5 00 07") << 0 << false;
    // A copy of a read can be told from its answer: its third byte is 00, the high half of
    // register 0x0028, where the answer has byte count 02.
    QTest::newRow("a copy of a read request") << read5 << read5 << 0 << false;
    QTest::newRow("a copy of a read request to 0") << read0 << read0 << 0 << false;
    QTest::newRow("read answer with two registers to a read of one") << read5 << framed("05 03 04 00 FD 01 3D") << 0 << false;
    QTest::newRow("wrong check bytes") << read5 << answer5.left(5) + QByteArray(2, 0) << 0 << false;
    QTest::newRow("cut short") << read5 << answer5.left(4) << 0 << false;
    QTest::newRow("glued: another answer behind it") << read5 << answer5 + answer5 << 7 << true;
    QTest::newRow("glued: noise behind it") << read5 << answer5 + "\x11\x22" << 7 << true;
    // The head is not searched for: one stray byte in front puts 11 where the station should be,
    // and nothing is found.
    QTest::newRow("glued: noise in front") << read5 << "\x11" + answer5 << 0 << false;
    QTest::newRow("a write's answer to a read") << read5 << framed("05 06 01 F4 00 07") << 0 << false;
}

// The rule looks at the head of the bytes: what follows is the caller's to judge.
void TestAnswerRule::answerAt()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, bytes);
    QFETCH(int, length);
    QFETCH(bool, fits);
    QCOMPARE(AnswerAt(request, bytes), length);
    // The same bytes behind two others, judged from offset 2, must give the same length, counted
    // from that offset.
    QCOMPARE(AnswerAt(request, QByteArray("\x07\x07", 2) + bytes, 2), length);
    // AnswerLength may already name a length before all the bytes are there, or give 0 or -1. A
    // positive length cuts off whatever is glued behind; otherwise the bytes are judged whole.
    const int head = AnswerLength(request, bytes);
    const QByteArray frame = head > 0 ? bytes.left(head) : bytes;
    QCOMPARE(AnswerProblem(request, frame).isEmpty(), fits);
    const ReplyCheck judged = JudgeAnswer(request, frame);
    // An exception counts as fitting here, because it is a proper answer to the request even
    // though it brings no value.
    QCOMPARE(judged == ReplyCheck::Fits || judged == ReplyCheck::Exception, fits);
}

// A bus poller asks stations by address: a whole frame from another is
// another module's answer, late or a copy.
void TestAnswerRule::otherStation_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("frame");
    // The address of the other station, or -1 when the frame does not prove there is one.
    QTest::addColumn<int>("station");

    const QByteArray read5 = ModbusLink::readRequest(5, 0x28, 1);
    QTest::newRow("its own answer") << read5 << framed("05 03 02 00 FD") << -1;
    QTest::newRow("another station's answer") << read5 << framed("09 03 02 00 FD") << 9;
    // The frame only has to be whole, not fit the request: it has byte count 04 although one
    // register was asked for.
    QTest::newRow("another station's answer to another read") << read5 << framed("09 03 04 00 FD 01 3D") << 9;
    QTest::newRow("another station's exception") << read5 << framed("09 83 02") << 9;
    QTest::newRow("another station's, check bytes wrong") << read5 << framed("09 03 02 00 FD").left(5) + QByteArray(2, 0) << -1;
    // Six of the seven bytes: without the last check byte the frame proves nothing.
    QTest::newRow("another station's, cut short") << read5 << framed("09 03 02 00 FD").left(6) << -1;
    QTest::newRow("noise in front") << read5 << "\x11" + framed("09 03 02 00 FD") << -1;
    QTest::newRow("asked 0: every station may answer") << ModbusLink::readRequest(0, 0x28, 1)
                                                       << framed("09 03 02 00 FD") << -1;
}

void TestAnswerRule::otherStation()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, frame);
    QFETCH(int, station);
    QCOMPARE(OtherStation(request, frame), station);
}

// Bytes still arriving: whether to wait for more, or give them up at once.
void TestAnswerRule::growingAnswer_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("bytes");
    // The full length once the first bytes settle it, 0 while they do not, -1 when they can no
    // longer become the answer.
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("mayGrow");

    const QByteArray read5 = ModbusLink::readRequest(5, 0x28, 2);
    QTest::newRow("nothing yet") << read5 << QByteArray() << 0 << true;
    QTest::newRow("the station") << read5 << GetByteArrForHexString("05") << 0 << true;
    QTest::newRow("station and function") << read5 << GetByteArrForHexString("05 03") << 0 << true;
    // Two registers make byte count 04, so the third byte settles the length: 3 + 4 + 2 = 9.
    QTest::newRow("the byte count agrees") << read5 << GetByteArrForHexString("05 03 04") << 9 << true;
    QTest::newRow("the byte count disagrees") << read5 << GetByteArrForHexString("05 03 02") << -1 << false;
    // The function byte alone settles an exception's length: station, function, code and two check
    // bytes make 5.
    QTest::newRow("an exception's start") << read5 << GetByteArrForHexString("05 83") << 5 << true;
    QTest::newRow("another station") << read5 << GetByteArrForHexString("06") << -1 << false;
    QTest::newRow("asked 0, under 0") << ModbusLink::readRequest(0, 0x28, 2) << GetByteArrForHexString("00 03 04") << 9
                                      << true;
    // The length stays 9, but there is nothing left to wait for, so mayGrow is false.
    QTest::newRow("whole") << read5 << framed("05 03 04 00 FD 01 3D") << 9 << false;
}

void TestAnswerRule::growingAnswer()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, bytes);
    QFETCH(int, length);
    QFETCH(bool, mayGrow);
    QCOMPARE(AnswerLength(request, bytes), length);
    QCOMPARE(MayBecomeAnswer(request, bytes), mayGrow);
}

// Another master is known by its requests; answers, ours or others', are not one.
void TestAnswerRule::requestShapes_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("request");
    QTest::newRow("read request") << ModbusLink::readRequest(7, 0, 5) << true;
    QTest::newRow("write request") << ModbusLink::writeRequest(7, 0x01F4, 1) << true;
    QTest::newRow("write of several") << framed("07 10 00 28 00 01 02 00 05") << true;
    QTest::newRow("read answer") << framed("07 03 02 00 FD") << false;
    QTest::newRow("read answer under 0") << framed("00 03 0A 00 25 00 01 00 00 00 05 00 00") << false;
    // With its check bytes this is 8 bytes long, just like a read request. Taken as one it would
    // ask for FD00 registers from 0300, and it must still not pass.
    QTest::newRow("answer of three bytes' count") << framed("07 03 03 00 FD 00") << false;
    QTest::newRow("exception") << framed("07 83 02") << false;
    QTest::newRow("wrong check bytes") << ModbusLink::readRequest(7, 0, 5).left(6) + QByteArray(2, 0) << false;
}

void TestAnswerRule::requestShapes()
{
    QFETCH(QByteArray, frame);
    QFETCH(bool, request);
    QCOMPARE(IsRequestShaped(frame), request);
}

// Two requests are confusable when one answer could fit both, which matters when a late answer may
// still arrive after the next request.
void TestAnswerRule::confusable()
{
    const auto read = [](int station, int reg, int count) {
        return ModbusLink::readRequest(quint8(station), quint16(reg), quint16(count));
    };
    // A read's answer names station, function and byte count but not the register, so two reads of
    // one register each look alike.
    QVERIFY(AnswersConfusable(read(1, 0x28, 1), read(1, 0x05, 1)));
    // An answer from station 1 also fits the request to station 0.
    QVERIFY(AnswersConfusable(read(0, 0x28, 1), read(1, 0x05, 1)));
    QVERIFY(!AnswersConfusable(read(1, 0x28, 1), read(2, 0x28, 1)));
    // The functions differ, 03 against 06, and so do the answers, even for the same station and
    // register.
    QVERIFY(!AnswersConfusable(read(1, 0x28, 1), ModbusLink::writeRequest(1, 0x28, 1)));
}

QTEST_APPLESS_MAIN(TestAnswerRule)
#include "tst_answer_rule.moc"
