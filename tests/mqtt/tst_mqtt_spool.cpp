/*
 * Tests ReadingSpool, a queue of readings kept on disk, and MqttTarget, the parser of a broker
 * address and its credentials, with no broker running. The spool tests append numbered payloads,
 * take() some, acknowledge() by seq, and several then open a second spool on the same directory to
 * see what survived. A fresh spool numbers from 0, so the number in a payload equals its seq until
 * a foreign line uses one up. Each spool test has a temporary directory of its own. The address
 * and credential tests are tables in which a non-empty error column means that the call must fail.
 */
#include "mqtt_target.h"
#include "reading_spool.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The result is 75 bytes plus the digits of n: 76 for 0, 78 for 299. The padding lets a few
// hundred readings fill several files. The number must stay between the first colon and the first
// comma, because numbersOf() finds it by those two.
QByteArray payloadOf(int n)
{
    return "{\"n\":" + QByteArray::number(n) + ",\"pad\":\"" + QByteArray(60, 'x') + "\"}";
}

// The numbers in the payloads of entries, in the order given.
QList<int> numbersOf(const QVector<ReadingSpool::Entry> &entries)
{
    QList<int> numbers;
    for (const ReadingSpool::Entry &entry : entries) {
        // For n = 12 the first colon is at 4, so start is 5; the comma is at 7, and mid(5, 2)
        // gives 12. A payload with no number in that place reads as 0, not as an error.
        const int start = int(entry.payload.indexOf(':')) + 1;
        numbers.append(entry.payload.mid(start, entry.payload.indexOf(',') - start).toInt());
    }
    return numbers;
}

// Half open, like the loops that append: range(2, 5) is 2, 3, 4, and equal bounds give an empty
// list.
QList<int> range(int from, int to)
{
    QList<int> numbers;
    for (int n = from; n < to; ++n)
        numbers.append(n);
    return numbers;
}

// Counts the spool's data files only; anything else the spool keeps in the directory, under
// another suffix, is left out.
int segmentFiles(const QString &dir)
{
    return int(QDir(dir).entryList({QStringLiteral("*.spool")}, QDir::Files).size());
}

// Appends from, from + 1, up to to - 1. A failing QVERIFY returns from this helper only: the
// calling test is marked failed but runs on.
void appendNumbers(ReadingSpool &spool, int from, int to)
{
    for (int n = from; n < to; ++n)
        QVERIFY(spool.append("line1/5", payloadOf(n)));
}

} // namespace

// A slot ending in _data fills the table for the slot of the same name, which then runs once for
// each row. The class has no fields, so nothing passes from one test or row to the next.
class TestMqttSpool : public QObject
{
    Q_OBJECT

private slots:
    void reopen_data();
    void reopen();
    void rewindAfterLostConnection();
    void oneUserAtATime();
    void boundDropsOldest();
    void damagedTail_data();
    void damagedTail();
    void parse_data();
    void parse();
    void credentials_data();
    void credentials();
};

// A restart of the program: what was not acknowledged comes back, in order,
// and numbering goes on where it stopped.
void TestMqttSpool::reopen_data()
{
    // The seqs to acknowledge, in this order, and then the seq (here also the payload number) of
    // the first reading that must come back.
    QTest::addColumn<QList<int>>("acknowledged");
    QTest::addColumn<int>("firstBack");

    QTest::newRow("nothing acknowledged") << QList<int>{} << 0;
    QTest::newRow("the first four") << QList<int>{0, 1, 2, 3} << 4;
    // Acknowledged out of order: from the first gap (2 and 3 come twice).
    QTest::newRow("a gap") << QList<int>{0, 2, 3} << 1;
    // With an empty queue on disk, firstBack 300 shows that numbering still goes on and does not
    // start again at 0.
    QTest::newRow("everything") << range(0, 300) << 300;
}

void TestMqttSpool::reopen()
{
    QFETCH(QList<int>, acknowledged);
    QFETCH(int, firstBack);

    // Outlives both spools below, since the second must find the files of the first.
    QTemporaryDir dir;
    {
        // Small segments, so that the readings span several files.
        ReadingSpool spool(dir.path(), 64 * 1024);
        QString error;
        QVERIFY2(spool.open(&error), qPrintable(error));
        appendNumbers(spool, 0, 300);
        // If all readings fitted in one file, the test would not show that reading and deleting
        // work across files.
        QVERIFY(segmentFiles(dir.path()) > 3);
        // Everything is taken before anything is acknowledged, so each seq in the list below is in
        // flight when its acknowledgement comes.
        QCOMPARE(numbersOf(spool.take(300)), range(0, 300));
        for (int seq : acknowledged)
            spool.acknowledge(seq);
        // The queue counts from the first unacknowledged reading, not by the number of
        // acknowledgements: in the gap row three are acknowledged, yet 299 stay queued.
        QCOMPARE(spool.queued(), qint64(300 - firstBack));
        spool.close();
    }

    // Opened with the same limit as before; the first spool had to let go of the directory, as
    // only one may hold it at a time.
    ReadingSpool spool(dir.path(), 64 * 1024);
    QString error;
    QVERIFY2(spool.open(&error), qPrintable(error));
    QCOMPARE(spool.queued(), qint64(300 - firstBack));
    appendNumbers(spool, 300, 310);
    // Asks for more than there is; take() then returns what it has. In the gap row that is 1 to
    // 309, so 309 entries.
    const QVector<ReadingSpool::Entry> back = spool.take(1000);
    QCOMPARE(numbersOf(back), range(firstBack, 310));
    // The seqs are checked apart from the payloads: a spool that returned the right readings but
    // renumbered them from 0 would pass the line above.
    QCOMPARE(back.constFirst().seq, qint64(firstBack));
    QCOMPARE(back.constLast().seq, qint64(309));
    QCOMPARE(back.constFirst().topic, QByteArray("line1/5"));
    for (const ReadingSpool::Entry &entry : back)
        spool.acknowledge(entry.seq);
    QCOMPARE(spool.queued(), qint64(0));
    // Nothing acknowledged is kept: only the file being written stays.
    QCOMPARE(segmentFiles(dir.path()), 1);
    // The one file left may still hold acknowledged readings, so the size is bounded here rather
    // than zero.
    QVERIFY(spool.bytes() < 2 * spool.segmentBytes());
}

void TestMqttSpool::rewindAfterLostConnection()
{
    QTemporaryDir dir;
    ReadingSpool spool(dir.path(), 1024 * 1024);
    QString error;
    QVERIFY2(spool.open(&error), qPrintable(error));
    appendNumbers(spool, 0, 10);
    // Six of ten are taken; 6 to 9 have not been handed out when the connection is lost.
    QCOMPARE(numbersOf(spool.take(6)), range(0, 6));
    spool.acknowledge(0);
    spool.acknowledge(1);
    spool.acknowledge(3);
    // In flight runs from the first unacknowledged reading to the last one taken: 2, 3, 4 and 5.
    // Reading 3 still counts although it was acknowledged, because 2 before it is open.
    QCOMPARE(spool.inFlight(), qint64(4));
    spool.rewind();
    QCOMPARE(spool.inFlight(), qint64(0));
    // The reading position goes back to 2, so 3 is sent a second time, and the untaken 6 to 9
    // follow without a break.
    QCOMPARE(numbersOf(spool.take(100)), range(2, 10));
}

void TestMqttSpool::oneUserAtATime()
{
    QTemporaryDir dir;
    // Both spools live in this one process, so the lock has to tell objects apart, not just
    // programs.
    ReadingSpool first(dir.path(), 1024 * 1024);
    QString error;
    QVERIFY2(first.open(&error), qPrintable(error));
    ReadingSpool second(dir.path(), 1024 * 1024);
    QVERIFY(!second.open(&error));
    QVERIFY2(error.contains(QStringLiteral("is in use by another program")), qPrintable(error));
    first.close();
    // The same object that failed to open is tried again: a refused open() must leave it usable,
    // and close() must free the directory at once.
    QVERIFY2(second.open(&error), qPrintable(error));
}

// Past the bound the oldest go, counted; what stays is the newest, in order,
// also after a restart.
void TestMqttSpool::boundDropsOldest()
{
    QTemporaryDir dir;
    // The payloads of 2000 readings come to 156890 bytes, more than nine times this limit, so most
    // of them have to go.
    const qint64 limit = 16 * 1024;
    const int count = 2000;
    {
        ReadingSpool spool(dir.path(), limit);
        QString error;
        QVERIFY2(spool.open(&error), qPrintable(error));
        appendNumbers(spool, 0, 5);
        QCOMPARE(numbersOf(spool.take(5)), range(0, 5));  // in flight when dropped
        appendNumbers(spool, 5, count);
        QVERIFY(spool.bytes() <= limit);
        QVERIFY(spool.dropped() > 0);
        // Each reading is either still queued or counted as dropped, and this includes the five
        // that were in flight when they went.
        QCOMPARE(spool.queued() + spool.dropped(), qint64(count));
        // Their acknowledgements come too late.
        spool.acknowledge(0);
        // An acknowledgement for a reading already dropped must change neither count; otherwise it
        // would be accounted for twice.
        QCOMPARE(spool.queued() + spool.dropped(), qint64(count));

        const QVector<ReadingSpool::Entry> kept = spool.take(count);
        QCOMPARE(qint64(kept.size()), spool.queued());
        // What is kept must be an unbroken run up to 1999. If 150 were left, it would be 1850 to
        // 1999.
        QCOMPARE(numbersOf(kept), range(int(count - kept.size()), count));
        // Puts the readings just taken back in the queue before the spool goes out of scope; none
        // was acknowledged, so the next spool has to return them.
        spool.rewind();
    }
    ReadingSpool spool(dir.path(), limit);
    QString error;
    QVERIFY2(spool.open(&error), qPrintable(error));
    // The count of dropped readings belongs to one spool object and is not carried over a restart.
    QCOMPARE(spool.dropped(), qint64(0));
    const QVector<ReadingSpool::Entry> kept = spool.take(count);
    // Without this check an empty result would pass the next line, because range(2000, 2000) is
    // empty too.
    QVERIFY(!kept.isEmpty());
    QCOMPARE(numbersOf(kept), range(int(count - kept.size()), count));
}

// A crash in the middle of a write leaves a torn last line: it is skipped,
// and what comes after it is read as usual.
void TestMqttSpool::damagedTail_data()
{
    QTest::addColumn<QByteArray>("tail");
    // A tail without a line end uses no number, while a complete line uses one even if it cannot
    // be read as a reading.
    QTest::addColumn<int>("numbersUsed");  // by the damage

    QTest::newRow("torn line") << QByteArray("line1/5\t{\"n\":99,\"pa") << 0;
    QTest::newRow("torn after the tab") << QByteArray("line1/5\t") << 0;
    QTest::newRow("line not ours") << QByteArray("garbage\n") << 1;
}

void TestMqttSpool::damagedTail()
{
    QFETCH(QByteArray, tail);
    QFETCH(int, numbersUsed);

    QTemporaryDir dir;
    {
        ReadingSpool spool(dir.path(), 1024 * 1024);
        QString error;
        QVERIFY2(spool.open(&error), qPrintable(error));
        appendNumbers(spool, 0, 5);
        QCOMPARE(numbersOf(spool.take(2)), range(0, 2));
        // Reading 0 is done, 1 is in flight and 2 to 4 were never taken, so four are left for the
        // next spool.
        spool.acknowledge(0);
    }
    // Sorted by name, and the last one gets the damage. Append mode keeps the good lines before
    // it.
    const QStringList files = QDir(dir.path()).entryList({QStringLiteral("*.spool")}, QDir::Files, QDir::Name);
    QFile last(dir.filePath(files.constLast()));
    QVERIFY(last.open(QIODevice::Append));
    last.write(tail);
    last.close();

    ReadingSpool spool(dir.path(), 1024 * 1024);
    QString error;
    QVERIFY2(spool.open(&error), qPrintable(error));
    // A complete foreign line is counted as queued until reading reaches it: 4 for a torn line, 5
    // for the garbage one.
    QCOMPARE(spool.queued(), qint64(4 + numbersUsed));
    appendNumbers(spool, 5, 7);
    const QVector<ReadingSpool::Entry> back = spool.take(100);
    QCOMPARE(numbersOf(back), range(1, 7));
    // With the garbage line, readings 0 to 4 have their own seqs, the garbage holds 5, and the new
    // readings 5 and 6 get 6 and 7. With a torn line they get 5 and 6.
    QCOMPARE(back.constLast().seq, qint64(6 + numbersUsed));
    for (const ReadingSpool::Entry &entry : back)
        spool.acknowledge(entry.seq);
    // The garbage line's seq is never handed out, so nobody acknowledges it. The spool has to step
    // over it by itself, or the queue would stay stuck there.
    QCOMPARE(spool.queued(), qint64(0));
}

void TestMqttSpool::parse_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("prefix");
    // In rows with an error the columns before this one are only fillers: parse() returns before
    // it compares them.
    QTest::addColumn<QString>("error");  // a part of it; empty: accepted

    QTest::newRow("plain") << "mqtt://broker.lan/plant" << false << "broker.lan" << 1883 << "plant" << "";
    QTest::newRow("tls default port") << "mqtts://broker.lan/plant" << true << "broker.lan" << 8883 << "plant" << "";
    // One slash at the end is dropped, while a space inside a level is kept.
    QTest::newRow("port, levels, trailing slash") << "mqtt://10.0.0.5:1884/site/hall 2/" << false << "10.0.0.5" << 1884 << "site/hall 2" << "";
    QTest::newRow("scheme in capitals") << "MQTTS://h:9/p" << true << "h" << 9 << "p" << "";
    // The brackets only mark where the address ends and the port begins, so the host comes back
    // without them.
    QTest::newRow("IPv6") << "mqtt://[::1]:1890/p" << false << "::1" << 1890 << "p" << "";
    QTest::newRow("other scheme") << "http://h/p" << false << "" << 0 << "" << "not an MQTT address";
    QTest::newRow("no scheme") << "h/p" << false << "" << 0 << "" << "not an MQTT address";
    QTest::newRow("credentials") << "mqtt://kv37:secret@h/p" << false << "" << 0 << "" << "must not hold a user name or password";
    QTest::newRow("empty host") << "mqtt:///p" << false << "" << 0 << "" << "no broker host";
    QTest::newRow("empty host with port") << "mqtt://:1883/p" << false << "" << 0 << "" << "no broker host";
    QTest::newRow("port zero") << "mqtt://h:0/p" << false << "" << 0 << "" << "port must be a number";
    // One more than a 16-bit port can hold; cut to 16 bits it would turn into 0.
    QTest::newRow("port too big") << "mqtt://h:65536/p" << false << "" << 0 << "" << "port must be a number";
    QTest::newRow("port not a number") << "mqtt://h:abc/p" << false << "" << 0 << "" << "port must be a number";
    // A colon announces a port, so an empty one is an error and does not fall back to the default
    // of 1883.
    QTest::newRow("colon, no port") << "mqtt://h:/p" << false << "" << 0 << "" << "port must be a number";
    QTest::newRow("no prefix") << "mqtt://h" << false << "" << 0 << "" << "no topic prefix";
    QTest::newRow("only a slash") << "mqtt://h/" << false << "" << 0 << "" << "no topic prefix";
    // Plus and hash are wildcards for subscribing; MQTT does not allow them in a topic that is
    // published to.
    QTest::newRow("hash") << "mqtt://h/plant/#" << false << "" << 0 << "" << "wildcards";
    QTest::newRow("plus") << "mqtt://h/plant/+/x" << false << "" << 0 << "" << "wildcards";
    QTest::newRow("empty level") << "mqtt://h/a//b" << false << "" << 0 << "" << "empty level";
    QTest::newRow("system topic") << "mqtt://h/$SYS" << false << "" << 0 << "" << "belong to the broker";
}

void TestMqttSpool::parse()
{
    QFETCH(QString, url);
    QFETCH(bool, tls);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, prefix);
    QFETCH(QString, error);

    QString problem;
    const std::optional<MqttTarget> target = MqttTarget::parse(url, &problem);
    if (!error.isEmpty()) {
        QVERIFY(!target);
        QVERIFY2(problem.contains(error), qPrintable(problem));
        // An error text may end up on a screen or in a log, so it must not repeat the password
        // from the address.
        QVERIFY2(!problem.contains(QLatin1String("secret")), qPrintable(problem));
        return;
    }
    QVERIFY2(target, qPrintable(problem));
    QCOMPARE(target->tls, tls);
    QCOMPARE(target->host, host);
    QCOMPARE(int(target->port), port);
    QCOMPARE(target->prefix, prefix);
    // An address never brings a user; loadCredentials() is what fills it in.
    QVERIFY(target->user.isEmpty());
}

void TestMqttSpool::credentials_data()
{
    QTest::addColumn<QByteArray>("file");   // empty: no file, the environment
    QTest::addColumn<int>("permissions");   // of the file
    QTest::addColumn<QByteArray>("envUser");
    QTest::addColumn<QByteArray>("envPassword");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("error");     // a part of it; empty: accepted

    const int ownerOnly = int(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The environment is set as well, to show that the file wins. The value is all that follows
    // the first equals sign, with its spaces and any further equals sign, and a line starting with
    // a hash is skipped.
    QTest::newRow("file") << QByteArray("# broker\nuser=kv37\npassword= s3cret=x \n") << ownerOnly << QByteArray("env")
                          << QByteArray("envpw") << "kv37" << " s3cret=x " << "";
    QTest::newRow("environment") << QByteArray() << 0 << QByteArray("kv37") << QByteArray("s3cret") << "kv37" << "s3cret" << "";
    QTest::newRow("anonymous") << QByteArray() << 0 << QByteArray() << QByteArray() << "" << "" << "";
    QTest::newRow("password without user") << QByteArray() << 0 << QByteArray() << QByteArray("s3cret") << "" << ""
                                           << "KV37_MQTT_USER is not";
    // The dash stands for a path that is given but where no file is made.
    QTest::newRow("missing file") << QByteArray("-") << 0 << QByteArray() << QByteArray() << "" << "" << "does not exist";
#ifdef Q_OS_UNIX
    // Windows has no mode bits to check.
    const int everyone = ownerOnly | int(QFileDevice::ReadGroup | QFileDevice::ReadOther);
    QTest::newRow("readable by all") << QByteArray("user=kv37\npassword=s3cret\n") << everyone << QByteArray() << QByteArray() << "" << ""
                                     << "readable by all users";
#endif
    // The message gives the number of the bad line, not its text, since that text may be the
    // password.
    QTest::newRow("line without key") << QByteArray("user=kv37\ns3cret\n") << ownerOnly << QByteArray() << QByteArray() << "" << ""
                                      << "line 2: expected user=NAME";
    QTest::newRow("no user") << QByteArray("password=s3cret\n") << ownerOnly << QByteArray() << QByteArray() << "" << "" << "no user=NAME";
}

void TestMqttSpool::credentials()
{
    QFETCH(QByteArray, file);
    QFETCH(int, permissions);
    QFETCH(QByteArray, envUser);
    QFETCH(QByteArray, envPassword);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, error);

    QTemporaryDir dir;
    QString path;
    if (!file.isEmpty()) {
        path = dir.filePath(QStringLiteral("mqtt-auth"));
        if (file != "-") {
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(file);
            out.close();
            QVERIFY(out.setPermissions(QFileDevice::Permissions(permissions)));
        }
    }
    // Set in every row, to an empty value too, so that variables from the tester's own environment
    // cannot decide the result.
    qputenv(MqttTarget::kUserVariable, envUser);
    qputenv(MqttTarget::kPasswordVariable, envPassword);

    MqttTarget target = *MqttTarget::parse(QStringLiteral("mqtt://h/p"), nullptr);
    QString problem;
    const bool ok = target.loadCredentials(path, &problem);
    // Cleared before the checks, because a failing check returns at once and would leave them set
    // for what runs next.
    qunsetenv(MqttTarget::kUserVariable);
    qunsetenv(MqttTarget::kPasswordVariable);
    if (!error.isEmpty()) {
        QVERIFY(!ok);
        QVERIFY2(problem.contains(error), qPrintable(problem));
        // With a file the message must say which one; rows that use the environment have no path
        // to name.
        if (!path.isEmpty())
            QVERIFY2(problem.contains(path), qPrintable(problem));
        QVERIFY2(!problem.contains(QLatin1String("s3cret")), qPrintable(problem));
        // A refused load must not leave a password behind in the target.
        QVERIFY(target.password.isEmpty());
        return;
    }
    QVERIFY2(ok, qPrintable(problem));
    QCOMPARE(target.user, user);
    QCOMPARE(target.password, password);
}

// Makes a main() with a QCoreApplication and no display. The .moc is included below because the
// Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestMqttSpool)
#include "tst_mqtt_spool.moc"
