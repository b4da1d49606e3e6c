/*
 * Drives a RequestEngine through a fake serial port and a fake clock, and checks what it writes,
 * logs, decodes and reports. A test builds its own Rig, usually opens port 1, sends a request and
 * queues bytes for the port's poll to collect. Test code then moves the clock and calls the timer
 * handlers itself, so the order of those calls decides the outcome. A request's code is set before
 * its bytes are sent, and later checks show under which code the reply was decoded. Later tests
 * cover the sharing of one line between polled requests and commands made by hand.
 */
#include "engine.h"
#include "fake_sio.h"

#include <QPlainTextEdit>
#include <QtTest>

namespace {

// Declaration order matters. C++ initialises members from top to bottom, so comm can take sio and
// clock, and engine can take comm and monitor. Destruction runs in reverse, so the engine goes
// before the objects and lists it was given.
struct Rig {
    FakeSio sio;
    FakeClock clock;
    QTimer poll;
    cComm comm{sio, clock.source()};
    QPlainTextEdit monitor;
    QStringList messages;
    // The code and the raw frame are kept together, in decoding order, so a test can tell a right
    // frame under a wrong code from a right decode.
    QList<QPair<int, QByteArray>> decoded;
    RequestEngine engine{comm, monitor,
                         [this](const QString &text, const QString &, MessageIcon) { messages << text; },
                         QStringLiteral("title"), clock.source()};
    Rig()
    {
        sio.present = {1};
        comm.InitObject(&poll);
        engine.AllowMonitor = true;
        // Recording replaces real decoding: the frame is stored with its CRC and no value is
        // worked out from it.
        engine.setDecoder([this](int code, const ByteBuffer &reply) { decoded << qMakePair(code, reply); });
    }
    // Bytes arrive, then the poll finds the gap and Timer1 runs out.
    void receive(const QByteArray &bytes) { arriveAsFrame(sio, clock, comm, bytes); }
    // Calls the timeout handler directly, so no test waits for real time. It does so even when
    // Timer1 is not running, which is why some tests check isActive() first.
    void timer1Runs() { engine.Timer1_Timer(); }
    // As a command handler does: the code, then the request.
    void send(int code, const char *request)
    {
        // The code is set before SendCommand, which may still have to finish the previous
        // exchange. With code 2 sent and its reply held, send(31, ...) makes PendingRequest 31
        // first, yet the held reply must come out as 2.
        engine.PendingRequest = code;
        engine.SendCommand(QString::fromLatin1(request));
    }
    void sendPolled(int code, const char *request)
    {
        engine.PendingRequest = code;
        engine.SendCommand(QString::fromLatin1(request), RequestEngine::Origin::Polled);
    }
    // A click whose checks passed: its code and request wait for the line.
    void click(int code, const char *request)
    {
        // The lambda copies the pointer, not the text, and may run much later from the queue. The
        // request must therefore outlive the wait; the string literals used here do.
        engine.Submit([this, code, request] { send(code, request); });
    }
    // Time passes on the line's own timer.
    void wait(quint32 ms)
    {
        // The clock moves before ServiceLine, so the engine judges its deadlines by the new time.
        // No bytes are collected here; that needs a poll.
        clock.now += ms;
        engine.ServiceLine();
    }
};

} // namespace

class TestEngine : public QObject
{
    Q_OBJECT

private slots:
    void closedPortSendsAndLogsNothing();
    void sendLogsTheFrameWithItsCrc();
    void validReplyIsDecodedAndLogged();
    void corruptReplyLeavesNoTrace();
    void repliesCloseTogetherAreDropped();
    void onlyAnAnswerIsDecoded_data();
    void onlyAnAnswerIsDecoded();
    void lateReplyKeepsItsOwnRequest();
    void strayBytesNeverJoinTheReply();
    void unsolicitedFrameDecodesAsTheRead();
    void requestWaitsUntilAFrameOrItsTime();
    void polledRequestsLogOnlyWhenAsked();
    void everyTakenFrameIsReported_data();
    void everyTakenFrameIsReported();
    void searchIgnoresReplies();
    void vanishedPortDuringWrite();
    void commandWaitsForThePolledExchange_data();
    void commandWaitsForThePolledExchange();
    void commandAfterAHandMadeOneGoesAtOnce();
    void commandWaitsForAReplyOnItsWay();
    void replyStartedInTimeIsNeverNoReply();
    void bytesThatNeverEndFreeTheLineAtTheLimit();
};

void TestEngine::closedPortSendsAndLogsNothing()
{
    Rig rig;
    rig.engine.SendCommand("00 03 00 28 00 01");
    // A request made by hand reports the closed port with one message. The same call with
    // Origin::Polled must stay silent, as polledRequestsLogOnlyWhenAsked checks.
    QCOMPARE(rig.messages, QStringList{"串口未打开!"});
    QVERIFY(rig.sio.written.isEmpty());
    QCOMPARE(rig.monitor.toPlainText(), QString());
}

void TestEngine::sendLogsTheFrameWithItsCrc()
{
    Rig rig;
    rig.comm.OpenComm(1, 9600, 0, 0);
    rig.engine.SendCommand("00 03 00 28 00 01");
    // The caller supplies six bytes and eight go out: the CRC, 05 D3 here, is appended by the
    // engine's side and appears in the log too.
    QCOMPARE(rig.sio.written, QList<QByteArray>{frameWithCrc("00 03 00 28 00 01")});
    QCOMPARE(rig.monitor.toPlainText(), QStringLiteral("发送: \n00 03 00 28 00 01 05 D3\n"));
    QVERIFY(rig.messages.isEmpty());
}

void TestEngine::validReplyIsDecodedAndLogged()
{
    Rig rig;
    rig.comm.OpenComm(1, 9600, 0, 0);
    rig.send(2, "00 03 00 28 00 01");
    // Clears the entry of the request, so the comparison at the end sees just what the reply
    // added.
    rig.monitor.clear();
    rig.receive(frameWithCrc("00 03 02 00 FD"));
    QVERIFY(rig.engine.Timer1.isActive());
    QVERIFY(rig.decoded.isEmpty());  // only after Timer1
    rig.timer1Runs();
    QVERIFY(!rig.engine.Timer1.isActive());
    QCOMPARE(rig.decoded.size(), 1);
    QCOMPARE(rig.decoded.first().first, 2);
    QCOMPARE(rig.decoded.first().second, frameWithCrc("00 03 02 00 FD"));
    QCOMPARE(rig.monitor.toPlainText(), QStringLiteral("接收: \n%1\n").arg(GetHEXString(frameWithCrc("00 03 02 00 FD"))));
}

void TestEngine::corruptReplyLeavesNoTrace()
{
    Rig rig;
    rig.comm.OpenComm(1, 9600, 0, 0);
    rig.send(2, "00 03 00 28 00 01");
    rig.monitor.clear();
    QByteArray reply = frameWithCrc("00 03 02 00 FD");
    // Changed after the CRC was computed: the value goes from 00 FD to 01 FD. Length and byte
    // count still fit, so the checksum alone can reject this frame.
    reply[3] = char(0x01);
    rig.receive(reply);
    rig.timer1Runs();
    QVERIFY(rig.decoded.isEmpty());
    QCOMPARE(rig.monitor.toPlainText(), QString());
}

void TestEngine::repliesCloseTogetherAreDropped()
{
    Rig rig;
    rig.comm.OpenComm(1, 9600, 0, 0);
    rig.send(2, "00 03 00 28 00 01");
    rig.monitor.clear();
    rig.receive(frameWithCrc("00 03 02 00 FD"));  // Timer1 now runs 300 ms
    rig.receive(frameWithCrc("00 03 02 00 FE"));  // 200 ms later: restarts it
    rig.timer1Runs();
    // One timeout stands for two frames, and neither is picked as the answer. Both have a good
    // CRC, so closeness in time is what rules them out.
    QVERIFY(rig.decoded.isEmpty());
    QCOMPARE(rig.monitor.toPlainText(), QString());
    // The buffer must be emptied as well, or the dropped bytes would stand in front of the next
    // reply.
    QCOMPARE(rig.comm.DataLen(), 0);
}

void TestEngine::searchIgnoresReplies()
{
    Rig rig;
    rig.comm.OpenComm(1, 9600, 0, 0);
    rig.engine.PendingRequest = -1;
    rig.receive(frameWithCrc("00 03 02 00 FD"));
    QVERIFY(!rig.engine.Timer1.isActive());
    // Started by hand to cover a timeout that comes while PendingRequest is -1. The handler must
    // stop the timer but leave the buffer alone.
    rig.engine.Timer1.start();
    rig.timer1Runs();
    QVERIFY(!rig.engine.Timer1.isActive());
    QVERIFY(rig.decoded.isEmpty());
    // Five bytes plus two of CRC.
    QCOMPARE(rig.comm.DataLen(), 7);  // left for whoever takes it
}

void TestEngine::vanishedPortDuringWrite()
{
    Rig rig;
    rig.comm.OpenComm(1, 9600, 0, 0);
    // The port opens normally and disappears at the write. The engine must end as if it had been
    // closed all along: same message, and no log entry for a frame that did not go out.
    rig.sio.results["sio_write"] = SioGone;
    rig.engine.SendCommand("00 03 00 28 00 01");
    QVERIFY(!rig.comm.PortOpen());
    QCOMPARE(rig.messages, QStringList{"串口未打开!"});
    QCOMPARE(rig.monitor.toPlainText(), QString());
}

void TestEngine::onlyAnAnswerIsDecoded_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<bool>("decoded");
    // Separate from "decoded" because a frame with a good CRC is logged even if it does not answer
    // the request, while a bad CRC leaves no entry.
    QTest::addColumn<QByteArray>("logged"); // empty: nothing logged

    const QByteArray read("00 03 00 28 00 01");
    const QByteArray request = frameWithCrc(read);
    // The request goes to station 00 and station 01 answers, which is accepted. A request to
    // station 01 is stricter: the later row with an answer from 02 is refused.
    const QByteArray reply = frameWithCrc("01 03 02 00 FD");
    QTest::newRow("the reply") << read << reply << true << reply;
    // Fifteen bytes arrive as one frame: eight of echo and seven of reply. The echo is cut off
    // before the check, so neither the decoder nor the log sees it.
    QTest::newRow("local echo, then the reply") << read << request + reply << true << reply;
    QTest::newRow("echo alone") << read << request << false << request;
    // Function 03 with its high bit set gives 83, followed by one exception code. There is no
    // value to decode.
    QTest::newRow("exception") << read << frameWithCrc("01 83 02") << false << frameWithCrc("01 83 02");
    // The count byte claims 255 data bytes but two follow, so code that trusted the count would
    // read past the frame.
    QTest::newRow("function 0x63, count 0xFF") << read
        << frameWithCrc("01 63 FF 00 02") << false << frameWithCrc("01 63 FF 00 02");
    // This frame agrees with its own count of 4. It fails against the request: one register means
    // 2 data bytes.
    QTest::newRow("two registers for one") << read
        << frameWithCrc("01 03 04 00 FD 01 3D") << false << frameWithCrc("01 03 04 00 FD 01 3D");
    // Count 2 with three data bytes here, count 4 with two in the next row. A good CRC does not
    // excuse either.
    QTest::newRow("frame longer than its count") << read
        << frameWithCrc("01 03 02 00 FD 00") << false << frameWithCrc("01 03 02 00 FD 00");
    QTest::newRow("frame shorter than its count") << read
        << frameWithCrc("01 03 04 00 FD") << false << frameWithCrc("01 03 04 00 FD");
    // The reply loses its last CRC byte, so 8 + 6 bytes arrive. Once the echo is removed the rest
    // fails its CRC, and the echo is not logged in its place.
    QTest::newRow("echo, then a damaged reply") << read << request + reply.left(6) << false << QByteArray();
    QTest::newRow("asked station 1, station 2 answers") << QByteArray("01 03 00 28 00 01") << frameWithCrc("02 03 02 00 FD")
                                                        << false << frameWithCrc("02 03 02 00 FD");
    QTest::newRow("asked station 1, it answers") << QByteArray("01 03 00 28 00 01") << reply << true << reply;
    // An answer to function 06 repeats the register and value. The value 00 10 matches, but
    // register 8 is not the 7 that was written.
    QTest::newRow("a write's answer naming another register")
        << QByteArray("00 06 00 07 00 10") << frameWithCrc("01 06 00 08 00 10") << false << frameWithCrc("01 06 00 08 00 10");
}

void TestEngine::onlyAnAnswerIsDecoded()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, received);
    QFETCH(bool, decoded);
    QFETCH(QByteArray, logged);
    Rig rig;
    rig.comm.OpenComm(1, 9600, 0, 0);
    rig.send(2, sent.constData());
    rig.monitor.clear();
    rig.receive(received);
    rig.timer1Runs();
    QCOMPARE(rig.decoded.size(), decoded ? 1 : 0);
    if (decoded)
        QCOMPARE(rig.decoded.first().second, logged);
    // An empty column means no entry at all, not a heading with an empty line below it.
    const QString entry = logged.isEmpty() ? QString() : QStringLiteral("接收: \n%1\n").arg(GetHEXString(logged));
    QCOMPARE(rig.monitor.toPlainText(), entry);
}

void TestEngine::lateReplyKeepsItsOwnRequest()
{
    Rig rig;
    rig.comm.OpenComm(1, 9600, 0, 0);
    rig.send(2, "00 03 00 28 00 01");
    const QByteArray channel = frameWithCrc("01 03 02 00 FD");
    rig.receive(channel);
    QVERIFY(rig.engine.Timer1.isActive());  // the reply waits for its delay

    // The next command goes out before the delay ends.
    rig.send(31, "00 03 01 F4 00 01");
    // No timeout was run: SendCommand itself finished the held reply before sending. Otherwise
    // this reply would be lost or decoded as 31.
    QCOMPARE(rig.decoded, (QList<QPair<int, QByteArray>>{{2, channel}}));
    QVERIFY(!rig.engine.Timer1.isActive());
    const QStringList log = rig.monitor.toPlainText().split('\n', Qt::SkipEmptyParts);
    // The reply's entry stands between the two requests, which shows it was handled before the
    // second frame was written.
    QCOMPARE(log, (QStringList{"发送: ", "00 03 00 28 00 01 05 D3", "接收: ", GetHEXString(channel), "发送: ",
                               GetHEXString(frameWithCrc("00 03 01 F4 00 01"))}));

    const QByteArray offset = frameWithCrc("01 03 02 00 0F");
    rig.receive(offset);
    rig.timer1Runs();
    QCOMPARE(rig.decoded.size(), 2);
    QCOMPARE(rig.decoded.last(), qMakePair(31, offset));
}

void TestEngine::strayBytesNeverJoinTheReply()
{
    Rig rig;
    rig.comm.OpenComm(1, 9600, 0, 0);
    // Half a frame is coming in when the command goes out.
    rig.clock.now += 50;
    // Three bytes of a frame that is still incomplete; the poll below moves them into comm's
    // buffer.
    rig.sio.reads << QByteArray("\x01\x03\x02", 3);
    rig.comm.oTimer_Timer();
    rig.send(2, "00 03 00 28 00 01");
    // Sending discards what was buffered. Kept, the three bytes and the seven of the reply would
    // form one ten-byte frame with a failing CRC.
    QCOMPARE(rig.comm.DataLen(), 0);

    const QByteArray reply = frameWithCrc("01 03 02 00 FD");
    rig.receive(reply);
    rig.timer1Runs();
    QCOMPARE(rig.decoded, (QList<QPair<int, QByteArray>>{{2, reply}}));
}

void TestEngine::unsolicitedFrameDecodesAsTheRead()
{
    Rig rig;
    rig.comm.OpenComm(1, 9600, 0, 0);
    rig.send(2, "00 03 00 28 00 01");
    rig.receive(frameWithCrc("01 03 02 00 FD"));
    rig.timer1Runs();
    // Nothing was sent in between, so the code of the last request still applies. The value FE
    // instead of FD tells this frame from the first.
    rig.receive(frameWithCrc("01 03 02 00 FE"));
    rig.timer1Runs();
    QCOMPARE(rig.decoded.size(), 2);
    QCOMPARE(rig.decoded.last(), qMakePair(2, QByteArray(frameWithCrc("01 03 02 00 FE"))));
}

void TestEngine::requestWaitsUntilAFrameOrItsTime()
{
    Rig rig;
    rig.comm.OpenComm(1, 9600, 0, 0);
    QVERIFY(!rig.engine.RequestWaiting());
    rig.send(2, "00 03 00 28 00 01");
    QVERIFY(rig.engine.RequestWaiting());
    // Pins the boundary: still waiting at kReplyWaitMs - 1, no longer at kReplyWaitMs exactly.
    rig.clock.now += RequestEngine::kReplyWaitMs - 1;
    QVERIFY(rig.engine.RequestWaiting());
    rig.clock.now += 1;
    QVERIFY(!rig.engine.RequestWaiting());

    // A reply ends the wait at once, and a late one is still decoded.
    rig.send(2, "00 03 00 28 00 01");
    rig.receive(frameWithCrc("01 03 02 00 FD"));
    QVERIFY(rig.engine.RequestWaiting());
    rig.clock.now += 5000;
    rig.timer1Runs();
    QVERIFY(!rig.engine.RequestWaiting());
    QCOMPARE(rig.decoded.size(), 1);
}

void TestEngine::polledRequestsLogOnlyWhenAsked()
{
    Rig rig;
    // A polled request on a closed port: no message box, nothing sent.
    QVERIFY(!rig.engine.SendCommand("00 03 00 28 00 02", RequestEngine::Origin::Polled));
    QVERIFY(rig.messages.isEmpty());
    QVERIFY(rig.sio.written.isEmpty());

    rig.comm.OpenComm(1, 9600, 0, 0);
    // Two registers make a count of 4. The code is set once and serves the second send below as
    // well.
    rig.engine.PendingRequest = 6;
    QVERIFY(rig.engine.SendCommand("00 03 00 28 00 02", RequestEngine::Origin::Polled));
    rig.receive(frameWithCrc("01 03 04 00 FD 01 3D"));
    rig.timer1Runs();
    QCOMPARE(rig.decoded.size(), 1);  // decoded as a manual read would be
    QCOMPARE(rig.monitor.toPlainText(), QString());

    rig.engine.LogPolled = true;
    QVERIFY(rig.engine.SendCommand("00 03 00 28 00 02", RequestEngine::Origin::Polled));
    rig.receive(frameWithCrc("01 03 04 00 FD 01 3D"));
    rig.timer1Runs();
    // A count of one shows that the earlier exchange, made with LogPolled off, was not added
    // afterwards.
    QCOMPARE(rig.monitor.toPlainText().count("发送: "), 1);
    QCOMPARE(rig.monitor.toPlainText().count("接收: "), 1);
}

void TestEngine::everyTakenFrameIsReported_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<int>("check");
    QTest::newRow("reply") << frameWithCrc("01 03 02 00 FD") << int(ReplyCheck::Fits);
    QTest::newRow("damaged") << QByteArray("\x01\x03\x02\x00\xFD\x00\x00", 7) << int(ReplyCheck::BadCrc);
    // Too short to hold a CRC, yet it must still be reported, not silently ignored.
    QTest::newRow("one byte") << QByteArray("\x01", 1) << int(ReplyCheck::BadCrc);
    QTest::newRow("exception") << frameWithCrc("01 83 02") << int(ReplyCheck::Exception);
    // Its CRC is good, but the third byte, where a read reply has its count, is 00 instead of 2.
    QTest::newRow("echo") << frameWithCrc("00 03 00 28 00 01") << int(ReplyCheck::WrongLength);
}

void TestEngine::everyTakenFrameIsReported()
{
    QFETCH(QByteArray, received);
    QFETCH(int, check);
    Rig rig;
    rig.comm.OpenComm(1, 9600, 0, 0);
    QList<QPair<quint32, int>> reports;
    connect(&rig.engine, &RequestEngine::ReplyHandled, [&](quint32 sequence, ReplyCheck c, const ByteBuffer &) {
        reports << qMakePair(sequence, int(c));
    });
    // Two requests go out and one frame comes back. The report must carry sequence 2, the latest
    // request, not the unanswered 1.
    rig.send(0, "00 06 00 07 00 10");
    rig.send(2, "00 03 00 28 00 01");
    rig.receive(received);
    rig.timer1Runs();
    QCOMPARE(reports, (QList<QPair<quint32, int>>{{rig.engine.SentSequence(), check}}));
    QCOMPARE(rig.engine.SentSequence(), quint32(2));
}

// What the line carried, frame by frame, and what was decoded under which code.
void TestEngine::commandWaitsForThePolledExchange_data()
{
    QTest::addColumn<QByteArray>("reply");  // empty: none comes
    QTest::addColumn<quint32>("replyAfterMs");
    QTest::addColumn<int>("polledReports"); // ReplyCheck of the polled request's report, -1 for none
    QTest::newRow("reply in time") << frameWithCrc("01 03 02 00 F8") << quint32(40) << int(ReplyCheck::Fits);
    // Needs kReplyWaitMs to be above 700, since the test expects the command to be still queued
    // after this wait.
    QTest::newRow("slow reply") << frameWithCrc("01 03 02 00 F8") << quint32(700) << int(ReplyCheck::Fits);
    QTest::newRow("damaged reply") << QByteArray("\x01\x03\x02\x00\xF8\x00\x00", 7) << quint32(40)
                                   << int(ReplyCheck::BadCrc);
    // Silence produces no report; the wait simply runs out.
    QTest::newRow("no reply") << QByteArray() << quint32(0) << -1;
}

void TestEngine::commandWaitsForThePolledExchange()
{
    QFETCH(QByteArray, reply);
    QFETCH(quint32, replyAfterMs);
    QFETCH(int, polledReports);
    Rig rig;
    rig.comm.OpenComm(1, 9600, 0, 0);
    QList<QPair<quint32, int>> reports;
    connect(&rig.engine, &RequestEngine::ReplyHandled,
            [&](quint32 sequence, ReplyCheck check, const ByteBuffer &) { reports << qMakePair(sequence, int(check)); });
    rig.sendPolled(8, "00 03 00 05 00 01");  // the module temperature
    rig.click(31, "00 03 01 F4 00 01");  // the offset's read, in the same instant
    QCOMPARE(rig.sio.written.size(), 1);
    // The polled request holds the line, so the click is queued. Sent at once, its request could
    // have met the polled reply, and code 31 would have been given the wrong value.
    QCOMPARE(rig.engine.QueuedCommands(), 1);
    QVERIFY(rig.engine.LineBusy());

    if (!reply.isEmpty()) {
        rig.wait(replyAfterMs);
        QCOMPARE(rig.sio.written.size(), 1);
        // The reply's frame ends; the command does not wait out Timer1's delay as well.
        rig.receive(reply);
        // With a command queued, the reply is handled when its frame ends, and Timer1 is not left
        // running.
        QVERIFY(!rig.engine.Timer1.isActive());
    } else {
        // Split into two steps to show that the command leaves on the last millisecond of the wait
        // and not before.
        rig.wait(RequestEngine::kReplyWaitMs - 1);
        QCOMPARE(rig.sio.written.size(), 1);
        rig.wait(1);
    }
    QCOMPARE(rig.sio.written, (QList<QByteArray>{frameWithCrc("00 03 00 05 00 01"), frameWithCrc("00 03 01 F4 00 01")}));
    QCOMPARE(rig.engine.QueuedCommands(), 0);
    // Sequence 1 is the polled request. A damaged reply also ends its exchange, so the command
    // need not wait for the full time.
    if (polledReports >= 0)
        QCOMPARE(reports, (QList<QPair<quint32, int>>{{1, polledReports}}));
    else
        QVERIFY(reports.isEmpty());
    if (polledReports == int(ReplyCheck::Fits))
        QCOMPARE(rig.decoded, (QList<QPair<int, QByteArray>>{{8, reply}}));

    // The offset's own reply is decoded as the offset, never as the module temperature.
    const QByteArray offset = frameWithCrc("01 03 02 00 0F");
    rig.receive(offset);
    rig.timer1Runs();
    QCOMPARE(rig.decoded.last(), qMakePair(31, offset));
}

void TestEngine::commandAfterAHandMadeOneGoesAtOnce()
{
    Rig rig;
    rig.comm.OpenComm(1, 9600, 0, 0);
    rig.send(2, "00 03 00 28 00 01");
    rig.click(31, "00 03 01 F4 00 01");
    // The difference from the polled case: an unanswered request made by hand does not hold back
    // the next click while no bytes have come in.
    QCOMPARE(rig.sio.written.size(), 2);
    QCOMPARE(rig.engine.QueuedCommands(), 0);
    // A polled request does not go out while the hand-made one waits.
    QVERIFY(rig.engine.LineBusy());
    rig.wait(RequestEngine::kReplyWaitMs);
    QVERIFY(!rig.engine.LineBusy());
}

void TestEngine::commandWaitsForAReplyOnItsWay()
{
    Rig rig;
    rig.comm.OpenComm(1, 9600, 0, 0);
    rig.send(2, "00 03 00 28 00 01");
    const QByteArray channel = frameWithCrc("01 03 02 00 FD");
    pollTick(rig.sio, rig.clock, rig.comm, channel);  // in the frame gap
    rig.click(31, "00 03 01 F4 00 01");
    // Bytes already read change that: the click must wait, or sending would discard a reply that
    // is partly in.
    QCOMPARE(rig.sio.written.size(), 1);
    // Quiet ticks let the gap complete the frame. timer1Runs is not called, so the queued command
    // is what makes the reply be handled now.
    for (int i = 0; i < 3; ++i)
        pollTick(rig.clock, rig.comm);
    // Handled under its own request, then the command went out.
    QCOMPARE(rig.decoded, (QList<QPair<int, QByteArray>>{{2, channel}}));
    QCOMPARE(rig.sio.written.size(), 2);
    const QStringList log = rig.monitor.toPlainText().split('\n', Qt::SkipEmptyParts);
    // Skips the two lines of the first request.
    QCOMPARE(log.mid(2), (QStringList{"接收: ", GetHEXString(channel), "发送: ",
                                      GetHEXString(frameWithCrc("00 03 01 F4 00 01"))}));
}

void TestEngine::replyStartedInTimeIsNeverNoReply()
{
    Rig rig;
    rig.comm.OpenComm(1, 9600, 0, 0);
    rig.sendPolled(6, "00 03 00 28 00 02");
    // The first bytes arrive shortly before the wait runs out, so the ticks that follow cross the
    // deadline with the frame already begun.
    rig.clock.now += RequestEngine::kReplyWaitMs - 60;
    pollTick(rig.sio, rig.clock, rig.comm, frameWithCrc("01 03 04 00 FD 01 3D"));
    // Past the wait, in the frame gap and then in Timer1's delay: still its exchange.
    for (int i = 0; i < 3; ++i) {
        pollTick(rig.clock, rig.comm);
        QVERIFY(rig.engine.RequestWaiting());
    }
    QVERIFY(rig.engine.Timer1.isActive());
    // Even after Timer1's delay has passed on the clock, the exchange stays open until the handler
    // has dealt with the frame.
    rig.clock.now += 300;
    QVERIFY(rig.engine.RequestWaiting());
    rig.timer1Runs();
    QVERIFY(!rig.engine.RequestWaiting());
    QCOMPARE(rig.decoded.size(), 1);

    // Nothing in time ends the exchange for good: a later frame is no longer awaited.
    rig.sendPolled(6, "00 03 00 28 00 02");
    rig.wait(RequestEngine::kReplyWaitMs);
    QVERIFY(!rig.engine.RequestWaiting());
    // Differs from the first half by when the bytes start: here the wait has already expired, and
    // their arrival must not reopen it.
    pollTick(rig.sio, rig.clock, rig.comm, frameWithCrc("01 03 04 00 FD 01 3D"));
    QVERIFY(!rig.engine.RequestWaiting());
}

void TestEngine::bytesThatNeverEndFreeTheLineAtTheLimit()
{
    Rig rig;
    rig.comm.OpenComm(1, 9600, 0, 0);
    QList<int> checks;
    connect(&rig.engine, &RequestEngine::ReplyHandled,
            [&](quint32, ReplyCheck check, const ByteBuffer &) { checks << int(check); });
    rig.sendPolled(6, "00 03 00 28 00 02");
    rig.click(31, "00 03 01 F4 00 01");
    // A line that floods: a chunk at every poll tick, so no frame ever ends.
    while (rig.clock.now < RequestEngine::kExchangeLimitMs - 50) {
        pollTick(rig.sio, rig.clock, rig.comm, QByteArray(8, '\x55'));
        rig.engine.ServiceLine();
        // The flood keeps the exchange open, so the queued command stays back up to the limit.
        QCOMPARE(rig.sio.written.size(), 1);
    }
    rig.clock.now = RequestEngine::kExchangeLimitMs;
    rig.engine.ServiceLine();
    // At the limit the gathered bytes are taken as one frame and reported once as BadCrc. That
    // frees the line, and the command goes out in the same ServiceLine call.
    QCOMPARE(checks, QList<int>{int(ReplyCheck::BadCrc)});
    QCOMPARE(rig.sio.written.size(), 2);
    QVERIFY(rig.decoded.isEmpty());
}

// The monitor is a widget and needs a QApplication, which this macro creates when the build uses
// Qt Widgets.
QTEST_MAIN(TestEngine)
#include "tst_engine.moc"
