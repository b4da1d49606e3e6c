#include "engine.h"
#include "fake_sio.h"

#include <QPlainTextEdit>
#include <QtTest>

namespace {

struct Rig {
    FakeSio sio;
    FakeClock clock;
    QTimer poll;
    cComm comm{sio, clock.source()};
    QPlainTextEdit monitor;
    QStringList messages;
    QList<QPair<int, QByteArray>> decoded;
    RequestEngine engine{comm, monitor,
                         [this](const QString &text, const QString &, MessageIcon) { messages << text; },
                         QStringLiteral("title")};
    Rig()
    {
        sio.present = {1};
        comm.InitObject(&poll);
        engine.AllowMonitor = true;
        engine.setDecoder([this](int code, const ByteBuffer &reply) { decoded << qMakePair(code, reply); });
    }
    // Bytes arrive, then the poll finds the gap and Timer1 runs out.
    void receive(const QByteArray &bytes)
    {
        clock.now += 50;
        sio.reads << bytes;
        comm.oTimer_Timer();
        for (int i = 0; i < 3; ++i) {
            clock.now += 50;
            comm.oTimer_Timer();
        }
    }
    void timer1Runs() { engine.Timer1_Timer(); }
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
    void searchIgnoresReplies();
    void vanishedPortDuringWrite();
};

void TestEngine::closedPortSendsAndLogsNothing()
{
    Rig rig;
    rig.engine.SendCommand("00 03 00 28 00 01");
    QCOMPARE(rig.messages, QStringList{"串口未打开!"});
    QVERIFY(rig.sio.written.isEmpty());
    QCOMPARE(rig.monitor.toPlainText(), QString());
}

void TestEngine::sendLogsTheFrameWithItsCrc()
{
    Rig rig;
    rig.comm.OpenComm(1, 9600, 0, 0);
    rig.engine.SendCommand("00 03 00 28 00 01");
    QCOMPARE(rig.sio.written, QList<QByteArray>{frameWithCrc("00 03 00 28 00 01")});
    QCOMPARE(rig.monitor.toPlainText(), QStringLiteral("发送: \n00 03 00 28 00 01 05 D3\n"));
    QVERIFY(rig.messages.isEmpty());
}

void TestEngine::validReplyIsDecodedAndLogged()
{
    Rig rig;
    rig.comm.OpenComm(1, 9600, 0, 0);
    rig.engine.PendingRequest = 2;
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
    rig.engine.PendingRequest = 2;
    QByteArray reply = frameWithCrc("00 03 02 00 FD");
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
    rig.engine.PendingRequest = 2;
    rig.receive(frameWithCrc("00 03 02 00 FD"));  // Timer1 now runs 300 ms
    rig.receive(frameWithCrc("00 03 02 00 FE"));  // 200 ms later: restarts it
    rig.timer1Runs();
    QVERIFY(rig.decoded.isEmpty());
    QCOMPARE(rig.monitor.toPlainText(), QString());
    QCOMPARE(rig.comm.DataLen(), 0);
}

void TestEngine::searchIgnoresReplies()
{
    Rig rig;
    rig.comm.OpenComm(1, 9600, 0, 0);
    rig.engine.PendingRequest = -1;
    rig.receive(frameWithCrc("00 03 02 00 FD"));
    QVERIFY(!rig.engine.Timer1.isActive());
    rig.engine.Timer1.start();
    rig.timer1Runs();
    QVERIFY(!rig.engine.Timer1.isActive());
    QVERIFY(rig.decoded.isEmpty());
    QCOMPARE(rig.comm.DataLen(), 7);  // left for whoever takes it
}

void TestEngine::vanishedPortDuringWrite()
{
    Rig rig;
    rig.comm.OpenComm(1, 9600, 0, 0);
    rig.sio.results["sio_write"] = SioGone;
    rig.engine.SendCommand("00 03 00 28 00 01");
    QVERIFY(!rig.comm.PortOpen());
    QCOMPARE(rig.messages, QStringList{"串口未打开!"});
    QCOMPARE(rig.monitor.toPlainText(), QString());
}

QTEST_MAIN(TestEngine)
#include "tst_engine.moc"
