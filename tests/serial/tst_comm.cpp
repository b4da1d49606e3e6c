/*
 * Drives cComm by hand over a fake serial library and a fake clock, and checks opening, port
 * listing, frame ends, buffering, write timeouts and the loss of a port. Rig::tick moves the
 * clock, queues bytes and calls the timer handler directly, so no test waits in real time.
 * Received bytes gather in cComm until GetData takes them, while signal spies count the frame,
 * send and loss signals. The port has to be opened before ticks or sends mean anything.
 */
#include "comm.h"
#include "fake_sio.h"

#include <QSignalSpy>
#include <QtTest>

class TestComm : public QObject
{
    Q_OBJECT

private slots:
    void openResults_data();
    void openResults();
    void openAt9600MakesTheseCalls();
    void portList();
    void portListKeepsWhyPortsFailed();
    void frameGap_data();
    void frameGap();
    void readingTickNeverEndsFrame();
    void counterWrap_data();
    void counterWrap();
    void getDataTwice();
    void writeTimeouts_data();
    void writeTimeouts();
    void floodIsBounded();
    void vanishedPortCloses();
};

// The order of members matters: comm is built from sio and clock, and is destroyed before them and
// the timer.
struct Rig {
    FakeSio sio;
    FakeClock clock;
    QTimer timer;
    cComm comm{sio, clock.source()};
    Rig()
    {
        // Hands over the timer that OpenComm starts, which lets the tests look at its interval and
        // whether it runs.
        comm.InitObject(&timer);
        sio.present = {1, 3, 12};
    }
    // One poll tick `ms` after the previous one, reading `bytes`.
    void tick(quint32 ms, const QByteArray &bytes = QByteArray())
    {
        clock.now += ms;
        // With no bytes nothing is queued, and the tick counts as silence.
        if (!bytes.isEmpty())
            sio.reads << bytes;
        comm.oTimer_Timer();
    }
};

void TestComm::openResults_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("baud");
    QTest::addColumn<QString>("failingCall");
    QTest::addColumn<bool>("openFirst");
    // 0 is opened, 1 is refused by the port or its set-up, 2 is already open, 3 is a speed the
    // library has no code for.
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("timerRuns");
    QTest::newRow("opened") << 3 << 9600 << QString() << false << 0 << true;
    QTest::newRow("no such port") << 4 << 9600 << QString() << false << 1 << false;
    QTest::newRow("set-up refused") << 3 << 9600 << "sio_ioctl" << false << 1 << false;
    QTest::newRow("DTR refused") << 3 << 9600 << "sio_DTR" << false << 1 << false;
    // Port 1 is open when port 3 is asked for. The call is refused, but port 1 stays open and its
    // timer keeps running.
    QTest::newRow("already open") << 3 << 9600 << QString() << true << 2 << true;
    QTest::newRow("speed without code") << 3 << 56000 << QString() << false << 3 << false;
}

void TestComm::openResults()
{
    QFETCH(int, port);
    QFETCH(int, baud);
    QFETCH(QString, failingCall);
    QFETCH(bool, openFirst);
    QFETCH(int, result);
    QFETCH(bool, timerRuns);
    Rig rig;
    if (openFirst)
        QCOMPARE(rig.comm.OpenComm(1, 9600, 0, 0), 0);
    // Set after the first open, so that only the call under test can meet the failure.
    if (!failingCall.isEmpty())
        rig.sio.results[failingCall] = SioRefused;
    // Drops the calls of the first open; the checks on calls below concern the second one alone.
    rig.sio.clearCalls();
    QCOMPARE(rig.comm.OpenComm(port, baud, 0, 0), result);
    QCOMPARE(rig.comm.PortOpen(), result == 0 || openFirst);
    QCOMPARE(rig.timer.isActive(), timerRuns);
    // The reason is kept for the caller to tell the user.
    if (result == 1)
        QCOMPARE(rig.comm.LastOpenError(), int(SioRefused));
    if (result == 0)
        QCOMPARE(rig.comm.LastOpenError(), int(SioOk));
    // A failed open ends with a close, even for port 4, which did not open at all.
    if (result == 1)
        QCOMPARE(rig.sio.calls.last(), QStringLiteral("sio_close(%1)").arg(port));
    // These two results are decided before the library is touched, so a port in use is not
    // disturbed.
    if (result == 2 || result == 3)
        QVERIFY(rig.sio.calls.isEmpty());
}

void TestComm::openAt9600MakesTheseCalls()
{
    Rig rig;
    QCOMPARE(rig.comm.OpenComm(3, 9600, 0, 0), 0);
    QCOMPARE(rig.timer.interval(), 50);
    // Both the order and the arguments are compared. The 100 in the last call is the write timeout
    // between sends, to which SendData returns after a frame.
    const QStringList expected = {
        "sio_open(3)",           // the port
        "sio_ioctl(3,12,3)",     // 9600, 8 data bits | no parity | one stop bit
        "sio_flowctrl(3,0)",     // no flow control
        "sio_DTR(3,1)",
        "sio_RTS(3,1)",
        "sio_getbaud(3)",
        "sio_SetWriteTimeouts(3,100)",
    };
    QCOMPARE(rig.sio.calls, expected);

    rig.comm.CloseComm();
    // Port 5 is not present, so the open fails, yet the settings already hold the translated
    // codes. Without the CloseComm before it the result would be 2.
    QCOMPARE(rig.comm.OpenComm(5, 19200, 1, 2), 1);
    QCOMPARE(rig.comm.settings().StopBitsCode, qint16(SioStop2));
    QCOMPARE(rig.comm.settings().ParityCode, qint16(SioParityEven));
}

void TestComm::portList()
{
    Rig rig;
    QVector<qint32> ports;
    QCOMPARE(rig.comm.GetComPortList(ports), 3);
    // The list has a fixed 100 entries: the ports found come first and zeros fill the rest.
    QCOMPARE(ports.size(), 100);
    QCOMPARE(ports.mid(0, 4), QVector<qint32>({1, 3, 12, 0}));
    // A hundred closes for three present ports: those that failed to open are closed as well.
    QCOMPARE(rig.sio.callsNamed("sio_close").size(), 100);

    rig.sio.present.clear();
    QCOMPARE(rig.comm.GetComPortList(ports), 0);
    // The same vector is passed again, so the earlier ports must be overwritten with zeros.
    QCOMPARE(ports, QVector<qint32>(100, 0));
}

void TestComm::portListKeepsWhyPortsFailed()
{
    Rig rig;
    rig.sio.openResults = {{2, SioDenied}, {5, SioBusy}};
    QVector<qint32> ports;
    QCOMPARE(rig.comm.GetComPortList(ports), 3);
    // 100 ports tried less the 3 that opened.
    QCOMPARE(rig.comm.ListFailures().size(), 97);
    QCOMPARE(rig.comm.ListFailures().value(2), int(SioDenied));
    QCOMPARE(rig.comm.ListFailures().value(5), int(SioBusy));
    QVERIFY(!rig.comm.ListFailures().contains(3));

    // A second list forgets the first one's failures.
    rig.sio.openResults.clear();
    rig.sio.present = {1, 2, 3, 5, 12};
    QCOMPARE(rig.comm.GetComPortList(ports), 5);
    QVERIFY(!rig.comm.ListFailures().contains(2) && !rig.comm.ListFailures().contains(5));
}

void TestComm::frameGap_data()
{
    QTest::addColumn<QList<int>>("emptyTicks");  // ms from the previous tick
    QTest::addColumn<int>("events");
    // Silence counts from the last tick that read bytes and must exceed 100 ms: 50 + 50 is not
    // enough, 50 + 51 is.
    QTest::newRow("exactly 100 ms of silence") << QList<int>{50, 50} << 0;
    QTest::newRow("101 ms of silence") << QList<int>{50, 51} << 1;
    QTest::newRow("third empty tick") << QList<int>{50, 50, 50} << 1;
    // Once a frame has been reported, further silence adds no event until new bytes come.
    QTest::newRow("one event per frame") << QList<int>{50, 50, 50, 50, 50, 500} << 1;
}

void TestComm::frameGap()
{
    QFETCH(QList<int>, emptyTicks);
    QFETCH(int, events);
    Rig rig;
    rig.comm.OpenComm(3, 9600, 0, 0);
    QSignalSpy spy(&rig.comm, &cComm::OnComm);
    rig.tick(50, "\x01\x03");
    rig.tick(60, "\x02");  // 60 ms later: the same frame
    for (int ms : emptyTicks)
        rig.tick(ms);
    QCOMPARE(spy.count(), events);
    // The event does not consume the frame; its three bytes wait for GetData.
    QCOMPARE(rig.comm.DataLen(), 3);
}

void TestComm::readingTickNeverEndsFrame()
{
    Rig rig;
    rig.comm.OpenComm(3, 9600, 0, 0);
    QSignalSpy spy(&rig.comm, &cComm::OnComm);
    rig.tick(50, "\x01");
    rig.tick(500, "\x02");  // long after, but it read bytes
    QCOMPARE(spy.count(), 0);
    // Silence is measured from the tick that read the second byte, so 101 ms later the frame ends.
    rig.tick(101);
    QCOMPARE(spy.count(), 1);
    rig.tick(1000);
    QCOMPARE(spy.count(), 1);
    // New bytes arm the event again, even though GetData has not been called in between.
    rig.tick(50, "\x03");
    rig.tick(200);
    QCOMPARE(spy.count(), 2);
}

void TestComm::counterWrap_data()
{
    // Both starts lie 16 ms before the boundary, so the first 50 ms tick crosses it. From
    // 0xFFFFFFF0 the clock goes to 34, and the elapsed time must still come out as 50.
    QTest::addColumn<quint32>("start");
    QTest::newRow("2^31") << quint32(0x7FFFFFF0u);
    QTest::newRow("2^32") << quint32(0xFFFFFFF0u);
}

void TestComm::counterWrap()
{
    QFETCH(quint32, start);
    Rig rig;
    rig.clock.now = start;
    rig.comm.OpenComm(3, 9600, 0, 0);
    QSignalSpy spy(&rig.comm, &cComm::OnComm);
    rig.tick(0, "\x05");
    rig.tick(50);
    rig.tick(50);
    QCOMPARE(spy.count(), 0);
    rig.tick(50);
    QCOMPARE(spy.count(), 1);
}

void TestComm::getDataTwice()
{
    Rig rig;
    rig.comm.OpenComm(3, 9600, 0, 0);
    rig.tick(50, QByteArray("\x07\x08\x09", 3));
    QCOMPARE(rig.comm.GetData(), QByteArray("\x07\x08\x09", 3));
    QCOMPARE(rig.comm.DataLen(), 0);
    // A read with nothing waiting returns one byte, not an empty buffer. Callers have to ask
    // DataLen whether there is data.
    const ByteBuffer again = rig.comm.GetData();
    QCOMPARE(again.size(), 1);
    QCOMPARE(rig.comm.DataLen(), 0);
}

void TestComm::writeTimeouts_data()
{
    QTest::addColumn<int>("baud");
    // For the frame sent here the values fit 512000 / baud, rounded, with 512 as the least: 600
    // gives 853.3, so 853; 300 gives 1706.7, so 1707; 1200 would give 427 and stays at 512.
    QTest::addColumn<quint32>("timeout");
    QTest::newRow("9600") << 9600 << quint32(512);
    QTest::newRow("1200") << 1200 << quint32(512);
    QTest::newRow("600") << 600 << quint32(853);
    QTest::newRow("300") << 300 << quint32(1707);
}

void TestComm::writeTimeouts()
{
    QFETCH(int, baud);
    QFETCH(quint32, timeout);
    Rig rig;
    QCOMPARE(rig.comm.OpenComm(3, baud, 0, 0), 0);
    QSignalSpy sent(&rig.comm, &cComm::OnSend);
    const ByteBuffer frame = GetByteArrForHexString("00 03 00 28 00 01 05 D3");
    rig.comm.SendData(frame);
    QCOMPARE(rig.sio.written, QList<QByteArray>{frame});
    // The timeout in force during the write itself, as the fake recorded it.
    QCOMPARE(rig.sio.writeTimeoutsAtWrite, QList<quint32>{timeout});
    QCOMPARE(rig.sio.writeTimeouts.value(3), quint32(100));  // restored
    QCOMPARE(sent.count(), 1);
    QCOMPARE(sent.first().first().toByteArray(), frame);
}

void TestComm::floodIsBounded()
{
    Rig rig;
    rig.comm.OpenComm(3, 9600, 0, 0);
    // Offers 30 chunks of 1024 bytes, each filled with its own index, so the first and last bytes
    // kept tell which chunks survived. Twenty chunks make 20480 bytes.
    for (int i = 0; i < 30; ++i)
        rig.tick(10, QByteArray(1024, char(i)));
    QCOMPARE(rig.comm.DataLen(), cComm::kRecvBufferSize);
    const ByteBuffer data = rig.comm.GetData();
    QCOMPARE(data.size(), cComm::kRecvBufferSize);
    QCOMPARE(data.front(), char(0));
    QCOMPARE(data.back(), char(19));  // the 20th chunk fills it; later ones are dropped
}

void TestComm::vanishedPortCloses()
{
    Rig rig;
    rig.comm.OpenComm(3, 9600, 0, 0);
    QSignalSpy lost(&rig.comm, &cComm::PortLost);
    rig.sio.readResult = SioGone;
    rig.tick(50);
    // The port is already closed by now, so a second tick must not report the loss again.
    rig.tick(50);
    QCOMPARE(lost.count(), 1);
    QVERIFY(!rig.comm.PortOpen());
    QVERIFY(!rig.sio.openPorts.contains(3));
    rig.sio.readResult = 0;
    // After a loss the object is usable again: it does not answer 2 for already open.
    QCOMPARE(rig.comm.OpenComm(3, 9600, 0, 0), 0);
}

QTEST_GUILESS_MAIN(TestComm)
#include "tst_comm.moc"
