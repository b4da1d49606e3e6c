/*
 * Checks the simulator over real localhost sockets, in two ways. The fault and pacing tests build
 * a SimTcpServer inside the test process and compare the bytes a client receives. The other tests
 * run the program at KV37SIM_PATH as a child process and judge it by its output, exit code,
 * settings entry and Modbus replies. Both ways listen on a port known only after the start, so
 * each test starts the server, learns the port and then connects. Expected frames are built by the
 * same helpers as the requests.
 */
#include "codec.h"
#include "fake_sio.h"
#include "kv37sim.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSaveFile>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

// Lets QTest columns and QFETCH carry these enums inside a QVariant; the macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(SimTcpServer::Framing)
Q_DECLARE_METATYPE(SimLine::Fault)

namespace {

// An upper bound for waits that end as soon as their condition holds, so a large value costs time
// only when a test fails.
constexpr int kDeadlineMs = 10000;

QByteArray hex(const char *text)
{
    return GetByteArrForHexString(QString::fromLatin1(text));
}

// A client of the gateway that keeps every chunk it reads.
struct Client {
    QTcpSocket socket;
    QList<QByteArray> chunks;

    bool connectTo(quint16 port)
    {
        // Connected before the connection is opened, so no data can arrive unseen. The lambda
        // keeps a pointer to this Client, which therefore has to stay where it is while the socket
        // lives.
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] { chunks << socket.readAll(); });
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(kDeadlineMs);
    }
    QByteArray received() const { return chunks.join(); }
};

// "00 01 00 00 00 06 01" + PDU: what a Modbus TCP master sends.
QByteArray mbapRequest(quint16 tid, const char *unitAndPdu)
{
    // The length field counts the unit byte and the PDU. Replies have the same layout, so tests
    // build expected answers here too: tid 7 with "01 03 02 00 FD" gives 00 07 00 00 00 05 and
    // then those five bytes, 11 in all.
    const QByteArray body = hex(unitAndPdu);
    QByteArray out;
    // The casts give the braced list one element type, without which the loop would not compile.
    // Each word goes out high byte first.
    for (quint16 w : {tid, quint16(0), quint16(body.size())}) {
        out.append(char(w >> 8));
        out.append(char(w & 0xFF));
    }
    return out + body;
}

// The program, started on a free Modbus TCP port; its port, or 0.
quint16 startProgram(QProcess &sim, const QStringList &options)
{
    sim.start(QStringLiteral(KV37SIM_PATH), QStringList{"--modbus-tcp", "0"} + options);
    if (!sim.waitForStarted(kDeadlineMs))
        return 0;
    QElapsedTimer clock;
    clock.start();
    // Waits in short slices because a chunk of output need not hold a whole line. If none comes in
    // time, readLine() returns nothing and the conversion below yields 0.
    while (!sim.canReadLine() && clock.elapsed() < kDeadlineMs)
        sim.waitForReadyRead(100);
    return quint16(QString::fromLatin1(sim.readLine()).trimmed().section(QLatin1Char(':'), -1).toUInt());
}

// Channels 1 and 2 of module 1, in tenths, asked and waited for on a connected socket.
QPair<int, int> readChannels(QTcpSocket &socket)
{
    // Takes a plain socket, not a Client, whose readyRead handler would drain the bytes counted
    // here.
    socket.write(mbapRequest(1, "01 03 00 28 00 02"));
    // 13 bytes are the 6 of the header, then unit, function, byte count and two registers. The
    // count is tested before waiting, since waitForReadyRead() reports only new data.
    while (socket.bytesAvailable() < 13) {
        if (!socket.waitForReadyRead(kDeadlineMs))
            return {-99999, -99999};
    }
    // Takes exactly one reply, so the next request on this socket starts at a frame boundary. The
    // registers begin at offsets 9 and 11 and are signed: FF FB reads as -5. The failure value
    // -99999 lies outside 16 bits, so no reading can equal it.
    const QByteArray reply = socket.read(13);
    const auto tenths = [&](int at) { return int(qint16(quint8(reply.at(at)) << 8 | quint8(reply.at(at + 1)))); };
    return {tenths(9), tenths(11)};
}

// Replaced whole, as the file is to be written.
bool writeControlFile(const QString &path, const QByteArray &content)
{
    // QSaveFile writes to a temporary file and renames it on commit(), so the running program
    // never reads a half-written value. If a step fails, the old content stays.
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit();
}

} // namespace

// QTest runs each slot as a test and feeds it the rows of the slot with the same name plus _data.
class TestKv37SimTcp : public QObject
{
    Q_OBJECT

private slots:
    void faults_data();
    void faults();
    void pacedAtTheModuleSpeed();
    void programPrintsAndMapsItsAddress();
    void programRejectsBadBathOptions_data();
    void programRejectsBadBathOptions();
    void programBathFollowsControlFile();
};

void TestKv37SimTcp::faults_data()
{
    QTest::addColumn<SimTcpServer::Framing>("framing");
    QTest::addColumn<SimLine::Fault>("fault");
    QTest::addColumn<QByteArray>("expected");  // all the client receives
    QTest::addColumn<int>("chunks");           // in this many reads at least
    using F = SimLine::Fault;
    const auto rtu = SimTcpServer::Framing::Rtu;
    const auto mbap = SimTcpServer::Framing::Mbap;
    // 00 FD is 253, a reading of 25.3 in tenths.
    const QByteArray reply = mbapRequest(7, "01 03 02 00 FD");
    QTest::newRow("modbus tcp") << mbap << F::None << reply << 1;
    QTest::newRow("modbus tcp, silent") << mbap << F::Silent << QByteArray() << 0;
    // A gateway passes on no damaged frame: it answers "target device failed to respond".
    QTest::newRow("modbus tcp, bad crc") << mbap << F::BadCrc << mbapRequest(7, "01 83 0B") << 1;
    QTest::newRow("modbus tcp, split") << mbap << F::Split << reply << 2;
    QTest::newRow("modbus tcp, echo") << mbap << F::Echo << mbapRequest(7, "00 03 00 28 00 01") << 1;
    QTest::newRow("modbus tcp, local echo") << mbap << F::LocalEcho << mbapRequest(7, "00 03 00 28 00 01") + reply << 1;
    QTest::newRow("rtu over tcp") << rtu << F::None << frameWithCrc("01 03 02 00 FD") << 1;
    ByteBuffer damaged = frameWithCrc("01 03 02 00 FD");
    // Index 6 is the last of the two CRC bytes that follow the five of the message.
    damaged[6] = char(damaged.at(6) ^ 0xFF);
    QTest::newRow("rtu over tcp, bad crc") << rtu << F::BadCrc << damaged << 1;
    QTest::newRow("rtu over tcp, split") << rtu << F::Split << frameWithCrc("01 03 02 00 FD") << 2;
}

void TestKv37SimTcp::faults()
{
    QFETCH(SimTcpServer::Framing, framing);
    QFETCH(SimLine::Fault, fault);
    QFETCH(QByteArray, expected);
    QFETCH(int, chunks);
    SimTcpServer gateway(framing);
    // With drift on, the reading could leave the fixed value in the expected rows.
    gateway.module().setDrift(false);
    gateway.setFault(fault);
    // A gap this long keeps the two halves from merging into one read, which the split rows count
    // on.
    gateway.line().setSplitGapMs(300);
    QVERIFY(gateway.start());
    Client client;
    QVERIFY(client.connectTo(gateway.port()));
    client.socket.write(framing == SimTcpServer::Framing::Mbap ? mbapRequest(7, "00 03 00 28 00 01")
                                                                : frameWithCrc("00 03 00 28 00 01"));
    // Silence can only be shown by waiting a while and finding nothing.
    if (expected.isEmpty()) {
        QTest::qWait(300);
        QVERIFY(client.chunks.isEmpty());
        return;
    }
    // The size is awaited first because a split reply is incomplete for a time. The chunk count is
    // a minimum, as TCP may divide data further.
    QTRY_COMPARE_WITH_TIMEOUT(client.received().size(), expected.size(), kDeadlineMs);
    QCOMPARE(client.received(), expected);
    QVERIFY(client.chunks.size() >= chunks);
}

void TestKv37SimTcp::pacedAtTheModuleSpeed()
{
    SimTcpServer gateway(SimTcpServer::Framing::Mbap, 300);
    QVERIFY(gateway.start());
    Client client;
    QVERIFY(client.connectTo(gateway.port()));
    // Started before the request is written, so the measured time cannot come out too short. The
    // reply takes 9 bytes of 10 bits each, 90 bits in all.
    QElapsedTimer clock;
    clock.start();
    client.socket.write(mbapRequest(1, "00 03 00 28 00 02"));
    QTRY_VERIFY_WITH_TIMEOUT(client.received().size() == 13, kDeadlineMs);
    // Nine bytes of reply on the module's line at 300 bit/s take 300 ms: never sooner.
    QVERIFY2(clock.elapsed() >= 300, qPrintable(QString::number(clock.elapsed())));
}

void TestKv37SimTcp::programPrintsAndMapsItsAddress()
{
    QProcess sim;
    sim.start(QStringLiteral(KV37SIM_PATH), {"--modbus-tcp", "0", "--com", "9", "--address", "4"});
    QTRY_VERIFY_WITH_TIMEOUT(sim.canReadLine(), kDeadlineMs);
    const QString address = QString::fromLatin1(sim.readLine()).trimmed();
    QVERIFY2(address.startsWith(QStringLiteral("modbus-tcp://127.0.0.1:")), qPrintable(address));
    const quint16 port = quint16(address.section(QLatin1Char(':'), -1).toUInt());
    QVERIFY(port > 0);
    // This test's own settings home (XDG_CONFIG_HOME), as the console keeps them.
    QSettings console(QSettings::NativeFormat, QSettings::UserScope, "kv37console", "kv37console");
    // sync() runs on each try, so the entry written by the other process is read afresh.
    QTRY_COMPARE_WITH_TIMEOUT((console.sync(), console.value("Ports/COM9").toString()), address, kDeadlineMs);

    Client client;
    QVERIFY(client.connectTo(port));
    client.socket.write(mbapRequest(3, "04 03 00 21 00 01"));
    QTRY_COMPARE_WITH_TIMEOUT(client.received().size(), 11, kDeadlineMs);
    QCOMPARE(client.received(), mbapRequest(3, "04 03 02 B6 E3"));  // the id of a lone module

    ::kill(pid_t(sim.processId()), SIGTERM);
    // SIGTERM has to end in an orderly exit, which also removes the port's entry from the
    // settings.
    QVERIFY(sim.waitForFinished(kDeadlineMs));
    QCOMPARE(sim.exitCode(), 0);
    console.sync();
    QVERIFY(!console.contains("Ports/COM9"));
}

void TestKv37SimTcp::programRejectsBadBathOptions_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("named");  // the option the message names
    QTest::newRow("true temperature not a number") << QStringList{"--true-temp", "warm"} << "--true-temp";
    QTest::newRow("three true temperatures") << QStringList{"--true-temp", "20,30,40"} << "--true-temp";
    QTest::newRow("true temperature beyond any sensor") << QStringList{"--true-temp", "20,1900"} << "--true-temp";
    // Qt parses "nan" as a number, and comparisons with it are false, so a simple range check
    // could let it through.
    QTest::newRow("true temperature nan") << QStringList{"--true-temp", "nan"} << "--true-temp";
    QTest::newRow("error of a module not on the line")
        << QStringList{"--address", "1,2", "--error-at", "3:1:+0.5"} << "--error-at";
    QTest::newRow("error of channel 3") << QStringList{"--error-at", "1:3:0.5"} << "--error-at";
    QTest::newRow("error without a value") << QStringList{"--error-at", "1:1"} << "--error-at";
    QTest::newRow("bad second error of a list") << QStringList{"--error-at", "1:1:0.2,1:2:big"} << "--error-at";
    QTest::newRow("noise below zero") << QStringList{"--noise", "-0.1"} << "--noise";
    QTest::newRow("noise of a channel too big") << QStringList{"--noise-at", "1:2:101"} << "--noise-at";
    QTest::newRow("settling below zero") << QStringList{"--settle-ms", "-5"} << "--settle-ms";
    QTest::newRow("settling not a number") << QStringList{"--settle-ms", "soon"} << "--settle-ms";
}

void TestKv37SimTcp::programRejectsBadBathOptions()
{
    QFETCH(QStringList, options);
    QFETCH(QString, named);
    QProcess sim;
    sim.start(QStringLiteral(KV37SIM_PATH), QStringList{"--modbus-tcp", "0"} + options);
    QVERIFY(sim.waitForFinished(kDeadlineMs));
    // Checked first, as an exit code means nothing after a crash.
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 2);
    const QString message = QString::fromUtf8(sim.readAllStandardError());
    QVERIFY2(message.startsWith(QStringLiteral("kv37sim: ")) && message.contains(named), qPrintable(message));
    // No address may be printed, or a caller like startProgram() would take the program as
    // running.
    QVERIFY(sim.readAllStandardOutput().isEmpty());
}

// The bath starts at the control file's value and steps when it changes; the
// sensor's error and the offset register written over the line add up.
void TestKv37SimTcp::programBathFollowsControlFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString control = dir.filePath(QStringLiteral("bath"));
    QVERIFY(writeControlFile(control, "20.0\n"));
    QProcess sim;
    const quint16 port = startProgram(sim, {"--control-file", control, "--error-at", "1:2:-0.5"});
    QVERIFY(port > 0);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(socket.waitForConnected(kDeadlineMs));
    // Both channels start at 20.0; the error of -0.5 brings channel 2 to 195.
    QCOMPARE(readChannels(socket), qMakePair(200, 195));

    socket.write(mbapRequest(2, "01 06 01 F4 00 03"));
    while (socket.bytesAvailable() < 12)
        QVERIFY(socket.waitForReadyRead(kDeadlineMs));
    // A write of one register is answered by a copy of the request. It is read off here so that
    // readChannels() finds only its own reply.
    QCOMPARE(socket.read(12), mbapRequest(2, "01 06 01 F4 00 03"));
    QCOMPARE(readChannels(socket), qMakePair(203, 195));

    QVERIFY(writeControlFile(control, " 30.5 , 40 \n"));
    // Each try sends a new request until the change shows: 305 + 3 = 308 for channel 1 and 400 - 5
    // = 395 for channel 2.
    QTRY_COMPARE_WITH_TIMEOUT(readChannels(socket), qMakePair(308, 395), kDeadlineMs);

    ::kill(pid_t(sim.processId()), SIGTERM);
    QVERIFY(sim.waitForFinished(kDeadlineMs));
    QCOMPARE(sim.exitCode(), 0);
}

// Runs with a QCoreApplication, so no display is needed. The moc include below is required because
// the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestKv37SimTcp)
#include "tst_kv37sim_tcp.moc"
