#include "auto_comm.h"
#include "fake_sio.h"

#include <QtTest>
#include <cmath>

namespace {

ByteBuffer probeFrame()
{
    return frameWithCrc(QStringLiteral("00 03 00 00 00 05"));
}

// The module's answer to the probe: five registers.
ByteBuffer moduleReply()
{
    return frameWithCrc(QStringLiteral("00 03 0A 00 01 00 02 00 03 00 04 00 05"));
}

QString startEntry(int port, int speed)
{
    return QStringLiteral("开始检测: COM-%1, 波特率 = %2").arg(port).arg(speed);
}

QString endEntry(int port, int speed, bool ok)
{
    return QStringLiteral("完成检测: COM-%1, 波特率 = %2, %3")
        .arg(port)
        .arg(speed)
        .arg(ok ? QStringLiteral("通讯正常") : QStringLiteral("通讯超时"));
}

// Stands in for the main window during a search: subscribed to the timer and
// the port object before the detector, it stops the timer on every tick and
// writes the detector's events as monitor entries.
class WindowStandIn : public QObject
{
public:
    WindowStandIn(cComm &comm, QTimer &timer1)
    {
        connect(&timer1, &QTimer::timeout, this, [this, &timer1] {
            ++timerTicks;
            timer1.stop();
        });
        connect(&comm, &cComm::OnComm, this, [] {}); // ignored while a search runs
    }

    void attach(cAutoComm *detector)
    {
        oAC = detector;
        connect(detector, &cAutoComm::StartDetect, this, [this](int port, int speed) {
            log << startEntry(port, speed);
        });
        connect(detector, &cAutoComm::EndDetect, this, [this](int port, int speed, bool ok) {
            log << endEntry(port, speed, ok);
        });
        connect(detector, &cAutoComm::RecvData, this, [this](ByteBuffer &data, bool &isContinue) {
            log << QStringLiteral("收到: \r\n    ") + oAC->GetHEXString(data);
            isContinue = false;
            selectedPort = oAC->ComPort();
        });
        connect(detector, &cAutoComm::AllOK, this, [this] {
            log << QStringLiteral("检测完成!");
            oAC->deleteLater();
        });
    }

    QStringList log;
    int timerTicks = 0;
    int selectedPort = 0;
    QPointer<cAutoComm> oAC;
};

struct Rig {
    FakeSio sio;
    FakeClock clock;
    QTimer pollTimer;
    QTimer timer1;
    cComm comm{sio, clock.source()};
    WindowStandIn window{comm, timer1};
    QPointer<cAutoComm> detector;

    explicit Rig(cAutoComm::YieldFn yield = [] {})
    {
        comm.InitObject(&pollTimer);
        detector = new cAutoComm(nullptr, std::move(yield));
        window.attach(detector);
        detector->InitComm(&comm, &timer1, probeFrame());
    }

    ~Rig() { delete detector; }

    // One tick of Timer1, delivered to its subscribers in connection order.
    // A stopped timer does not tick.
    bool tick()
    {
        if (!timer1.isActive())
            return false;
        return QMetaObject::invokeMethod(&timer1, "timeout", Qt::DirectConnection);
    }

    void tickUntil(const QString &entry)
    {
        for (int i = 0; i < 200 && !window.log.contains(entry); ++i)
            tick();
    }

    void poll()
    {
        clock.now += 50;
        comm.oTimer_Timer();
    }

    // Polls until the port object has reported a frame to the detector.
    void pollUntilReported()
    {
        for (int i = 0; i < 10 && detector->DetectState() != 3; ++i)
            poll();
    }

    void releaseDetector() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
};

double wireMs(int bytes, int speed)
{
    return bytes * 10 * 1000.0 / speed;
}

} // namespace

class TestAutoComm : public QObject
{
    Q_OBJECT

private slots:
    void noPortOpens();
    void replyEndsSearch_data();
    void replyEndsSearch();
    void replyWindow_data();
    void replyWindow();
    void speedWithoutCodeIsPassedOver();
    void failedOpenEndsPort_data();
    void failedOpenEndsPort();
    void restartStandsAfterWindowStopsTimer();
    void gatewayTriedOnceAtNoSpeed_data();
    void gatewayTriedOnceAtNoSpeed();
};

void TestAutoComm::noPortOpens()
{
    Rig rig;
    rig.detector->StartAutoDetect();
    QCOMPARE(rig.timer1.interval(), 300);

    int ticks = 0;
    while (rig.tick())
        ++ticks;

    QStringList expected;
    for (int port = 1; port <= 16; ++port)
        expected << startEntry(port, 300) << endEntry(port, 300, false);
    expected << QStringLiteral("检测完成!");
    QCOMPARE(rig.window.log, expected);
    QCOMPARE(ticks, 17);
    QCOMPARE(rig.timer1.interval(), 10);
    QCOMPARE(rig.window.selectedPort, 0);
    QVERIFY(rig.sio.openPorts.isEmpty());
    QVERIFY(rig.sio.written.isEmpty());

    rig.releaseDetector();
    QVERIFY(rig.detector.isNull());
}

void TestAutoComm::replyEndsSearch_data()
{
    QTest::addColumn<ByteBuffer>("reply");
    QTest::addColumn<ByteBuffer>("logged"); // empty: the attempt is not credited

    QTest::newRow("module reply") << moduleReply() << moduleReply();
    const ByteBuffer exception = frameWithCrc(QStringLiteral("01 83 02"));
    QTest::newRow("exception reply") << exception << exception;
    QTest::newRow("local echo, then the reply") << probeFrame() + moduleReply() << moduleReply();
    ByteBuffer badCrc = moduleReply();
    badCrc[badCrc.size() - 1] = char(badCrc.at(badCrc.size() - 1) ^ 0x01);
    QTest::newRow("wrong CRC") << badCrc << ByteBuffer();
    QTest::newRow("echo of the probe") << probeFrame() << ByteBuffer();
    QTest::newRow("noise") << ByteBuffer("\x13\x7F\x00\xC2\x55\xAA\x01", 7) << ByteBuffer();
    QTest::newRow("stray frame of another function")
        << frameWithCrc(QStringLiteral("00 06 00 07 00 10")) << ByteBuffer();
}

void TestAutoComm::replyEndsSearch()
{
    QFETCH(ByteBuffer, reply);
    QFETCH(ByteBuffer, logged);
    Rig rig;
    rig.sio.present = {2};
    rig.detector->StartAutoDetect();

    rig.tick(); // COM-1 does not open
    rig.tick(); // COM-2 at 300: probe sent
    QCOMPARE(rig.detector->DetectState(), 2);
    QCOMPARE(rig.sio.written, QList<QByteArray>{probeFrame()});

    rig.sio.reads << reply;
    rig.poll();
    rig.pollUntilReported();
    QCOMPARE(rig.detector->DetectState(), 3);
    QCOMPARE(rig.timer1.interval(), 300);
    QVERIFY(rig.timer1.isActive());

    rig.tick();
    QStringList expected = {startEntry(1, 300), endEntry(1, 300, false), startEntry(2, 300)};
    if (logged.isEmpty()) {
        // Anything but a module's answer ends the attempt as if nothing came; the search goes on.
        expected << endEntry(2, 300, false);
        QCOMPARE(rig.window.log, expected);
        QCOMPARE(rig.window.selectedPort, 0);
        QCOMPARE(rig.detector->DetectState(), 1);
        QVERIFY(rig.timer1.isActive());
        rig.tick();
        QCOMPARE(rig.window.log.last(), startEntry(2, 600));
        return;
    }
    expected << QStringLiteral("收到: \r\n    ") + GetHEXString(logged) << endEntry(2, 300, true)
             << QStringLiteral("检测完成!");
    QCOMPARE(rig.window.log, expected);
    QCOMPARE(rig.window.selectedPort, 2);

    // The search leaves the port closed and the timer stopped.
    QVERIFY(!rig.comm.PortOpen());
    QVERIFY(rig.sio.openPorts.isEmpty());
    QVERIFY(!rig.timer1.isActive());
    QCOMPARE(rig.comm.DataLen(), 0);

    rig.releaseDetector();
    QVERIFY(rig.detector.isNull());
    rig.comm.oTimer_Timer(); // the released detector is no longer subscribed
}

void TestAutoComm::replyWindow_data()
{
    QTest::addColumn<int>("speed");
    for (int speed : {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200})
        QTest::addRow("%d", speed) << speed;
}

void TestAutoComm::replyWindow()
{
    QFETCH(int, speed);
    Rig rig;
    rig.sio.present = {1};
    rig.detector->StartAutoDetect();
    rig.tickUntil(startEntry(1, speed));
    QCOMPARE(rig.detector->Baudrate(), speed);
    QCOMPARE(rig.detector->DetectState(), 2);
    const int windowMs = rig.timer1.interval();

    // Never shorter than 4.5 probe times and 100 ms, and long enough for the
    // whole exchange plus the port object's report delay.
    const int probeBytes = int(probeFrame().size());
    const int replyBytes = int(moduleReply().size());
    QVERIFY(windowMs >= qMax(100.0, std::nearbyint(wireMs(probeBytes, speed) * 4.5)));
    QVERIFY(windowMs >= wireMs(probeBytes + replyBytes, speed) + 200);

    // The reply's last byte lands 50 ms (the module's turnaround) after the
    // wire time, just after a poll; the port object must still report it
    // before the window runs out.
    const quint32 sentAt = rig.clock.now;
    rig.clock.now += quint32(std::ceil(wireMs(probeBytes + replyBytes, speed))) + 50;
    rig.sio.reads << moduleReply();
    rig.poll();
    rig.pollUntilReported();
    QCOMPARE(rig.detector->DetectState(), 3);
    QVERIFY2(int(rig.clock.now - sentAt) < windowMs,
             qPrintable(QStringLiteral("reported after %1 ms").arg(rig.clock.now - sentAt)));

    rig.tick();
    QCOMPARE(rig.window.log.mid(rig.window.log.size() - 2),
             (QStringList{endEntry(1, speed, true), QStringLiteral("检测完成!")}));
}

void TestAutoComm::speedWithoutCodeIsPassedOver()
{
    Rig rig;
    rig.sio.present = {1};
    rig.detector->StartAutoDetect();
    rig.tickUntil(startEntry(1, 57600));

    const QStringList &log = rig.window.log;
    const int at = int(log.indexOf(endEntry(1, 38400, false)));
    QVERIFY(at >= 0);
    QCOMPARE(log.mid(at + 1),
             (QStringList{startEntry(1, 56000), endEntry(1, 56000, false), startEntry(1, 57600)}));
    QCOMPARE(rig.sio.openPorts.value(1), 15); // the 57600 code
    QCOMPARE(rig.sio.written.size(), 9);      // a probe at each speed up to 57600 but 56000

    // After 115200 the search moves on to the next port.
    rig.tickUntil(startEntry(2, 300));
    const int last = int(log.indexOf(startEntry(1, 115200)));
    QVERIFY(last >= 0);
    QCOMPARE(log.mid(last, 3), (QStringList{startEntry(1, 115200), endEntry(1, 115200, false), startEntry(2, 300)}));
}

void TestAutoComm::failedOpenEndsPort_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("refusedCall");

    QTest::newRow("port absent") << false << QString();
    QTest::newRow("set-up refused") << true << QStringLiteral("sio_ioctl");
}

void TestAutoComm::failedOpenEndsPort()
{
    QFETCH(bool, present);
    QFETCH(QString, refusedCall);
    Rig rig;
    if (present)
        rig.sio.present = {1};
    if (!refusedCall.isEmpty())
        rig.sio.results.insert(refusedCall, SioRefused);
    rig.detector->StartAutoDetect();

    rig.tick();
    QCOMPARE(rig.timer1.interval(), 10);
    rig.tick();
    QCOMPARE(rig.window.log.mid(0, 3), (QStringList{startEntry(1, 300), endEntry(1, 300, false), startEntry(2, 300)}));
    QCOMPARE(rig.sio.callsNamed(QStringLiteral("sio_open")),
             (QStringList{QStringLiteral("sio_open(1)"), QStringLiteral("sio_open(2)")}));
}

void TestAutoComm::restartStandsAfterWindowStopsTimer()
{
    // Real timers and the real yield: the window's handler runs first on
    // every tick and stops the timer, yet the search runs to its end.
    Rig rig(cAutoComm::processPendingEvents);
    rig.detector->StartAutoDetect();
    QTRY_VERIFY_WITH_TIMEOUT(rig.detector.isNull(), 10000);
    QCOMPARE(rig.window.log.size(), 33);
    QCOMPARE(rig.window.log.last(), QStringLiteral("检测完成!"));
    QCOMPARE(rig.window.timerTicks, 17);
    QVERIFY(!rig.timer1.isActive());
}

QTEST_GUILESS_MAIN(TestAutoComm)
#include "tst_auto_comm.moc"

void TestAutoComm::gatewayTriedOnceAtNoSpeed_data()
{
    QTest::addColumn<bool>("answers");
    QTest::newRow("no reply") << false;
    QTest::newRow("the module answers") << true;
}

void TestAutoComm::gatewayTriedOnceAtNoSpeed()
{
    QFETCH(bool, answers);
    Rig rig;
    rig.sio.present = {2, 3};
    rig.sio.network = {2};
    rig.detector->StartAutoDetect();
    rig.tick();  // COM-1 does not open
    rig.tick();  // COM-2, the gateway: probe sent
    QCOMPARE(rig.detector->DetectState(), 2);
    QCOMPARE(rig.detector->Baudrate(), cAutoComm::kNoSpeed);
    // Long enough for a module at the slowest speed behind the gateway.
    QCOMPARE(rig.timer1.interval(), cAutoComm::GatewayReplyWindowMs(8));
    QVERIFY(rig.timer1.interval() > cAutoComm::ReplyWindowMs(300, 8));
    QCOMPARE(rig.sio.written, QList<QByteArray>{probeFrame()});
    if (answers) {
        rig.sio.reads << moduleReply();
        rig.pollUntilReported();
        rig.tickUntil(QStringLiteral("检测完成!"));
        QCOMPARE(rig.window.log.mid(2), (QStringList{startEntry(2, 0), QStringLiteral("收到: \r\n    ") + GetHEXString(moduleReply()),
                                                     endEntry(2, 0, true), QStringLiteral("检测完成!")}));
        QCOMPARE(rig.window.selectedPort, 2);
        return;
    }
    rig.tick();  // the reply window ends: on to COM-3 at the first speed
    rig.tick();
    QCOMPARE(rig.window.log.mid(2, 3), (QStringList{startEntry(2, 0), endEntry(2, 0, false), startEntry(3, 300)}));
    QCOMPARE(rig.sio.calls.count(QStringLiteral("sio_open(2)")), 1);
}
