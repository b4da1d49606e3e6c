#include "mqtt_publisher.h"
#include "reading_spool.h"
#include "test_broker.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace {

// Generous: only a hang should reach them.
constexpr int kDeliveryMs = 120000;
constexpr int kProblemMs = 5000;
// Module addresses run from 1 to this number, so one round is 32 readings and 50 rounds are 1600.
constexpr int kModules = 32;

// Problems as the handler passes them on, from the publisher's thread.
class ProblemLog
{
public:
    // The handler keeps a pointer to this log. The tests declare the log before the publisher, so
    // that it is destroyed after it and a late report still finds it.
    MqttPublisher::ProblemHandler handler()
    {
        return [this](const QString &problem) {
            // The publisher's thread appends while the test's thread polls through contains() and
            // all().
            std::lock_guard<std::mutex> lock(m_mutex);
            m_problems.append(problem);
        };
    }
    // Matches a part of a problem's text, so the tests need not know the whole wording.
    bool contains(const QString &part) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::any_of(m_problems.begin(), m_problems.end(), [&](const QString &problem) { return problem.contains(part); });
    }
    QString all() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_problems.join(QLatin1String(" | "));
    }

private:
    // Mutable, as the const readers have to lock it too.
    mutable std::mutex m_mutex;
    QStringList m_problems;
};

// The user and password are set after parsing because parse() refuses a URL that holds them. The
// result is dereferenced unchecked: the URL is fixed but for the port, which must not be 0.
MqttTarget plainTarget(quint16 port, const QString &user, const QString &password)
{
    MqttTarget target = *MqttTarget::parse(QStringLiteral("mqtt://127.0.0.1:%1/plant").arg(port), nullptr);
    target.user = user;
    target.password = password;
    return target;
}

MqttTarget publisherTarget(quint16 port)
{
    return plainTarget(port, QStringLiteral("kv37"), QLatin1String(TestBroker::kPublisherPassword));
}

// The n-th reading of a module: ch1 carries n, the rest follows from it.
MqttReading readingOf(const QString &line, int address, int n)
{
    // Nothing here may depend on anything but the three arguments: arrivedReadings() calls this
    // again on the receiving side and expects the same reading.
    MqttReading reading;
    // A fixed start, then 100 ms for each n: n = 10 gives 01:02:04.456.
    reading.time = QDateTime(QDate(2026, 12, 15), QTime(1, 2, 3, 456)).addMSecs(qint64(n) * 100);
    reading.line = line;
    reading.address = address;
    reading.id = quint16(4000 + address);
    reading.ch1 = n;
    // n = 3, 10, 17 and so on are faulty and leave ch2 unset. With the even n below that gives all
    // four mixtures: 3 is faulty without a module temperature, 10 faulty with one, 1 good without
    // and 2 good with one.
    if (n % 7 == 3) {
        reading.status = QStringLiteral("sensor fault");
    } else {
        reading.ch2 = n + 0.25;
        reading.status = QStringLiteral("ok");
    }
    if (n % 2 == 0)
        reading.module = 20 + address / 10.0;
    return reading;
}

// All modules get the same n before the next round starts, so the sequences of the 32 modules are
// interleaved on the wire while each one stays in ascending order.
void publishRound(MqttPublisher &publisher, const QString &line, int n)
{
    for (int address = 1; address <= kModules; ++address)
        publisher.publish(readingOf(line, address, n));
}

// Per address, the n of the readings of a line as they arrived; every
// payload checked against the reading it was made of.
std::map<int, QList<int>> arrivedReadings(TestSubscriber &subscriber, const QString &line)
{
    std::map<int, QList<int>> arrived;
    // The slash at the end matters twice: it keeps a line whose name merely starts the same out,
    // and it leaves the bare address when cut off, "plant/line1/5" less 12 characters being "5".
    const QString under = QStringLiteral("plant/") + line + QLatin1Char('/');
    for (const TestSubscriber::Message &message : subscriber.messagesUnder(under)) {
        // States share the prefix of the readings but have no n to check.
        if (message.topic.endsWith(QLatin1String("/state")))
            continue;
        const int address = message.topic.mid(under.size()).toInt();
        const QJsonObject json = QJsonDocument::fromJson(message.payload).object();
        // A ch1_c that is missing or no whole number gives -1, which no published reading carries.
        const int n = json.value(QLatin1String("ch1_c")).toInt(-1);
        const MqttReading expected = readingOf(line, address, n);
        // The expected payload is parsed as well, so that objects are compared and neither the
        // order of the keys nor the spacing counts.
        const QJsonObject wanted = QJsonDocument::fromJson(MqttPublisher::payload(expected)).object();
        if (json != wanted || message.retained || json.value(QLatin1String("address")).toInt() != address) {
            qWarning() << "unexpected reading on" << message.topic << message.payload;
            // -1 is in no expected range, so a wrong message makes the caller's comparison fail
            // instead of just going missing.
            arrived[address].append(-1);
            continue;
        }
        arrived[address].append(n);
    }
    return arrived;
}

// Counts what arrived over all addresses, with repeated and wrong messages included.
int readingCount(TestSubscriber &subscriber, const QString &line)
{
    int count = 0;
    for (const auto &[address, numbers] : arrivedReadings(subscriber, line))
        count += int(numbers.size());
    return count;
}

// From 0 up to but not including count: range(3) is 0, 1, 2, and range(0) is empty.
QList<int> range(int count)
{
    QList<int> numbers;
    for (int n = 0; n < count; ++n)
        numbers.append(n);
    return numbers;
}

// Each module's readings all there, in order; a reading that comes again
// after an outage is allowed where duplicates are.
void checkArrived(const std::map<int, QList<int>> &arrived, int count, bool duplicatesAllowed, int *duplicates = nullptr)
{
    // A module of which nothing arrived has no entry in the map, so the size alone shows it. A
    // failing QCOMPARE returns from this function only; a caller with more to check has to ask
    // QTest::currentTestFailed().
    QCOMPARE(int(arrived.size()), kModules);
    for (const auto &[address, numbers] : arrived) {
        if (!duplicatesAllowed) {
            QCOMPARE(numbers, range(count));
            continue;
        }
        // Keeps the first arrival of each number. With count 4, the arrivals 0 1 2 1 2 3 leave 0 1
        // 2 3 and count two duplicates, while 0 2 1 3 fails, since a reading overtook another.
        QList<int> firsts;
        for (int n : numbers) {
            if (firsts.contains(n)) {
                if (duplicates)
                    ++*duplicates;
                continue;
            }
            firsts.append(n);
        }
        QCOMPARE(firsts, range(count));
    }
}

// What the broker holds retained now, as a subscriber that comes later sees it.
QList<TestSubscriber::Message> retainedNow(quint16 port, const QString &filter, int count)
{
    // A new client is needed for this: the broker sets the retain flag on messages it sends for a
    // fresh subscription, while a subscriber that was there already gets the same message with the
    // flag clear.
    QProcess sub;
    // Prints the retain flag, topic and payload on a line each, ends after count messages and
    // gives up after 20 s. The 30 s waited below are longer, so the tool ends by itself first.
    // With too few messages the list comes back short, which the callers see from its size.
    sub.start(QStringLiteral("mosquitto_sub"),
              {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(port), QStringLiteral("-u"),
               QStringLiteral("watcher"), QStringLiteral("-P"), QLatin1String(TestBroker::kWatcherPassword), QStringLiteral("-t"), filter,
               QStringLiteral("-F"), QStringLiteral("%r %t %p"), QStringLiteral("-C"), QString::number(count), QStringLiteral("-W"),
               QStringLiteral("20")});
    sub.waitForFinished(30000);
    QList<TestSubscriber::Message> messages;
    for (const QByteArray &line : sub.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        // The payload may hold spaces, so it is cut by position: in "1 plant/line1/3/state no
        // reply" it starts at 1 + 19 + 2 = 22. The empty piece after the last line break has too
        // few parts and is skipped.
        if (parts.size() >= 3)
            messages.append({parts.at(0) == "1", QString::fromUtf8(parts.at(1)), line.mid(parts.at(0).size() + parts.at(1).size() + 2)});
    }
    return messages;
}

// Looks through the subdirectories too; problems() uses it to see that the password does not end
// up in the spool.
bool anyFileContains(const QString &dir, const QByteArray &text)
{
    for (QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text))
            return true;
    }
    return false;
}

// figures() subtracts this from a message's arrivedNs, so both have to be read from the same
// clock.
qint64 steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

// Qt Test calls the private slots in the order declared here. A slot whose name ends in _data
// supplies the rows for the test of that name, which then runs once per row.
class TestMqttPublisher : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void everyReadingOnce();
    void brokerOutage();
    void problems_data();
    void problems();
    void restartWithQueued();
    void fullSpoolReported();
    void tls_data();
    void tls();
    void figures();
};

// Called before each test and each data row; a skip here means that the test itself is not run.
void TestMqttPublisher::init()
{
    if (!TestBroker::available())
        QSKIP("the MQTT broker /usr/sbin/mosquitto is not installed (apt-get install mosquitto mosquitto-clients)");
}

// 32 modules: every reading once, with its values, in order; the states and
// the status retained.
void TestMqttPublisher::everyReadingOnce()
{
    const int rounds = 50;
    QTemporaryDir dir;
    TestBroker broker(dir.path());
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    // Subscribed before the publisher starts, or the first readings would pass unseen.
    TestSubscriber subscriber(broker.port(), {QStringLiteral("plant/#")});
    QVERIFY2(subscriber.start(&error), qPrintable(error));

    ProblemLog problems;
    MqttPublisher publisher(publisherTarget(broker.port()), dir.filePath(QStringLiteral("spool")));
    publisher.setProblemHandler(problems.handler());
    QVERIFY2(publisher.start(&error), qPrintable(error));
    for (int address = 1; address <= kModules; ++address)
        publisher.publishState(QStringLiteral("line1"), address, QStringLiteral("ok"));
    for (int n = 0; n < rounds; ++n)
        publishRound(publisher, QStringLiteral("line1"), n);
    publisher.publishState(QStringLiteral("line1"), 3, QStringLiteral("ok"));  // no change: not sent
    publisher.publishState(QStringLiteral("line1"), 3, QStringLiteral("no reply"));

    QTRY_VERIFY_WITH_TIMEOUT(publisher.stats().delivered == kModules * rounds, kDeliveryMs);
    // Asked while the publisher is still connected, as stop() below turns the retained status to
    // "offline".
    const QList<TestSubscriber::Message> online = retainedNow(broker.port(), QStringLiteral("plant/status"), 1);
    QCOMPARE(online.size(), 1);
    QVERIFY(online.constFirst().retained);
    QCOMPARE(online.constFirst().payload, QByteArray("online"));

    // stop() gets up to 10 s to deliver what is left, and its result says whether anything stayed
    // behind. problems() and restartWithQueued() check the opposite case.
    QVERIFY2(publisher.stop(10000, &error), qPrintable(error));
    // "offline" comes after every reading of the connection.
    QTRY_VERIFY_WITH_TIMEOUT(!subscriber.messagesUnder(QStringLiteral("plant/status")).isEmpty()
                                 && subscriber.messagesUnder(QStringLiteral("plant/status")).constLast().payload == "offline",
                             kDeliveryMs);
    checkArrived(arrivedReadings(subscriber, QStringLiteral("line1")), rounds, false);
    // A failure inside checkArrived() does not end this function by itself.
    if (QTest::currentTestFailed())
        return;

    // Readings of module 3 go to "plant/line1/3" without a slash at the end, so this prefix picks
    // its states alone. Three were published, but the repeated "ok" must be missing.
    QStringList states;
    for (const TestSubscriber::Message &message : subscriber.messagesUnder(QStringLiteral("plant/line1/3/")))
        states.append(QString::fromUtf8(message.payload));
    QCOMPARE(states, (QStringList{QStringLiteral("ok"), QStringLiteral("no reply")}));
    // One retained state per module: the broker keeps the last message of a topic, so module 3
    // shows "no reply" and the other 31 "ok".
    const QList<TestSubscriber::Message> retained = retainedNow(broker.port(), QStringLiteral("plant/+/+/state"), kModules);
    QCOMPARE(retained.size(), kModules);
    for (const TestSubscriber::Message &message : retained) {
        QVERIFY(message.retained);
        QCOMPARE(message.payload, message.topic == QLatin1String("plant/line1/3/state") ? QByteArray("no reply") : QByteArray("ok"));
    }
    const QList<TestSubscriber::Message> offline = retainedNow(broker.port(), QStringLiteral("plant/status"), 1);
    QCOMPARE(offline.size(), 1);
    QCOMPARE(offline.constFirst().payload, QByteArray("offline"));

    const MqttPublisher::Stats stats = publisher.stats();
    // Counts readings alone: 1600, although publishState() was called 34 times besides.
    QCOMPARE(stats.published, qint64(kModules * rounds));
    QCOMPARE(stats.queued, qint64(0));
    QCOMPARE(stats.dropped, qint64(0));
    QCOMPARE(stats.refused, qint64(0));
    QVERIFY2(problems.all().isEmpty(), qPrintable(problems.all()));
}

// The broker stops answering with readings in flight, dies, stays away for
// some seconds while readings keep coming, and comes back on the same port:
// every reading arrives, each module's in order.
void TestMqttPublisher::brokerOutage()
{
    // Rounds per phase: 10 + 10 + 50 + 10 = 80, thus 2560 readings. n runs on through the phases,
    // so that the final check sees a single sequence for each module.
    const int before = 10;
    const int unanswered = 10;
    const int during = 50;
    const int after = 10;
    QTemporaryDir dir;
    TestBroker broker(dir.path());
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    TestSubscriber subscriber(broker.port(), {QStringLiteral("plant/#")});
    QVERIFY2(subscriber.start(&error), qPrintable(error));

    ProblemLog problems;
    MqttPublisher publisher(publisherTarget(broker.port()), dir.filePath(QStringLiteral("spool")));
    publisher.setProblemHandler(problems.handler());
    publisher.setRetryDelays(100, 1000);
    QVERIFY2(publisher.start(&error), qPrintable(error));
    int n = 0;
    for (; n < before; ++n)
        publishRound(publisher, QStringLiteral("line1"), n);
    // All 320 have to be acknowledged before the broker freezes, as the check below takes this
    // number as its fixed starting point.
    QTRY_VERIFY_WITH_TIMEOUT(publisher.stats().delivered == kModules * before, kDeliveryMs);

    broker.freeze();
    for (; n < before + unanswered; ++n)
        publishRound(publisher, QStringLiteral("line1"), n);
    QTest::qWait(500);  // they go out, unacknowledged
    // Still 320: a reading that was sent does not count as delivered until the broker has
    // acknowledged it.
    QCOMPARE(publisher.stats().delivered, qint64(kModules * before));
    broker.crash();
    // When it comes back, the publisher is kept out until the subscriber is in again.
    QVERIFY2(broker.allowPublisher(false, &error), qPrintable(error));
    for (; n < before + unanswered + during; ++n) {
        publishRound(publisher, QStringLiteral("line1"), n);
        QTest::qWait(100);  // a line's pace: some 5 s in all
    }
    QVERIFY(!publisher.stats().connected);
    QVERIFY2(problems.contains(QStringLiteral("connection refused: 127.0.0.1:%1 unreachable").arg(broker.port())), qPrintable(problems.all()));
    // At least 32 * 49 = 1568, one round less than the 1600 published while the broker was away.
    QVERIFY(publisher.stats().queued >= kModules * (during - 1));

    // The order counts: broker up with the publisher shut out, then the subscriber back, then the
    // publisher let in. Otherwise the queued readings could pass before anyone listens, and the
    // check would miss them.
    QVERIFY2(broker.start(&error), qPrintable(error));
    QVERIFY2(subscriber.waitSubscribed(&error), qPrintable(error));
    QVERIFY2(broker.allowPublisher(true, &error), qPrintable(error));
    // Published while the backlog may still be going out; the check for order fails if these
    // overtake it.
    for (; n < before + unanswered + during + after; ++n)
        publishRound(publisher, QStringLiteral("line1"), n);

    QTRY_VERIFY_WITH_TIMEOUT(publisher.stats().queued == 0, kDeliveryMs);
    QVERIFY2(publisher.stop(10000, &error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.messagesUnder(QStringLiteral("plant/status")).constLast().payload == "offline", kDeliveryMs);
    int duplicates = 0;
    // Duplicates are allowed because a reading may have reached the broker without its
    // acknowledgement coming back; the publisher cannot tell and has to send it again. n is 80 by
    // now.
    checkArrived(arrivedReadings(subscriber, QStringLiteral("line1")), n, true, &duplicates);
    qInfo("%d readings, %d of them again after the outage", kModules * n, duplicates);
    QCOMPARE(publisher.stats().dropped, qint64(0));
}

// A row gives the login, whether the broker runs, a part of the expected problem text, and whether
// the readings must still be queued afterwards.
void TestMqttPublisher::problems_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("brokerUp");
    QTest::addColumn<QString>("problem");  // %1: the port
    QTest::addColumn<bool>("keptQueued");

    QTest::newRow("wrong password") << "kv37" << "not-the-password" << true << "not authorised (bad user name or password)" << true;
    QTest::newRow("unknown user") << "nobody" << "x" << true << "not authorised (bad user name or password)" << true;
    // This user may log in but not publish here, so the connection stands and the readings
    // themselves are refused. That makes it the one row where nothing stays queued.
    QTest::newRow("topic denied") << "other" << QString::fromLatin1(TestBroker::kOtherPassword) << true
                                  << "publish to plant/line1/5 denied by the broker (ACL)" << false;
    QTest::newRow("unreachable") << "kv37" << QString::fromLatin1(TestBroker::kPublisherPassword) << false
                                 << "connection refused: 127.0.0.1:%1 unreachable" << true;
}

// What goes wrong is said in plain words, and no reading is lost to it:
// they wait in the spool, unless the broker itself refused them.
void TestMqttPublisher::problems()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, brokerUp);
    QFETCH(QString, problem);
    QFETCH(bool, keptQueued);

    const int count = 10;
    QTemporaryDir dir;
    TestBroker broker(dir.path());
    QString error;
    if (brokerUp)
        QVERIFY2(broker.start(&error), qPrintable(error));
    // Only one row has the placeholder; arg() on a text without one prints a warning. The port is
    // known even when the broker was not started.
    if (problem.contains(QLatin1String("%1")))
        problem = problem.arg(broker.port());

    ProblemLog problems;
    MqttPublisher publisher(plainTarget(broker.port(), user, password), dir.filePath(QStringLiteral("spool")));
    publisher.setProblemHandler(problems.handler());
    // Must succeed in all rows, also with no broker there: start() does not wait for the
    // connection.
    QVERIFY2(publisher.start(&error), qPrintable(error));
    QVERIFY(!publisher.stats().connected);
    for (int n = 0; n < count; ++n)
        publisher.publish(readingOf(QStringLiteral("line1"), 5, n));

    QTRY_VERIFY2_WITH_TIMEOUT(problems.contains(problem), qPrintable(problems.all()), kProblemMs);
    if (keptQueued) {
        // The problem has to show in the statistics as well, not just in what the handler was
        // told.
        QTRY_VERIFY_WITH_TIMEOUT(publisher.stats().problem.contains(problem), kProblemMs);
        QCOMPARE(publisher.stats().queued, qint64(count));
    } else {
        // A refused reading leaves the queue without counting as delivered: 10 refused, 0 queued,
        // 0 delivered.
        QTRY_VERIFY_WITH_TIMEOUT(publisher.stats().refused == count, kProblemMs);
        QCOMPARE(publisher.stats().queued, qint64(0));
    }
    QCOMPARE(publisher.stats().delivered, qint64(0));
    // With no time to wait, stop() succeeds only if the queue is empty, hence the reversed flag.
    QCOMPARE(publisher.stop(0, &error), !keptQueued);
    // The password must appear neither in what was reported nor in the spool's files.
    QVERIFY(!problems.all().contains(password));
    QVERIFY(!anyFileContains(dir.filePath(QStringLiteral("spool")), password.toUtf8()));
}

// Readings still queued when the program stops go out at its next start.
void TestMqttPublisher::restartWithQueued()
{
    // 20 rounds are 640 readings, all of them queued, as the broker is not started before the
    // first publisher is gone.
    const int rounds = 20;
    QTemporaryDir dir;
    TestBroker broker(dir.path());
    const QString spool = dir.filePath(QStringLiteral("spool"));
    QString error;
    {
        // The block ends the first publisher's life before the second one opens the same spool,
        // which takes one user at a time.
        ProblemLog problems;
        MqttPublisher publisher(publisherTarget(broker.port()), spool);
        publisher.setProblemHandler(problems.handler());
        QVERIFY2(publisher.start(&error), qPrintable(error));
        for (int n = 0; n < rounds; ++n)
            publishRound(publisher, QStringLiteral("line2"), n);
        // Waits for a failed attempt to connect, so the publisher has really tried before it is
        // stopped.
        QTRY_VERIFY2_WITH_TIMEOUT(problems.contains(QStringLiteral("connection refused")), qPrintable(problems.all()), kProblemMs);
        QVERIFY(!publisher.stop(0, &error));
        QVERIFY2(error.contains(QStringLiteral("%1 readings not delivered yet").arg(kModules * rounds)), qPrintable(error));
    }

    QVERIFY2(broker.start(&error), qPrintable(error));
    // Has to listen before the second publisher starts, since that one begins to send by itself.
    TestSubscriber subscriber(broker.port(), {QStringLiteral("plant/#")});
    QVERIFY2(subscriber.start(&error), qPrintable(error));
    MqttPublisher publisher(publisherTarget(broker.port()), spool);
    QVERIFY2(publisher.start(&error), qPrintable(error));
    // Nothing is published in this second run: the 640 come from the files the first one left.
    QCOMPARE(publisher.stats().queued, qint64(kModules * rounds));
    QTRY_VERIFY_WITH_TIMEOUT(publisher.stats().queued == 0, kDeliveryMs);
    QCOMPARE(publisher.stats().delivered, qint64(kModules * rounds));
    QVERIFY2(publisher.stop(10000, &error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.messagesUnder(QStringLiteral("plant/status")).constLast().payload == "offline", kDeliveryMs);
    // No duplicates are allowed here: none of these readings was ever sent by the first publisher.
    checkArrived(arrivedReadings(subscriber, QStringLiteral("line2")), rounds, false);
}

// Past its bound the spool drops the oldest readings, and says so.
void TestMqttPublisher::fullSpoolReported()
{
    // 40 rounds are 1280 readings of over 100 bytes each, so more than 128000 bytes meet a bound
    // of 32768.
    const qint64 limit = 32 * 1024;
    const int rounds = 40;
    QTemporaryDir dir;
    ProblemLog problems;
    // Nothing listens on this port, so readings can leave the spool only by being dropped.
    const quint16 closed = TestBroker::freePort();
    MqttPublisher publisher(publisherTarget(closed), dir.filePath(QStringLiteral("spool")), limit);
    publisher.setProblemHandler(problems.handler());
    QString error;
    QVERIFY2(publisher.start(&error), qPrintable(error));
    for (int n = 0; n < rounds; ++n)
        publishRound(publisher, QStringLiteral("line1"), n);

    QTRY_VERIFY2_WITH_TIMEOUT(problems.contains(QStringLiteral("is full")), qPrintable(problems.all()), kProblemMs);
    QVERIFY2(problems.contains(dir.filePath(QStringLiteral("spool"))), qPrintable(problems.all()));
    const MqttPublisher::Stats stats = publisher.stats();
    QVERIFY(stats.dropped > 0);
    // No reading may vanish uncounted: what is kept and what is dropped add up to 1280.
    QCOMPARE(stats.queued + stats.dropped, qint64(kModules * rounds));
    // Allows 327 queued readings at most, so at least 953 must have been dropped.
    QVERIFY(stats.queued * 100 < limit);  // a reading is well over 100 bytes
    QVERIFY(!publisher.stop(0, &error));
}

void TestMqttPublisher::tls_data()
{
    QTest::addColumn<QString>("altNames");  // of the broker's certificate
    QTest::addColumn<bool>("withCa");
    QTest::addColumn<bool>("insecure");
    QTest::addColumn<QString>("problem");  // empty: delivered

    const QString ours = QStringLiteral("DNS:localhost,IP:127.0.0.1");
    const QString another = QStringLiteral("DNS:example.invalid");
    QTest::newRow("our CA, our name") << ours << true << false << "";
    QTest::newRow("another host name") << another << true << false << "certificate verify failed";
    QTest::newRow("another host name, insecure") << another << true << true << "";
    QTest::newRow("insecure without a CA") << another << false << true << "";
}

void TestMqttPublisher::tls()
{
    QFETCH(QString, altNames);
    QFETCH(bool, withCa);
    QFETCH(bool, insecure);
    QFETCH(QString, problem);

    const int count = 10;
    QTemporaryDir dir;
    TestBroker::Tls files;
    QString error;
    QVERIFY2(makeCertificates(dir.path(), QStringLiteral("broker"), altNames, &files, &error), qPrintable(error));
    TestBroker broker(dir.path());
    // With certificates the broker has a TLS port besides the plain one.
    QVERIFY2(broker.start(&error, files), qPrintable(error));
    // Stays on the plain port, so what it sees has come in through the publisher's TLS connection.
    TestSubscriber subscriber(broker.port(), {QStringLiteral("plant/#")});
    QVERIFY2(subscriber.start(&error), qPrintable(error));

    std::optional<MqttTarget> target = MqttTarget::parse(QStringLiteral("mqtts://127.0.0.1:%1/plant").arg(broker.tlsPort()), &error);
    QVERIFY2(target, qPrintable(error));
    target->user = QStringLiteral("kv37");
    target->password = QLatin1String(TestBroker::kPublisherPassword);
    target->caFile = withCa ? files.caFile : QString();
    target->insecure = insecure;
    ProblemLog problems;
    MqttPublisher publisher(*target, dir.filePath(QStringLiteral("spool")));
    publisher.setProblemHandler(problems.handler());
    QVERIFY2(publisher.start(&error), qPrintable(error));
    for (int n = 0; n < count; ++n)
        publisher.publish(readingOf(QStringLiteral("line3"), 7, n));

    if (problem.isEmpty()) {
        // An empty queue means that the broker has acknowledged everything. The subscriber has a
        // connection of its own and may lag behind, so its count is waited for separately.
        QTRY_VERIFY_WITH_TIMEOUT(publisher.stats().queued == 0, kDeliveryMs);
        QTRY_COMPARE_WITH_TIMEOUT(readingCount(subscriber, QStringLiteral("line3")), count, kDeliveryMs);
        QVERIFY2(problems.all().isEmpty(), qPrintable(problems.all()));
        // If nothing had arrived from module 7, the lookup would give an empty list and the
        // comparison would fail.
        QCOMPARE(arrivedReadings(subscriber, QStringLiteral("line3"))[7], range(count));
    } else {
        QTRY_VERIFY2_WITH_TIMEOUT(problems.contains(problem), qPrintable(problems.all()), kProblemMs);
        // The message has to name the CA file, so that the user knows which one was tried.
        QVERIFY(problems.contains(files.caFile));
            QCOMPARE(publisher.stats().queued, qint64(count));
        QVERIFY(!publisher.stats().connected);
    }
    // The result is not looked at: in the failing row the readings are still queued, and they go
    // with the temporary directory.
    publisher.stop(0, nullptr);
}

// Figures, not checks: printed when KV37_MQTT_FIGURES is set.
void TestMqttPublisher::figures()
{
    // An empty variable counts as not set.
    if (qEnvironmentVariableIsEmpty("KV37_MQTT_FIGURES"))
        QSKIP("prints figures only with KV37_MQTT_FIGURES=1");
    // Unset, zero, negative or unreadable values all give 200000. The spool's bound below follows
    // from it at 300 bytes a reading, so it is at least 60 MB then and nothing is dropped.
    const int backlog = qEnvironmentVariableIntValue("KV37_MQTT_BACKLOG") > 0 ? qEnvironmentVariableIntValue("KV37_MQTT_BACKLOG") : 200000;
    const int latencyCount = 3000;
    // Room for the whole backlog: a reading takes about 150 bytes of spool.
    const qint64 limit = qMax<qint64>(MqttPublisher::kDefaultSpoolBytes, qint64(backlog) * 300);
    QTemporaryDir dir;
    const QString spool = dir.filePath(QStringLiteral("spool"));
    TestBroker broker(dir.path());
    QString error;

    // The backlog: readings of four lines written while the broker is away.
    QElapsedTimer timer;
    {
        MqttPublisher publisher(publisherTarget(broker.port()), spool, limit);
        QVERIFY2(publisher.start(&error), qPrintable(error));
        timer.start();
        // 200000 readings are 6250 rounds. The rounds go to the four lines in turn: n = 5 goes to
        // line2.
        for (int n = 0; n < backlog / kModules; ++n)
            publishRound(publisher, QStringLiteral("line%1").arg(n % 4 + 1), n);
        // Taken before the files are looked at, so it covers the publish() calls alone.
        const double appendS = timer.nsecsElapsed() / 1e9;
        QDir spoolDir(spool);
        qint64 bytes = 0;
        for (const QFileInfo &file : spoolDir.entryInfoList({QStringLiteral("*.spool")}, QDir::Files))
            bytes += file.size();
        const qint64 queued = publisher.stats().queued;
        qInfo("spool: %lld readings in %.1f MB: %.0f readings per MB; publish() took %.1f us a reading (%.0f/s)", queued, bytes / 1048576.0,
              queued / (bytes / 1048576.0), appendS * 1e6 / queued, queued / appendS);
        publisher.stop(0, nullptr);
    }

    QVERIFY2(broker.start(&error), qPrintable(error));
    TestSubscriber subscriber(broker.port(), {QStringLiteral("plant/#")});
    QVERIFY2(subscriber.start(&error), qPrintable(error));
    MqttPublisher publisher(publisherTarget(broker.port()), spool, limit);
    // Counts the backlog through a spool of its own, which must be gone again before start() opens
    // the same directory. The lambda's end sees to that.
    const qint64 queued = [&] {
        ReadingSpool probe(spool, limit);
        probe.open(nullptr);
        return probe.queued();
    }();
    // Restarted after the count, which would otherwise be part of the figure.
    timer.restart();
    QVERIFY2(publisher.start(&error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(publisher.stats().queued == 0, 600000);
    const double drainS = timer.nsecsElapsed() / 1e9;
    // The prefix takes in line1 to line4 and leaves the status out. At least, not exactly, the
    // number queued, as a repeated reading would add to it.
    QTRY_VERIFY_WITH_TIMEOUT(subscriber.messagesUnder(QStringLiteral("plant/line")).size() >= queued, 600000);
    const double seenS = timer.nsecsElapsed() / 1e9;
    qInfo("backlog: %lld readings acknowledged in %.2f s (%.0f/s); all at the subscriber after %.2f s (%.0f/s)", queued, drainS,
          queued / drainS, seenS, queued / seenS);

    // Latency: publish() to the subscriber's line in this process, of a lone
    // reading, then with four lines of 32 modules (some 1200 readings/s) going on.
    for (const bool loaded : {false, true}) {
        // Shared with the load thread, which stops once this is false; in the run without load it
        // is false from the start and the thread ends at once.
        std::atomic<bool> busy{loaded};
        // Calls publish() while this thread does so too. It holds references to locals, and
        // destroying a thread that was not joined ends the program, so each way out below clears
        // busy and joins first.
        std::thread load([&] {
            for (int n = 0; busy; ++n) {
                for (int line = 1; line <= 4; ++line)
                    publishRound(publisher, QStringLiteral("load%1").arg(line), n);
                // 4 lines of 32 modules every 107 ms make about 1196 readings/s, a little less for
                // the time publishing takes.
                std::this_thread::sleep_for(std::chrono::milliseconds(107));
            }
        });
        QVector<double> latencyMs;
        for (int n = 0; n < latencyCount; ++n) {
            // Noted before publish(), so that an arrival is not missed however quick it is, and
            // earlier messages are not searched again.
            qsizetype next = subscriber.messages().size();
            const qint64 sentNs = steadyNs();
            publisher.publish(readingOf(QStringLiteral("latency"), 1, n));
            qint64 arrivedNs = 0;
            for (QDeadlineTimer deadline(10000); arrivedNs == 0 && !deadline.hasExpired();) {
                subscriber.waitForOutput(1000);
                const QList<TestSubscriber::Message> &messages = subscriber.messages();
                // Goes on where the last search stopped and passes over the load's messages. Only
                // one latency reading is under way at a time, so the first on its topic is the one
                // just sent.
                for (; next < messages.size() && arrivedNs == 0; ++next) {
                    if (messages.at(next).topic == QLatin1String("plant/latency/1"))
                        arrivedNs = messages.at(next).arrivedNs;
                }
            }
            if (arrivedNs == 0) {
                // QFAIL returns from the test, so the thread has to be ended before it.
                busy = false;
                load.join();
                QFAIL("a reading did not arrive");
            }
            latencyMs.append((arrivedNs - sentNs) / 1e6);
            // Spreads the 3000 samples over 9 s or more, some 84 rounds of the load, so that they
            // fall both into its bursts and between them.
            if (loaded)
                QTest::qSleep(3);
        }
        busy = false;
        load.join();
        // The figures are read by position: of 3000 sorted values the median is at 1500, p99 at
        // 2970 and the maximum last.
        std::sort(latencyMs.begin(), latencyMs.end());
        qInfo("latency over %lld readings%s: median %.2f ms, p99 %.2f ms, max %.2f ms", qint64(latencyMs.size()),
              loaded ? " with 1200 readings/s besides" : " alone", latencyMs.at(latencyMs.size() / 2), latencyMs.at(latencyMs.size() * 99 / 100),
              latencyMs.constLast());
    }
    publisher.stop(10000, nullptr);
}

// Needs no display, as it sets up a QCoreApplication. The include after it brings in the moc code,
// which a Q_OBJECT class declared in a .cpp file requires.
QTEST_GUILESS_MAIN(TestMqttPublisher)
#include "tst_mqtt_publisher.moc"
