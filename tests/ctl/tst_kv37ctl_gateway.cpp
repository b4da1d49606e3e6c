/*
 * Runs the kv37ctl program against network gateways played on this machine and checks its exit
 * status, output, error text and the requests that got through. Gateway puts simulated modules
 * behind either TCP framing and records their frames, while GatewayPeer sends scripted answers,
 * faulty ones among them. A typical test starts its peer, sets registers or a fault, lets kv37ctl
 * run to its end and then compares. The statuses expected here are 0 for success, 2 for a port
 * that cannot be opened, 3 for no reply and 5 for a bad reply.
 */
#include "fake_sio.h"
#include "gateway_peer.h"
#include "kv37sim.h"
#include "program_run.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// QtTest keeps column values in QVariant, so the framing needs a metatype before addColumn and
// QFETCH can use it. The macro has to stand at global scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(SimTcpServer::Framing)

namespace {

// Deadlines for real time, not expectations.
constexpr int kRunDeadlineMs = 60000;
// A long reply deadline keeps a busy test machine from being taken for a silent module. Tests that
// wait for a timeout to run out pass a shorter one.
const QStringList kPatient{"--timeout", "3000"};


Run kv37ctl(const QStringList &arguments)
{
    // KV37CTL_PATH has to be a string literal supplied by the build, because QStringLiteral does
    // its work at compile time.
    return runProgram(QStringLiteral(KV37CTL_PATH), arguments, kRunDeadlineMs);
}

// The virtual module behind a gateway of either kind, counting what it receives.
struct Gateway {
    SimTcpServer server;
    // Requests in order of arrival, retries included, so its size shows how often kv37ctl really
    // asked.
    QList<QByteArray> frames;

    explicit Gateway(SimTcpServer::Framing framing, const QVector<quint8> &addresses = {1})
        : server(framing, 9600, addresses)
    {
        // The lambda keeps this, so a Gateway has to stay where it was built. The connection ends
        // with server, which is its sender.
        QObject::connect(&server, &SimTcpServer::frameReceived, [this](const QByteArray &f) { frames << f; });
        // With drift off the registers hold still, which the exact comparisons of printed values
        // depend on.
        for (quint8 address : addresses)
            server.moduleAt(address)->setDrift(false);
    }
    bool start() { return server.start(); }
    Kv37Module &module() { return server.module(); }
    // The test's own arguments come last, after the port and the default timeout, so the
    // subcommand and its operands end the command line.
    Run run(const QStringList &arguments) { return kv37ctl(QStringList{"--port", server.address()} + kPatient + arguments); }
};

void addBothKinds()
{
    // The column name must equal the variable name in QFETCH, which looks the value up by that
    // name. A test fed from here runs twice, once for each framing.
    QTest::addColumn<SimTcpServer::Framing>("framing");
    QTest::newRow("RTU over TCP") << SimTcpServer::Framing::Rtu;
    QTest::newRow("Modbus TCP") << SimTcpServer::Framing::Mbap;
}

} // namespace

// QtTest calls the private slots as tests and pairs a slot with the one of the same name plus
// _data, running it once per row. Slots without such a partner run once.
class TestKv37CtlGateway : public QObject
{
    Q_OBJECT

private slots:
    void readThroughAGateway_data() { addBothKinds(); }
    void readThroughAGateway();
    void backupRestoreScan_data() { addBothKinds(); }
    void backupRestoreScan();
    void mappedAsACom();
    void unreachable_data();
    void unreachable();
    void silentGateway_data() { addBothKinds(); }
    void silentGateway();
    void misbehavingGateway_data();
    void misbehavingGateway();
    void watchJudgesAsReadDoes_data();
    void watchJudgesAsReadDoes();
    void aSecondClientWaits();
    void generalMasterReadsTheRegisters();
};

void TestKv37CtlGateway::readThroughAGateway()
{
    QFETCH(SimTcpServer::Framing, framing);
    Gateway gateway(framing);
    QVERIFY(gateway.start());
    // Channel registers hold tenths of a degree in two's complement: 253 prints as 25.3, and -15,
    // stored as 0xFFF1, prints as -1.5.
    gateway.module().setRegister(0x0028, 253);
    gateway.module().setRegister(0x0029, quint16(-15));
    const Run run = gateway.run({"--verbose", "read"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    // The module temperature is not set by this test: 24.8 is the simulator's own value, steady
    // because drift is off.
    QCOMPARE(run.out, QStringLiteral("ch1 25.3\nch2 -1.5\nmodule-temp 24.8\n"));
    // --verbose shows the RTU frames, whichever way they travelled.
    QVERIFY2(run.err.contains("> 00 03 00 28 00 02 45 D2\n"), qPrintable(run.err));
    // The request above goes to station 0 and asks for two registers from 0x0028, while the reply
    // names station 1. Its four data bytes are 00 FD for 253 and FF F1 for -15.
    QVERIFY2(run.err.contains("< " + GetHEXString(frameWithCrc("01 03 04 00 FD FF F1"))), qPrintable(run.err));
    // Both channels share one request and the module temperature takes the other, so a needless
    // retry would show up as a third frame.
    QCOMPARE(gateway.frames.size(), 2);
}

void TestKv37CtlGateway::backupRestoreScan()
{
    QFETCH(SimTcpServer::Framing, framing);
    Gateway source(framing);
    Gateway target(framing);
    QVERIFY(source.start());
    QVERIFY(target.start());
    // Only the source gets these two values, offset1 and the sensor type. The target keeps its
    // defaults, so restore has differences to write and to report.
    source.module().setRegister(0x01F4, quint16(-15));
    source.module().setRegister(0x0007, 0x10);
    QTemporaryDir dir;
    // The path lies in a directory that is deleted with dir, so dir has to live until restore has
    // read the file.
    const QString file = dir.filePath("module.json");
    Run run = source.run({"backup", file});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    // The same number as the entries of kTwins in tst_named_settings.cpp, which pairs every
    // writable setting with a console button.
    QVERIFY(run.out.contains("17 settings"));

    run = target.run({"restore", file});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QVERIFY(run.out.contains("offset1 written: -1.5, was 0\n"));
    QVERIFY(run.out.contains("sensor-type written: K, was PT100\n"));
    // Reads the target's registers directly, so the test does not rest on what restore says it has
    // written.
    QCOMPARE(target.module().registerValue(0x01F4), quint16(-15));
    QCOMPARE(target.module().registerValue(0x0007), quint16(0x10));

    // A bus behind one gateway: one pass, whatever --bauds says, "-" for the speed.
    Gateway bus(framing, {2, 9});
    QVERIFY(bus.start());
    // Eight of the ten stations do not exist and each costs its full wait, hence the short
    // timeout. The address goes to --ports here, so Gateway::run, which adds --port, does not fit.
    run = kv37ctl({"scan", "--ports", bus.server.address(), "--bauds", "9600,19200", "--addresses", "1-10",
                   "--timeout", "300"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QStringList expected;
    // One line is expected per module, in ascending address order: the gateway address, a dash,
    // the station, and register 0x0021 in decimal.
    for (quint8 address : {2, 9}) {
        expected << QStringLiteral("%1 - %2 %3").arg(bus.server.address()).arg(address)
                        .arg(bus.server.moduleAt(address)->registerValue(0x0021));
    }
    QCOMPARE(run.out.split('\n', Qt::SkipEmptyParts), expected);
    QVERIFY2(run.err.contains("(network port): 10 addresses"), qPrintable(run.err));
    // The progress text must appear once. A pass for each of the two speeds given would print it
    // twice.
    QCOMPARE(run.err.count("addresses, up to"), 1);
}

void TestKv37CtlGateway::mappedAsACom()
{
    Gateway gateway(SimTcpServer::Framing::Mbap);
    QVERIFY(gateway.start());
    // This test's own settings home (XDG_CONFIG_HOME), as the console keeps them.
    QSettings console(QSettings::NativeFormat, QSettings::UserScope, "kv37console", "kv37console");
    // The mapping has to be on disk before kv37ctl starts, as another process cannot see values
    // that QSettings still holds in memory. That is why sync follows each change.
    console.setValue("Ports/COM20", gateway.server.address());
    console.sync();
    Run run = kv37ctl(kPatient + QStringList{"--port", "COM20", "get", "id"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    // 46819 is 0xB6E3, the id that the simulated module reports.
    QCOMPARE(run.out, QStringLiteral("id 46819\n"));

    // The word "port" stands where a number belongs, so the mapping is found but its address is
    // refused. The error has to name both the COM port and the address behind it.
    console.setValue("Ports/COM21", "modbus-tcp://gateway:port");
    console.sync();
    run = kv37ctl({"--port", "COM21", "read"});
    // Removal comes before the checks, because a failing QCOMPARE or QVERIFY2 leaves the function
    // at once and would leave the mappings behind for later tests.
    console.remove("Ports");
    console.sync();
    QCOMPARE(run.status, 2);
    QVERIFY2(run.err.contains("cannot open COM21 (modbus-tcp://gateway:port): not a gateway address of the form "
                              "tcp://HOST:PORT or modbus-tcp://HOST[:PORT]"),
             qPrintable(run.err));
}

void TestKv37CtlGateway::unreachable_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("message");
    QTest::newRow("nothing listens") << QStringLiteral("tcp://127.0.0.1:%1").arg(closedPort())
                                     << "the gateway refused the connection";
    // The top-level name "invalid" is reserved and never assigned, so this lookup fails on any
    // properly run network.
    QTest::newRow("a name that does not resolve") << "modbus-tcp://kv37-gateway.invalid"
                                                  << "the gateway's host name does not resolve";
    // CLOSES and UNANSWERED are placeholders, not addresses. The peers behind them exist only
    // while a row runs, so unreachable() puts in the real address.
    QTest::newRow("closes at once") << "CLOSES" << "the gateway closed the connection";
    QTest::newRow("no answer to the connection") << "UNANSWERED" << "the gateway did not answer the connection within";
}

void TestKv37CtlGateway::unreachable()
{
    QFETCH(QString, address);
    QFETCH(QString, message);
    GatewayPeer peer;
    peer.closeAtOnce = true;
    // Only the CLOSES row connects to this peer; in the other rows it stands by unused.
    if (address == QLatin1String("CLOSES"))
        address = peer.address("modbus-tcp");
    // listenerFor receives the address by pointer and can change it. An empty address afterwards
    // means that this machine cannot provide such a listener, and the row is skipped. The returned
    // pointer has to be held until kv37ctl has finished.
    const std::unique_ptr<UnansweredListener> unanswered = listenerFor(&address);
    if (address.isEmpty())
        QSKIP("no listener that leaves connections unanswered here");
    const Run run = kv37ctl({"--port", address, "--retries", "0", "read"});
    QCOMPARE(run.status, 2);
    // The error must name the address as well as the cause, so that a user with several gateways
    // knows which one failed.
    QVERIFY2(run.err.contains(address) && run.err.contains(message), qPrintable(run.err));
    QVERIFY(run.out.isEmpty());
}

void TestKv37CtlGateway::silentGateway()
{
    QFETCH(SimTcpServer::Framing, framing);
    Gateway gateway(framing);
    QVERIFY(gateway.start());
    // A silent module still receives requests, so frames keeps counting although nothing is sent
    // back.
    gateway.server.setFault(SimLine::Fault::Silent);
    // Called without Gateway::run, whose longer timeout would apply to the request and again to
    // its retry.
    const Run run = kv37ctl({"--port", gateway.server.address(), "--timeout", "200", "read"});
    QCOMPARE(run.status, 3);
    QVERIFY2(run.err.contains("no reply from the module to reading the channel temperatures"), qPrintable(run.err));
    // A gateway has no speed of ours to check: its own serial side has one.
    QVERIFY2(run.err.contains("the gateway's own serial settings") && !run.err.contains("the speed"), qPrintable(run.err));
    // The request and its retry reached the module.
    QTRY_COMPARE_WITH_TIMEOUT(gateway.frames.size(), 2, kRunDeadlineMs);
}

void TestKv37CtlGateway::misbehavingGateway_data()
{
    // The number selects a case in misbehavingGateway(); 3 has no case of its own and is handled
    // by default.
    QTest::addColumn<int>("answer");  // what the peer sends back
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("out");
    QTest::newRow("wrong transaction id") << 0 << 5 << "the gateway's reply was dropped: transaction id" << "";
    // Most gateways send the request's unit id back, also 0.
    QTest::newRow("unit id 0 back for a request to 0") << 4 << 0 << "" << "id 46819\n";
    QTest::newRow("wrong unit id") << 1 << 5 << "the gateway's reply was dropped: unit id 9 where the request had 1" << "";
    QTest::newRow("reply in three pieces") << 2 << 0 << "" << "id 46819\n";
    QTest::newRow("noise glued to the reply") << 3 << 5 << "protocol id" << "";
    // The header's judgement stands: the trickle after it is not read as headers of its own.
    QTest::newRow("length 65535, then a trickle") << 5 << 5 << "a length field of 65535" << "";
    // A gateway 1.5 s late: the earlier request's reply is dropped, and this one's never comes.
    QTest::newRow("an earlier transaction id") << 6 << 3 << "no reply from station 1" << "";
}

// Scripted Modbus TCP peers: nothing they send may pass for a value.
void TestKv37CtlGateway::misbehavingGateway()
{
    QFETCH(int, answer);
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(QString, out);
    GatewayPeer peer;
    // Function 03, a count of two bytes, then B6 E3, which is 46819. mbapReply takes the
    // transaction id and unit id separately, so each script can spoil just one of them.
    const QByteArray idReply = GetByteArrForHexString(QStringLiteral("03 02 B6 E3"));
    // Captured by value, as the peer calls this for each request, long after this statement. The
    // retry therefore meets the same fault as the first attempt, with its own transaction id.
    peer.answer = [answer, idReply](const QByteArray &request) {
        const quint16 tid = mbapTransaction(request);
        const QByteArray good = mbapReply(tid, 1, idReply);
        switch (answer) {
        case 0:
            return QList<GatewayPeer::Piece>{{5, mbapReply(tid + 1, 1, idReply)}};
        case 1:
            return QList<GatewayPeer::Piece>{{5, mbapReply(tid, 9, idReply)}};
        case 2:
            // The whole reply is 11 bytes, a header of 7 and 4 of data. Cutting after 3 and after
            // 9 splits the protocol id and then parts the register value from its byte count.
            return QList<GatewayPeer::Piece>{{5, good.left(3)}, {40, good.mid(3, 6)}, {40, good.mid(9)}};
        case 4:
            // Byte 6 of a Modbus TCP request is the unit id, so a request to station 0 gets 0
            // back.
            return QList<GatewayPeer::Piece>{{5, mbapReply(tid, quint8(request.at(6)), idReply)}};
        case 5: {
            // The first four bytes, transaction and protocol id, are right, and only the length is
            // replaced by FF FF. The 20 bytes that trickle in afterwards come nowhere near the
            // announced 65535.
            QList<GatewayPeer::Piece> pieces{{5, mbapReply(tid, 1, idReply).left(4) + QByteArray("\xFF\xFF", 2)}};
            for (int i = 0; i < 10; ++i)
                pieces << GatewayPeer::Piece{20, QByteArray("\x03\x03", 2)};
            return pieces;
        }
        case 6:
            // An id one below the request's looks like a late reply to the request before, so the
            // outcome is status 3, no reply. The id one above in case 0 belongs to no request yet
            // sent and gives status 5.
            return QList<GatewayPeer::Piece>{{5, mbapReply(quint16(tid - 1), 1, idReply)}};
        // The three extra bytes shift the header: 55 AA is read as the transaction id, and 01 with
        // the next byte as the protocol id, which is then not the 0 that Modbus TCP requires.
        default:
            return QList<GatewayPeer::Piece>{{5, QByteArray("\x55\xAA\x01", 3) + good}};
        }
    };
    const QString station = answer == 4 ? QStringLiteral("0") : QStringLiteral("1");
    const Run run = kv37ctl({"--port", peer.address("modbus-tcp"), "--address", station, "--timeout", "500", "--verbose",
                             "get", "id"});
    QCOMPARE(run.status, status);
    QCOMPARE(run.out, out);
    if (!message.isEmpty())
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
    // Had the trickle been read as a header, its 03 03 pairs would have given a wrong protocol id
    // and this message.
    if (answer == 5)
        QVERIFY2(!run.err.contains("protocol id"), qPrintable(run.err));
    // --verbose names each dropped reply, with its bytes, where it came.
    QCOMPARE(run.err.count("(dropped: "), status == 0 ? 0 : 2);  // the request and its retry
}

void TestKv37CtlGateway::watchJudgesAsReadDoes_data()
{
    // The scheme goes with the script: the bad length needs a Modbus TCP header, while the
    // broken-off answer is a plain RTU frame.
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("message");
    QTest::newRow("length 65535, then a trickle") << "modbus-tcp" << 0 << "a length field of 65535";
    QTest::newRow("reset in the middle of an answer") << "tcp" << 1 << "the gateway closed the connection";
}

// Bytes that came but formed no answer are a bad reply, in watch's record as in read's status.
void TestKv37CtlGateway::watchJudgesAsReadDoes()
{
    QFETCH(QString, scheme);
    QFETCH(int, answer);
    QFETCH(QString, message);
    GatewayPeer peer;
    peer.answer = [answer](const QByteArray &request) {
        if (answer == 0) {
            QList<GatewayPeer::Piece> pieces{{5, mbapReply(mbapTransaction(request), 1, {}).left(4) + QByteArray("\xFF\xFF", 2)}};
            for (int i = 0; i < 10; ++i)
                pieces << GatewayPeer::Piece{20, QByteArray("\x03\x03", 2)};
            return pieces;
        }
        // An RTU reply with two registers is nine bytes long. This one stops after four, inside
        // the first value, and then the connection is reset.
        return QList<GatewayPeer::Piece>{{5, channelsFrame(253, 317).left(4)}, {20, GatewayPeer::kReset}};
    };
    const QString address = peer.address(qPrintable(scheme));
    const Run read = kv37ctl({"--port", address, "--timeout", "500", "--retries", "0", "read"});
    // With --count 1 watch ends after a single round, and without retries both commands judge
    // exactly one exchange.
    const Run watch = kv37ctl({"--port", address, "--timeout", "500", "--retries", "0", "watch", "--count", "1"});
    QVERIFY2(read.err.contains(message), qPrintable(read.err));
    QVERIFY2(watch.out.endsWith(" bad reply\n"), qPrintable(watch.out + watch.err));
    // A reset is no sign of a gateway that takes one client at a time.
    QVERIFY2(!read.err.contains("one client") && !watch.err.contains("one client"), qPrintable(read.err + watch.err));
    // Only the bad length has its exit status fixed here; for the reset row the message and
    // watch's record are what counts.
    if (answer == 0)
        QCOMPARE(read.status, 5);
}

void TestKv37CtlGateway::aSecondClientWaits()
{
    Gateway gateway(SimTcpServer::Framing::Rtu);
    QVERIFY(gateway.start());
    // The first client holds the gateway.
    QTcpSocket first;
    first.connectToHost(QHostAddress::LocalHost, gateway.server.port());
    // Waits until the server has taken the first client. Otherwise kv37ctl might get in ahead of
    // it and be served.
    QTRY_VERIFY_WITH_TIMEOUT(gateway.server.hasClient(), kRunDeadlineMs);
    // The second is connected but not answered: no reply, not a refusal.
    Run run = gateway.run({"--timeout", "300", "--retries", "0", "get", "id"});
    QCOMPARE(run.status, 3);
    // No frame reached the module and the count of clients stayed at one, so the waiting
    // connection was held back and not served.
    QVERIFY(gateway.frames.isEmpty());
    QCOMPARE(gateway.server.clientsServed(), 1);
    // Once the first has gone, the next one is served.
    first.disconnectFromHost();
    QTRY_VERIFY_WITH_TIMEOUT(!gateway.server.hasClient(), kRunDeadlineMs);
    // Safe to start only after the wait above, since the server has to notice that the first
    // client left before it can take another.
    run = gateway.run({"get", "id"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QCOMPARE(run.out, QStringLiteral("id 46819\n"));
}

// A Modbus TCP master we did not write checks our simulator's MBAP.
void TestKv37CtlGateway::generalMasterReadsTheRegisters()
{
    // The search goes through PATH and gives an empty string when the program is absent; the test
    // is then skipped, not failed.
    const QString mbpoll = QStandardPaths::findExecutable(QStringLiteral("mbpoll"));
    if (mbpoll.isEmpty())
        QSKIP("mbpoll is not installed (.ci/setup installs it)");
    Gateway gateway(SimTcpServer::Framing::Mbap);
    QVERIFY(gateway.start());
    gateway.module().setRegister(0x0028, 253);
    gateway.module().setRegister(0x0029, 317);
    const QString port = QString::number(gateway.server.port());
    // -0: registers numbered as on the wire, 0x0028 = 40; -1: one poll.
    Run run = runProgram(mbpoll, {"-m", "tcp", "-p", port, "-a", "1", "-t", "4", "-r", "40", "-c", "2", "-0", "-1",
                                  "127.0.0.1"});
    QVERIFY2(run.status == 0, qPrintable(run.out + run.err));
    QVERIFY2(run.out.contains("[40]: \t253") && run.out.contains("[41]: \t317"), qPrintable(run.out));
    // One that the module lacks: mbpoll must read our exception reply as one.
    run = runProgram(mbpoll, {"-m", "tcp", "-p", port, "-a", "1", "-t", "4", "-r", "48", "-0", "-1", "127.0.0.1"});
    // Register 48 is 0x0030. The exit status alone could have other causes, so the text of the
    // Modbus exception is checked too.
    QVERIFY2(run.status != 0 && (run.out + run.err).contains("Illegal data address"), qPrintable(run.out + run.err));
    // A write through it, which kv37ctl reads back through the same gateway.
    run = runProgram(mbpoll, {"-m", "tcp", "-p", port, "-a", "1", "-t", "4", "-r", "500", "-0", "-1", "127.0.0.1", "35"});
    // Register 500 is 0x01F4, the first offset, and it counts in tenths: the 35 written here comes
    // back from kv37ctl as 3.5.
    QVERIFY2(run.status == 0, qPrintable(run.out + run.err));
    QCOMPARE(gateway.module().registerValue(0x01F4), quint16(35));
    QCOMPARE(gateway.run({"get", "offset1"}).out, QStringLiteral("offset1 3.5\n"));
}

// Gives the tests a QCoreApplication, whose event loop the sockets need, without asking for a
// display. The moc file is included below because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestKv37CtlGateway)
#include "tst_kv37ctl_gateway.moc"
