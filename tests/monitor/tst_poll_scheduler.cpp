/*
 * Drives PollScheduler through whole ticks with no serial line and no real waiting. Rig hands it a
 * FakeTarget, which records requests instead of sending them, and a clock that moves only when a
 * test moves it. A test calls start(), which sends the first read at once, then advance() to move
 * time and run service(), and reply() to deliver an answer; finished rows and stop messages
 * collect in lists. The target's sequence number ties a reply to its request, so answers to
 * hand-made commands make no row.
 */
#include "fake_sio.h"
#include "poll_scheduler.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

using Read = PollTarget::Read;

// The console as the scheduler sees it: a port, the engine's request numbers.
struct FakeTarget : PollTarget {
    bool open = true;
    bool search = false;
    // Set by send() and manual(); cleared by reply(), or directly by a test that plays the engine
    // giving up.
    bool waiting = false;
    bool queued = false;  // a hand-made command waits for the line
    // Polled and hand-made requests share this count. The first request gets 1, which leaves 0 to
    // mean that nothing went out.
    quint32 sequence = 0;
    // Polled reads alone: manual() raises sequence but adds nothing here.
    QList<Read> sent;
    QList<Read> cleared;

    bool portOpen() const override { return open; }
    bool searching() const override { return search; }
    // The engine's wait; the tests end it by hand.
    quint32 replyWaitLeftMs() const override { return waiting ? 900 : 0; }
    quint32 send(Read read) override
    {
        // A refused send leaves sequence, sent and waiting as they were.
        if (!open)
            return 0;
        sent << read;
        waiting = true;
        return ++sequence;
    }
    quint32 sentSequence() const override { return sequence; }
    bool commandsWaiting() const override { return queued; }
    void clear(Read read) override { cleared << read; }
    // A hand-made command goes out.
    void manual()
    {
        ++sequence;
        waiting = true;
    }
};

// Members are initialised in the order they are declared, so target, clock and start must stay
// above scheduler, which is built from them.
struct Rig {
    FakeTarget target;
    FakeClock clock;
    const QDateTime start = QDateTime(QDate(2026, 12, 13), QTime(8, 0));
    // The wall clock is worked out from the same counter as the scheduler's timer, so row times
    // and intervals move together: with clock.now at 1000 it reads 08:00:01.
    PollScheduler scheduler{target, clock.source(), [this] { return start.addMSecs(clock.now); }};
    QList<PollRow> rows;
    QStringList stops;

    Rig()
    {
        // Each test therefore begins at 1000 ms, and a row of the first tick is stamped start +
        // 1000 ms.
        clock.now = 1000;
        QObject::connect(&scheduler, &PollScheduler::rowFinished, [this](const PollRow &row) { rows << row; });
        QObject::connect(&scheduler, &PollScheduler::stopped, [this](const QString &why) { stops << why; });
    }
    // Moves time in one jump and then calls service() once, so whatever falls due inside the jump
    // is noticed only at its end. To see both sides of a moment, advance in two steps.
    void advance(quint32 ms)
    {
        clock.now += ms;
        scheduler.service();
    }
    // The reply to the request out now, as the engine reports it.
    void reply(ReplyCheck check, const QByteArray &bytes)
    {
        // Must come before replyHandled(), which may send the module read at once: send() sets
        // waiting again, and clearing it afterwards would wipe out the new request's wait.
        target.waiting = false;
        scheduler.replyHandled(target.sequence, check, bytes);
    }
    // The arguments are raw tenths of a unit: 253 ends up in the row as 25.3.
    void goodChannels(qint16 ch1 = 253, qint16 ch2 = 317) { reply(ReplyCheck::Fits, channelsFrame(ch1, ch2)); }
};

} // namespace

class TestPollScheduler : public QObject
{
    Q_OBJECT

private slots:
    void ticksAtTheInterval_data();
    void ticksAtTheInterval();
    void goodReadingMakesARow();
    void tickWhileARequestWaitsIsSkipped();
    void noReplyLeavesTheFieldsBlank();
    void moduleTemperatureAfterTheChannels();
    void manualCommandBetweenTicks();
    void manualCommandOvertakesPolled();
    void commandWaitingForTheLineTakesTheTurn_data();
    void commandWaitingForTheLineTakesTheTurn();
    void badReplies_data();
    void badReplies();
    void stopsWhenTheLineGoes_data();
    void stopsWhenTheLineGoes();
    void doesNotStartOnAClosedPort();
};

void TestPollScheduler::ticksAtTheInterval_data()
{
    QTest::addColumn<int>("seconds");
    // The rows come from the scheduler's own list, so an interval added there is tested without a
    // change here.
    for (int s : PollScheduler::intervalChoices())
        QTest::addRow("%d s", s) << s;
}

void TestPollScheduler::ticksAtTheInterval()
{
    QFETCH(int, seconds);
    Rig rig;
    rig.scheduler.setIntervalSeconds(seconds);
    QVERIFY(rig.scheduler.start());
    // Each pass covers exactly one interval: 200 + (seconds * 1000 - 201) + 1. For 1 s that is
    // 200, 799 and 1 ms, so the next read must still be absent at 999 ms and present at 1000 ms.
    for (int tick = 1; tick <= 3; ++tick) {
        QCOMPARE(rig.target.sent.size(), tick);  // one read at the start of each interval
        rig.advance(200);
        rig.goodChannels();
        rig.advance(quint32(seconds * 1000 - 201));
        QCOMPARE(rig.target.sent.size(), tick);
        rig.advance(1);
    }
    // The last pass ends by sending a fourth read that gets no answer, hence three rows and not
    // four.
    QCOMPARE(rig.rows.size(), 3);
    QCOMPARE(rig.rows.at(1).time.msecsTo(rig.rows.at(2).time), qint64(seconds) * 1000);
}

void TestPollScheduler::goodReadingMakesARow()
{
    Rig rig;
    QVERIFY(rig.scheduler.start());
    rig.advance(480);
    // The negative value checks that the raw register is read as signed: -15 becomes -1.5.
    rig.goodChannels(253, -15);
    QCOMPARE(rig.rows.size(), 1);
    const PollRow row = rig.rows.first();
    // The row carries the time its read went out, 1000 ms, and not the 1480 ms at which the reply
    // came.
    QCOMPARE(row.time, rig.start.addMSecs(1000));
    QCOMPARE(row.ch1, std::optional<double>(25.3));
    QCOMPARE(row.ch2, std::optional<double>(-1.5));
    // modulePolled tells a temperature that was not asked for from one that was asked for and
    // failed.
    QVERIFY(!row.module && !row.modulePolled);
    QCOMPARE(row.status, QStringLiteral("ok"));
    QCOMPARE(rig.scheduler.counters().sent, 1);
    QCOMPARE(rig.scheduler.counters().good, 1);
    QVERIFY(rig.target.cleared.isEmpty());
}

void TestPollScheduler::tickWhileARequestWaitsIsSkipped()
{
    Rig rig;
    QVERIFY(rig.scheduler.start());
    // The reply is slow but comes before the request stops counting as waiting.
    rig.advance(999);
    // Exactly one interval after start() the next tick is due, but waiting is still true, so it
    // sends nothing.
    rig.advance(1);
    QCOMPARE(rig.target.sent.size(), 1);
    QCOMPARE(rig.scheduler.counters().skipped, 1);
    // The skipped tick is already counted, but its row is held back, because the earlier tick has
    // no result yet and rows must come out in time order.
    QVERIFY(rig.rows.isEmpty());
    rig.goodChannels();
    // In time order: the slow tick, then the one it made skip.
    QCOMPARE(rig.rows.size(), 2);
    QCOMPARE(rig.rows.first().status, QStringLiteral("ok"));
    QCOMPARE(rig.rows.last().status, QStringLiteral("skipped"));
    QVERIFY(rig.rows.first().time < rig.rows.last().time);
    rig.advance(1000);
    QCOMPARE(rig.target.sent.size(), 2);
}

void TestPollScheduler::noReplyLeavesTheFieldsBlank()
{
    Rig rig;
    QVERIFY(rig.scheduler.start());
    rig.advance(50);
    QVERIFY(rig.rows.isEmpty());
    // No replyHandled() call comes with this, so the scheduler has to notice in service() that the
    // wait ended without an answer.
    rig.target.waiting = false;  // the engine gave up waiting
    rig.advance(50);
    QCOMPARE(rig.rows.size(), 1);
    QCOMPARE(rig.rows.first().status, QStringLiteral("no reply"));
    QVERIFY(!rig.rows.first().ch1 && !rig.rows.first().ch2);
    // The failed read is cleared, so that an old value does not stay on show as if it were
    // current.
    QCOMPARE(rig.target.cleared, QList<Read>{Read::Channels});
    QCOMPARE(rig.scheduler.counters().noReply, 1);

    // A reply that comes after all is not counted twice.
    rig.scheduler.replyHandled(rig.target.sequence, ReplyCheck::Fits, channelsFrame(1, 2));
    // The late reply bears the right sequence number, but that request is already closed; it adds
    // neither a row nor a good count.
    QCOMPARE(rig.rows.size(), 1);
    QCOMPARE(rig.scheduler.counters().good, 0);
}

void TestPollScheduler::moduleTemperatureAfterTheChannels()
{
    Rig rig;
    rig.scheduler.setModuleTemperature(true);
    QVERIFY(rig.scheduler.start());
    QCOMPARE(rig.target.sent, QList<Read>{Read::Channels});  // one request at a time
    rig.advance(450);
    rig.goodChannels();
    // The module read goes out from within the handling of the channels reply, with no further
    // service() call.
    QCOMPARE(rig.target.sent, (QList<Read>{Read::Channels, Read::ModuleTemperature}));
    // The row waits for the second answer, since one tick makes one row.
    QVERIFY(rig.rows.isEmpty());
    // The length is given because the frame holds a zero byte, at which a plain C string would
    // end. The data bytes 00 F8 are 248, which becomes 24.8.
    QByteArray module("\x01\x03\x02\x00\xF8", 5);
    AppendCRC(module);
    rig.reply(ReplyCheck::Fits, module);
    QCOMPARE(rig.rows.size(), 1);
    QCOMPARE(rig.rows.first().module, std::optional<double>(24.8));
    QVERIFY(rig.rows.first().modulePolled);
    QCOMPARE(rig.rows.first().status, QStringLiteral("ok"));
    // Counts requests, not ticks: the one tick sent two.
    QCOMPARE(rig.scheduler.counters().sent, 2);
}

void TestPollScheduler::manualCommandBetweenTicks()
{
    Rig rig;
    QVERIFY(rig.scheduler.start());
    rig.advance(480);
    rig.goodChannels();
    rig.advance(200);
    rig.target.manual();  // a click; its reply is handled by the window, not by us
    // Sequence is now 2 while the scheduler's read was 1, so this reply is not its own and the
    // empty bytes are never taken as a reading.
    rig.scheduler.replyHandled(rig.target.sequence, ReplyCheck::Fits, QByteArray());
    QCOMPARE(rig.rows.size(), 1);
    rig.target.waiting = false;
    // 480 + 200 + 320 makes 1000 ms, so the second tick keeps its place despite the command in
    // between.
    rig.advance(320);
    QCOMPARE(rig.target.sent.size(), 2);  // the next tick reads as usual
}

void TestPollScheduler::manualCommandOvertakesPolled()
{
    Rig rig;
    rig.scheduler.setModuleTemperature(true);
    QVERIFY(rig.scheduler.start());
    rig.target.manual();  // goes out while our read waits: our reply is lost to it
    rig.advance(50);
    // Waiting is still true, now for the manual request, so the wait alone shows nothing. It is
    // sentSequence() having moved from 1 to 2 that tells the scheduler its own reply will not
    // come.
    QCOMPARE(rig.scheduler.counters().noReply, 1);
    // The module read does not go out while the hand-made request waits.
    QCOMPARE(rig.target.sent, QList<Read>{Read::Channels});
    QCOMPARE(rig.rows.size(), 1);
    QCOMPARE(rig.rows.first().status, QStringLiteral("no reply"));
    QVERIFY(!rig.rows.first().module);
}

// A click that came while our read was out waits for the line; it goes
// before our next read, which is skipped and counted.
void TestPollScheduler::commandWaitingForTheLineTakesTheTurn_data()
{
    QTest::addColumn<bool>("module");
    QTest::newRow("the module read of the tick") << true;
    QTest::newRow("the next tick") << false;
}

void TestPollScheduler::commandWaitingForTheLineTakesTheTurn()
{
    QFETCH(bool, module);
    Rig rig;
    rig.scheduler.setModuleTemperature(module);
    QVERIFY(rig.scheduler.start());
    // Set after start(), so the first channels read is already out and only what follows has to
    // give way.
    rig.target.queued = true;
    rig.advance(300);
    rig.goodChannels();
    if (module) {
        QCOMPARE(rig.target.sent, QList<Read>{Read::Channels});
        QCOMPARE(rig.rows.size(), 1);
        QCOMPARE(rig.rows.first().ch1, std::optional<double>(25.3));
        QVERIFY(!rig.rows.first().module);
        // The channels did arrive and stay in the row; the status tells that the module read was
        // given up before it was sent, which is why noReply stays 0.
        QCOMPARE(rig.rows.first().status, QStringLiteral("skipped"));
        QCOMPARE(rig.scheduler.counters().skipped, 1);
        QCOMPARE(rig.scheduler.counters().noReply, 0);
        return;
    }
    // Still waiting for the line when the next tick is due.
    rig.advance(700);
    QCOMPARE(rig.target.sent, QList<Read>{Read::Channels});
    QCOMPARE(rig.rows.size(), 2);
    QCOMPARE(rig.rows.last().status, QStringLiteral("skipped"));
    QCOMPARE(rig.scheduler.counters().skipped, 1);
    // The command itself is not played out here; with the queue empty, polling resumes at the
    // following tick.
    rig.target.queued = false;
    rig.advance(1000);
    QCOMPARE(rig.target.sent.size(), 2);
}

void TestPollScheduler::badReplies_data()
{
    QTest::addColumn<int>("check");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("problem");
    QByteArray exception("\x01\x83\x02", 3);
    AppendCRC(exception);
    // Two bytes are no whole frame: with BadCrc the verdict alone decides the result.
    QTest::newRow("check bytes") << int(ReplyCheck::BadCrc) << QByteArray("\x01\x03", 2) << "bad crc" << "校验错误";
    QTest::newRow("exception") << int(ReplyCheck::Exception) << exception << "exception 02"
                               << "异常应答 02: 非法数据地址";
    // The same bytes as in the row above, under another verdict, must not be reported as an
    // exception.
    QTest::newRow("wrong length") << int(ReplyCheck::WrongLength) << exception << "bad reply" << "应答与请求不符";
}

void TestPollScheduler::badReplies()
{
    QFETCH(int, check);
    QFETCH(QByteArray, reply);
    QFETCH(QString, status);
    QFETCH(QString, problem);
    Rig rig;
    QVERIFY(rig.scheduler.start());
    rig.reply(ReplyCheck(check), reply);
    QCOMPARE(rig.rows.size(), 1);
    QCOMPARE(rig.rows.first().status, status);
    QVERIFY(!rig.rows.first().ch1);
    // The bad reply closes the tick at once, with no service() call and no second try.
    QCOMPARE(rig.scheduler.counters().bad, 1);
    QCOMPARE(rig.scheduler.counters().lastProblem, problem);
    QCOMPARE(rig.target.cleared, QList<Read>{Read::Channels});
}

void TestPollScheduler::stopsWhenTheLineGoes_data()
{
    QTest::addColumn<bool>("portLost");
    QTest::newRow("port closed or lost") << true;
    QTest::newRow("search started") << false;
}

void TestPollScheduler::stopsWhenTheLineGoes()
{
    QFETCH(bool, portLost);
    Rig rig;
    QVERIFY(rig.scheduler.start());
    rig.goodChannels();
    if (portLost)
        rig.target.open = false;
    else
        rig.target.search = true;
    rig.advance(1000);
    // A second interval shows that the stop is reported once and that no read follows it.
    rig.advance(1000);
    QVERIFY(!rig.scheduler.running());
    QCOMPARE(rig.stops.size(), 1);
    QCOMPARE(rig.target.sent.size(), 1);
    QCOMPARE(rig.rows.size(), 1);
}

void TestPollScheduler::doesNotStartOnAClosedPort()
{
    Rig rig;
    rig.target.open = false;
    QString why;
    QVERIFY(!rig.scheduler.start(&why));
    // The reason is text for the user: the serial port is not open, so monitoring cannot start.
    QCOMPARE(why, QStringLiteral("串口未打开，无法开始监测"));
    QVERIFY(rig.target.sent.isEmpty());
}

// The test class is declared in a .cpp file, so the moc output has to be included below it.
QTEST_GUILESS_MAIN(TestPollScheduler)
#include "tst_poll_scheduler.moc"
