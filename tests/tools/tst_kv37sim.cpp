/*
 * Checks the simulated module at three depths: a Kv37Module handed frames directly, modules
 * sharing a SimLine or a SimBath, and a SimServer reached through a pseudo-terminal. The direct
 * tests pass the time in as a number or through a clock function, so they wait for nothing; the
 * pseudo-terminal tests run in real time and need the event loop for replies to arrive. Requests
 * are written as hex without check bytes, which frameWithCrc adds, and replies are mostly compared
 * with theirs cut off. A module or server is built afresh in each test function, so no row sees
 * what another one stored.
 */
#include "codec.h"
#include "fake_sio.h"
#include "kv37sim.h"
#include "line_framing.h"
#include "qt_sio.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSerialPort>
#include <QtTest>

// Lets both framing types be columns of a test table, stored by addColumn and taken out again by
// QFETCH.
Q_DECLARE_METATYPE(SimFraming)
Q_DECLARE_METATYPE(LineFraming)

namespace {

// A serial port on the slave side that keeps every chunk it reads.
struct Console {
    // Its readyRead handler captures this Console, so the object has to stay where it is; a
    // QSerialPort cannot be copied, which keeps it there.
    QSerialPort port;
    // Kept apart instead of joined on arrival, so that a test can also see how a reply was cut up
    // in time.
    QList<QByteArray> chunks;

    // Chunks are collected only while the event loop runs, so a test has to wait with qWait or a
    // QTRY macro before it looks at received().
    bool open(const QString &path, qint32 baud)
    {
        port.setPortName(path);
        if (!port.open(QIODevice::ReadWrite))
            return false;
        QObject::connect(&port, &QSerialPort::readyRead, &port, [this] { chunks << port.readAll(); });
        return port.setBaudRate(baud) && port.setDataBits(QSerialPort::Data8)
            && port.setParity(QSerialPort::NoParity) && port.setStopBits(QSerialPort::OneStop);
    }
    QByteArray received() const { return chunks.join(); }
};

using Parity = SimFraming::Parity;
// What a module built without a framing runs at, and also what it listens at just after a power
// cycle and returns to after a reset.
const SimFraming k9600N1{9600, Parity::None, 1};
// Differs from the other one in speed, parity and stop bits alike, so a mix-up of the two shows in
// whichever part is compared.
const SimFraming k4800E2{4800, Parity::Even, 2};

// The request a rescue sends: enter-debug, to whichever module listens.
QByteArray enterDebug(quint8 station = 0)
{
    // Function 06 writes one register: 010A is the register and 5AA5 the key that enters debug
    // mode. The station goes in as a byte ahead of the CRC, which covers it too.
    QByteArray frame;
    frame.append(char(station));
    frame.append(QByteArray::fromHex("06010A5AA5"));
    AppendCRC(frame);
    return frame;
}

// A module whose stored settings are 4800 8E2 at address 17, still running
// 9600 8N1 at address 1 until its power is cycled.
Kv37Module movedModule()
{
    Kv37Module module;
    module.setDrift(false);
    // Register 1 takes the address (hex 11 is 17), register 3 the speed code (4 for 4800),
    // register 8 the stop bits and register 9 the parity (2 for even). The later writes still go
    // to address 1 at 9600 8N1, because a stored setting changes nothing until the power is
    // cycled.
    for (const char *write : {"01 06 00 01 00 11", "01 06 00 03 00 04", "01 06 00 08 00 02", "01 06 00 09 00 02"})
        module.hear(frameWithCrc(write), k9600N1, 0);
    return module;
}

// Channels 1 and 2 of a module, in tenths, as a read frame brings them.
QPair<int, int> readChannels(Kv37Module &module)
{
    // Asks at the address the module answers to now, for two registers from 0028. The reply is 9
    // bytes: address, function, byte count, two words and two check bytes.
    QByteArray request;
    request.append(char(module.address()));
    request.append(QByteArray::fromHex("0300280002"));
    AppendCRC(request);
    const QByteArray reply = module.handleFrame(request);
    // A reply of the wrong length or with bad check bytes gives a pair no 16-bit register can
    // hold, so it cannot pass for a reading.
    if (reply.size() != 9 || !CheckCRC(reply, 9))
        return {-99999, -99999};
    // High byte first, then taken as signed: 00 FD is 253, or 25.3 degrees, and FF CD is -51, or
    // -5.1 degrees.
    const auto tenths = [&](int at) { return int(qint16(quint8(reply.at(at)) << 8 | quint8(reply.at(at + 1)))); };
    return {tenths(3), tenths(5)};
}

// Our serial layer on the console's side of the pseudo-terminal.
struct SioConsole {
    // Declared before the backend, whose lambda reads it through this object. That lets open()
    // fill in the path after the backend has been built.
    PortTable table;
    QtSioBackend sio{[this] { return table; }};
    QByteArray received;

    bool open(const QString &path, const LineFraming &framing)
    {
        // The pseudo-terminal becomes port 1, the number the tests then read and write by. The
        // framing is set after the opening, and if either step fails the console counts as not
        // open.
        table = {{1, path}};
        return sio.sio_open(1) == SioOk && sio.sio_ioctl(1, BaudCode(framing.baud), framing.sioMode()) == SioOk;
    }
    // Takes what has come so far, with the event loop running.
    int take()
    {
        // Reads until the port has nothing more or reports an error, and returns the total since
        // the console was made, not just the new bytes. A QTRY macro can therefore call it again
        // and again until the total reaches the length it waits for.
        char buffer[256];
        for (int n; (n = sio.sio_read(1, buffer, int(sizeof buffer))) > 0;)
            received.append(buffer, n);
        return int(received.size());
    }
};

} // namespace

// The slots named pty go through a pseudo-terminal; the others call the simulation directly and
// let no real time pass. A slot ending in _data supplies the rows for the slot of the same name,
// which runs once per row.
class tst_Kv37Sim : public QObject
{
    Q_OBJECT

private slots:
    void module_data();
    void module();
    void temperaturesDrift();
    void missingRegister();
    void moduleNotKeepingWrites_data();
    void moduleNotKeepingWrites();
    void bathReading_data();
    void bathReading();
    void bathSettles();
    void bathNoiseBounded();

    void ptyAnswersAtItsSpeedOnly();
    void ptySplitReply();
    void ptyFloodAtLineSpeed();
    void ptyClose();
    void ptyBus_data();
    void ptyBus();
    void ptyIgnoresWrites();
    void ptyBusModulesOfTheirOwn_data();
    void ptyBusModulesOfTheirOwn();

    void moduleHearsItsFramingOnly_data();
    void moduleHearsItsFramingOnly();
    void powerCycleAppliesStoredSettings();
    void resetWindow_data();
    void resetWindow();
    void ptyFraming_data();
    void ptyFraming();
    void ptyChatter();
    void ptySwapped_data();
    void ptySwapped();
    void ptyRescueAfterPowerCycle();
    void ptyLateReply();
    void ptyEveryReplyTwice();
};

void tst_Kv37Sim::module_data()
{
    // The requests of a row go to one module in turn, so a later one can read back what an earlier
    // one stored.
    QTest::addColumn<QStringList>("requests");  // without CRC; only the last reply is checked
    QTest::addColumn<bool>("corruptCrc");       // of the last request
    QTest::addColumn<QString>("expected");      // reply without CRC, empty for none

    QTest::newRow("read ch1") << QStringList{"01 03 00 28 00 01"} << false << "01 03 02 00 FD";
    QTest::newRow("read ch1 and ch2") << QStringList{"01 03 00 28 00 02"} << false << "01 03 04 00 FD 01 3D";
    // Station 0 is answered by whichever module hears it, under its own address. The 10 data bytes
    // are registers 0 to 4; among them register 1 holds the address, 1, and register 3 the speed
    // code, 5.
    QTest::newRow("probe at address 0")
        << QStringList{"00 03 00 00 00 05"} << false << "01 03 0A 00 25 00 01 00 00 00 05 00 00";
    QTest::newRow("read sensor type") << QStringList{"01 03 00 07 00 01"} << false << "01 03 02 00 00";
    QTest::newRow("read limits ch2")
        << QStringList{"01 03 02 1D 00 01"} << false << "01 03 02 03 E8";
    QTest::newRow("write reply echoes the request")
        << QStringList{"01 06 02 44 00 00"} << false << "01 06 02 44 00 00";
    // FF F1 is -15 as a signed word, so this row also shows that a negative value survives the
    // round trip. The reading goes to station 0 and is answered from 1.
    QTest::newRow("write then read back")
        << QStringList{"01 06 01 F4 FF F1", "00 03 01 F4 00 01"} << false << "01 03 02 FF F1";
    // Function 10 writes several registers: the start, the count 2, the byte count 4, then the
    // words. The reply repeats the start and the count but not the values.
    QTest::newRow("write several reply") << QStringList{"01 10 01 F4 00 02 04 00 0C FF FB"} << false
                                         << "01 10 01 F4 00 02";
    QTest::newRow("write several then read back")
        << QStringList{"01 10 01 F4 00 02 04 00 0C FF FB", "01 03 01 F4 00 02"} << false << "01 03 04 00 0C FF FB";
    // The write itself is acknowledged, but that reply is not the one compared. The read at
    // address 7 meets silence, as the module still answers at 1.
    QTest::newRow("new address stored, old one in effect")
        << QStringList{"01 06 00 01 00 07", "07 03 00 01 00 01"} << false << "";
    QTest::newRow("stored address reads back")
        << QStringList{"01 06 00 01 00 07", "01 03 00 01 00 01"} << false << "01 03 02 00 07";
    // A refusal sets the top bit of the function, 03 becoming 83, and a code follows: 02 for a
    // register that is not there or cannot be written, 03 for a value not allowed, 01 for an
    // unknown function.
    QTest::newRow("unknown register") << QStringList{"01 03 00 30 00 01"} << false << "01 83 02";
    // Registers 0028 and 0029 exist and 002A does not. The read is refused as a whole; no
    // shortened reply with the first two values comes back.
    QTest::newRow("range runs into unknown") << QStringList{"01 03 00 28 00 03"} << false << "01 83 02";
    QTest::newRow("write read-only register") << QStringList{"01 06 00 28 00 00"} << false << "01 86 02";
    QTest::newRow("stop bits 2.0") << QStringList{"01 06 00 08 00 02", "01 03 00 08 00 01"} << false
                                   << "01 03 02 00 02";
    QTest::newRow("stop bits beyond the list") << QStringList{"01 06 00 08 00 03"} << false << "01 86 03";
    QTest::newRow("invalid sensor code") << QStringList{"01 06 00 07 00 05"} << false << "01 86 03";
    // The first value, 0, would be accepted alone, but the 7 for the register after it is not.
    // Register 0244 still reads 1, so a write of several registers takes effect completely or not
    // at all.
    QTest::newRow("failed write changes nothing")
        << QStringList{"01 10 02 44 00 02 04 00 00 00 07", "01 03 02 44 00 01"} << false << "01 03 02 00 01";
    QTest::newRow("unknown function") << QStringList{"01 04 00 28 00 01"} << false << "01 84 01";
    // The register takes a key when written but gives a state when read: 1 in debug mode, 0 out of
    // it.
    QTest::newRow("debug enter") << QStringList{"01 06 01 0A 5A A5", "01 03 01 0A 00 01"} << false
                                 << "01 03 02 00 01";
    QTest::newRow("debug leave")
        << QStringList{"01 06 01 0A 5A A5", "01 06 01 0A A5 5A", "01 03 01 0A 00 01"} << false << "01 03 02 00 00";
    QTest::newRow("debug wrong key") << QStringList{"01 06 01 0A 12 34"} << false << "01 86 03";
    // This row and the next expect silence and not a refusal: on a shared line a module must not
    // answer a frame meant for another station, or one it cannot trust.
    QTest::newRow("other address") << QStringList{"02 03 00 28 00 01"} << false << "";
    QTest::newRow("bad crc") << QStringList{"01 03 00 28 00 01"} << true << "";
}

void tst_Kv37Sim::module()
{
    QFETCH(QStringList, requests);
    QFETCH(bool, corruptCrc);
    QFETCH(QString, expected);

    Kv37Module module;
    // Without drift the channels stay at 253 and 317, which the expected replies spell out as 00
    // FD and 01 3D.
    module.setDrift(false);
    QByteArray reply;
    for (int i = 0; i < requests.size(); ++i) {
        QByteArray request = frameWithCrc(requests.at(i));
        // Flips one bit of the last check byte and leaves the rest as it was, so the silence can
        // only come from the CRC test.
        if (corruptCrc && i == requests.size() - 1)
            request[request.size() - 1] = char(request.at(request.size() - 1) ^ 0x01);
        reply = module.handleFrame(request);
    }
    if (expected.isEmpty()) {
        QVERIFY(reply.isEmpty());
        return;
    }
    // The check bytes are tested on their own first, because the comparison below cuts them off.
    QVERIFY(CheckCRC(reply, int16_t(reply.size())));
    QCOMPARE(GetHEXString(reply.left(reply.size() - 2)), expected);
}

// What the ignorewrite fault plays: writes checked and acknowledged, none stored.
void tst_Kv37Sim::moduleNotKeepingWrites_data()
{
    QTest::addColumn<QString>("write");     // without CRC
    QTest::addColumn<QString>("reply");     // to the write, without CRC
    QTest::addColumn<QString>("readBack");  // request without CRC
    QTest::addColumn<QString>("value");     // its reply, without CRC

    QTest::newRow("acknowledged, not stored")
        << "01 06 01 F4 00 0C" << "01 06 01 F4 00 0C" << "01 03 01 F4 00 01" << "01 03 02 00 00";
    // The registers keep the values they started with, 07 D0 (2000) and 03 E8 (1000), though the
    // reply reports two registers written.
    QTest::newRow("several acknowledged, none stored") << "01 10 02 1C 00 02 04 00 01 00 02"
                                                       << "01 10 02 1C 00 02" << "01 03 02 1C 00 02"
                                                       << "01 03 04 07 D0 03 E8";
    // A module that stores nothing still checks what it is sent, so a refusal looks the same as on
    // a healthy one.
    QTest::newRow("a bad value is still refused")
        << "01 06 00 07 00 05" << "01 86 03" << "01 03 00 07 00 01" << "01 03 02 00 00";
    QTest::newRow("a read-only register is still refused")
        << "01 06 00 28 00 00" << "01 86 02" << "01 03 00 28 00 01" << "01 03 02 00 FD";
    // The key is a write like the others here: it is echoed, but the module stays out of debug
    // mode and the register goes on reading 0.
    QTest::newRow("debug mode not entered")
        << "01 06 01 0A 5A A5" << "01 06 01 0A 5A A5" << "01 03 01 0A 00 01" << "01 03 02 00 00";
}

void tst_Kv37Sim::moduleNotKeepingWrites()
{
    QFETCH(QString, write);
    QFETCH(QString, reply);
    QFETCH(QString, readBack);
    QFETCH(QString, value);

    Kv37Module module;
    module.setDrift(false);
    module.setKeepWrites(false);
    // Cuts the two check bytes off unchecked; these rows are about what the reply says.
    const auto answer = [&module](const QString &request) {
        const QByteArray frame = module.handleFrame(frameWithCrc(request));
        return GetHEXString(frame.left(frame.size() - 2));
    };
    QCOMPARE(answer(write), reply);
    QCOMPARE(answer(readBack), value);
    // Holds for each row, and matters for the one that wrote the debug key and had it
    // acknowledged.
    QVERIFY(!module.debugMode());
}

void tst_Kv37Sim::bathReading_data()
{
    QTest::addColumn<double>("true1");
    QTest::addColumn<double>("true2");
    QTest::addColumn<double>("error1");   // of channel 1's sensor
    QTest::addColumn<QString>("write");   // without CRC; empty for none
    QTest::addColumn<bool>("keepWrites");
    QTest::addColumn<bool>("broken");     // channel 1's sensor
    QTest::addColumn<int>("ch1");         // tenths
    QTest::addColumn<int>("ch2");

    QTest::newRow("true temperature") << 20.0 << 30.0 << 0.0 << "" << true << false << 200 << 300;
    // 20.0 true, 0.7 of sensor error and an offset register of 3 tenths make 21.0, read as 210.
    QTest::newRow("error and offset add up")
        << 20.0 << 30.0 << 0.7 << "01 06 01 F4 00 03" << true << false << 210 << 300;
    // FF F1 is -15 tenths, so 30.0 reads as 28.5. The second offset register, 01F5, leaves channel
    // 1 alone.
    QTest::newRow("offset of channel 2 below zero")
        << 20.0 << 30.0 << 0.0 << "01 06 01 F5 FF F1" << true << false << 200 << 285;
    // FF FB is -5 and 00 0A is 10: 20.0 becomes 19.5 and 30.0 becomes 31.0, both from one frame.
    QTest::newRow("both offsets in one write")
        << 20.0 << 30.0 << 0.0 << "01 10 01 F4 00 02 04 FF FB 00 0A" << true << false << 195 << 310;
    // 20.06 degrees are 200.6 tenths, which round to 201.
    QTest::newRow("rounded up to the tenth") << 20.0 << 30.0 << 0.06 << "" << true << false << 201 << 300;
    // -5.06 degrees are -50.6 tenths and round to -51, where cutting off the fraction would give
    // -50. The next row, at -50.4 tenths, has to stay at -50.
    QTest::newRow("below zero, rounded away from zero") << -5.0 << 30.0 << -0.06 << "" << true << false << -51 << 300;
    QTest::newRow("below zero, rounded towards zero") << -5.0 << 30.0 << -0.04 << "" << true << false << -50 << 300;
    // The offset of 3 is acknowledged but lost, so the reading stays at 20.7 and does not reach
    // 21.0. That is how a calibration that did not take looks from outside.
    QTest::newRow("a write not kept shows")
        << 20.0 << 30.0 << 0.7 << "01 06 01 F4 00 03" << false << false << 207 << 300;
    // Both offsets are set to 3. Channel 2 moves to 30.3, while the fault value of channel 1 is
    // not a temperature and must not have the offset added to it.
    QTest::newRow("broken sensor stays broken")
        << 20.0 << 30.0 << 0.7 << "01 10 01 F4 00 02 04 00 03 00 03" << true << true << int(kSensorFault) << 303;
}

// A channel in the bath reads true + its sensor's error + its offset register,
// to the tenth, always the same without noise; the other module of the line
// shares the bath, not the first one's error or offset.
void tst_Kv37Sim::bathReading()
{
    QFETCH(double, true1);
    QFETCH(double, true2);
    QFETCH(double, error1);
    QFETCH(QString, write);
    QFETCH(bool, keepWrites);
    QFETCH(bool, broken);
    QFETCH(int, ch1);
    QFETCH(int, ch2);

    SimLine line(9600, QVector<quint8>{1, 2});
    // The clock stands still at 0, so a change between two readings could not be put down to the
    // bath moving.
    line.setBath(std::make_shared<SimBath>(true1, true2, [] { return qint64(0); }));
    Kv37Module &module = *line.moduleAt(1);
    module.setSensorError(1, error1);
    if (!keepWrites)
        line.setModuleFault(1, SimLine::Fault::IgnoreWrite);
    // Broken before the offset is written, so the row shows that a later write does not bring the
    // channel back to life.
    if (broken)
        module.setRegister(0x0028, quint16(kSensorFault));
    if (!write.isEmpty()) {
        const QByteArray request = frameWithCrc(write);
        // Six bytes are enough for both functions: a single write is echoed, and for several
        // registers the reply is address, function, start and count, which are the request's own
        // first six. The acknowledgement comes even when the module keeps nothing.
        QCOMPARE(GetHEXString(module.handleFrame(request).left(6)), GetHEXString(request.left(6)));
    }
    // Read repeatedly, since one matching reading would not rule out drift or noise.
    for (int read = 0; read < 20; ++read)
        QCOMPARE(readChannels(module), qMakePair(ch1, ch2));
    // The second module has neither an error nor an offset, so it reads the bath itself, 200 and
    // 300 for a bath at 20.0 and 30.0.
    QCOMPARE(readChannels(*line.moduleAt(2)), qMakePair(qRound(true1 * 10), qRound(true2 * 10)));
}

// On the bath's clock: at once without settling, else in a straight line
// from where it is, also when stepped again on the way.
void tst_Kv37Sim::bathSettles()
{
    // The bath's clock reads this variable by reference, so each assignment below moves the bath's
    // time.
    qint64 now = 500;
    const auto bath = std::make_shared<SimBath>(20.0, 30.0, [&now] { return now; });
    Kv37Module module;
    module.setBath(bath);
    // No settling time has been set yet, so the new temperatures hold at once, without the clock
    // moving.
    bath->step(22.0, 33.0);
    QCOMPARE(readChannels(module), qMakePair(220, 330));

    bath->setSettleMs(10000);
    now = 2000;
    bath->step(32.0, 13.0);
    // At the moment of the step nothing has moved yet; the way to 32.0 and 13.0 starts from 22.0
    // and 33.0.
    QCOMPARE(readChannels(module), qMakePair(220, 330));
    now = 7000;
    // 5000 of 10000 ms have passed, so both channels are halfway: 22 to 32 gives 27.0, and 33 to
    // 13 gives 23.0.
    QCOMPARE(readChannels(module), qMakePair(270, 230));
    // Stepped again midway. The new line starts at 27.0 and 23.0, where the bath is now, and takes
    // the full 10000 ms again. Starting from the old target instead would make the temperature
    // jump.
    bath->step(42.0, 13.0);
    now = 12000;
    // Halfway along the second line: between 27.0 and 42.0 lies 34.5, and between 23.0 and 13.0
    // lies 18.0.
    QCOMPARE(readChannels(module), qMakePair(345, 180));
    now = 17000;
    QCOMPARE(readChannels(module), qMakePair(420, 130));
    now = 99000;
    // Long after the end the bath rests at its target and does not run on along the line.
    QCOMPARE(readChannels(module), qMakePair(420, 130));
    QCOMPARE(bath->targetCelsius(1), 42.0);
}

// Noise stays within its size either way and reaches out in both
// directions; a channel without noise holds still.
void tst_Kv37Sim::bathNoiseBounded()
{
    Kv37Module module;
    module.setBath(std::make_shared<SimBath>(30.0, 30.0, [] { return qint64(0); }));
    // Half a degree on channel 1 allows 295 to 305 around the true 300. Channel 2 gets no noise
    // and is the control.
    module.setSensorNoise(1, 0.5);
    int low = 300;
    int high = 300;
    // Chance plays a part here, so the number of reads matters: with one read in five low enough,
    // 400 misses in a row have a probability of 0.8 to the power 400, which is nothing in
    // practice. Far fewer reads would make the test fail now and then.
    for (int read = 0; read < 400; ++read) {
        const QPair<int, int> value = readChannels(module);
        QVERIFY2(value.first >= 295 && value.first <= 305, qPrintable(QString::number(value.first)));
        QCOMPARE(value.second, 300);
        low = qMin(low, value.first);
        high = qMax(high, value.first);
    }
    // Each read lands at 29.7 or below one time in five.
    QVERIFY2(low <= 297 && high >= 303, qPrintable(QStringLiteral("%1 %2").arg(low).arg(high)));
}

void tst_Kv37Sim::temperaturesDrift()
{
    // Drift is left on, as a new module has it; the tests that compare exact temperatures switch
    // it off.
    Kv37Module module;
    QSet<qint16> seen;
    for (int i = 0; i < 200; ++i) {
        const QByteArray reply = module.handleFrame(frameWithCrc("01 03 00 28 00 01"));
        QCOMPARE(reply.size(), 7);
        const qint16 value = qint16(quint8(reply.at(3)) << 8 | quint8(reply.at(4)));
        // The drift stays within 15 tenths of 253, that is from 23.8 to 26.8 degrees.
        QVERIFY2(value >= 238 && value <= 268, qPrintable(QString::number(value)));
        seen.insert(value);
    }
    // The limits alone would also hold for a value that stood still, so at least two different
    // ones must have been seen.
    QVERIFY(seen.size() > 1);
}

void tst_Kv37Sim::missingRegister()
{
    Kv37Module module;
    // From here on the register is refused with code 02 for reading and writing alike, just as one
    // the module never had.
    module.removeRegister(0x01B9);
    QCOMPARE(GetHEXString(module.handleFrame(frameWithCrc("01 03 01 B9 00 01")).left(3)), QStringLiteral("01 83 02"));
    QCOMPARE(GetHEXString(module.handleFrame(frameWithCrc("01 06 01 B9 00 01")).left(3)), QStringLiteral("01 86 02"));
    // Its neighbour is still there.
    QCOMPARE(GetHEXString(module.handleFrame(frameWithCrc("01 03 01 B8 00 01")).left(3)), QStringLiteral("01 03 02"));
}

void tst_Kv37Sim::ptyAnswersAtItsSpeedOnly()
{
    SimServer server;
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    Console console;
    // The line is deliberately set to 4800 while the server runs at 9600. A pseudo-terminal passes
    // bytes on whatever speed is set, so the silence has to come from the server comparing the
    // two.
    QVERIFY2(console.open(server.slavePath(), 4800), qPrintable(console.port.errorString()));

    console.port.write(frameWithCrc("00 03 00 28 00 01"));
    QTest::qWait(500);
    QVERIFY(console.received().isEmpty());

    // Changed on the open port, so the server has to notice a new speed without the port being
    // opened again. The same request is then answered.
    QVERIFY(console.port.setBaudRate(9600));
    console.port.write(frameWithCrc("00 03 00 28 00 01"));
    QTRY_COMPARE_WITH_TIMEOUT(console.received().size(), 7, 10000);
    const QByteArray reply = console.received();
    QVERIFY(CheckCRC(reply, 7));
    // The temperature itself is left out of the comparison because this module drifts.
    QCOMPARE(GetHEXString(reply.left(3)), QStringLiteral("01 03 02"));
}

void tst_Kv37Sim::ptySplitReply()
{
    SimServer server;
    server.setFault(SimServer::Fault::Split);
    // The gap has to be long compared with a delay of the event loop; otherwise both parts could
    // be read in one go and count as one chunk.
    server.setSplitGapMs(300);
    QVERIFY(server.start());
    Console console;
    QVERIFY(console.open(server.slavePath(), 9600));

    console.port.write(frameWithCrc("01 03 00 28 00 02"));
    QTRY_COMPARE_WITH_TIMEOUT(console.received().size(), 9, 10000);
    QCOMPARE(console.chunks.size(), 2);
    // The 9 bytes come as 4 and 5, so the cut falls inside the data and neither part is a frame
    // alone.
    QCOMPARE(console.chunks.first().size(), 4);
    QVERIFY(CheckCRC(console.received(), 9));
}

void tst_Kv37Sim::ptyFloodAtLineSpeed()
{
    // The fast speed keeps the test short. A byte takes 10 bits on the line with its start and
    // stop bit, so the same flood at 9600 would last about 31 s.
    SimServer server(115200);
    server.setFault(SimServer::Fault::Flood);
    QVERIFY(server.start());
    Console console;
    QVERIFY(console.open(server.slavePath(), 115200));

    QElapsedTimer clock;
    // Started before the request is written, so the measured time can be longer than the flood
    // took but not shorter.
    clock.start();
    console.port.write(frameWithCrc("01 03 00 28 00 01"));
    QTRY_COMPARE_WITH_TIMEOUT(console.received().size(), int(SimServer::kFloodBytes), 20000);
    // 30000 bytes take 2.6 s on a 115200 bit/s line; a load can only make it slower.
    QVERIFY2(clock.elapsed() >= 2000, qPrintable(QString::number(clock.elapsed())));
    // Many chunks show that the bytes were spread over the time, not held back and delivered in
    // one lump at the end.
    QVERIFY(console.chunks.size() > 20);
}

void tst_Kv37Sim::ptyClose()
{
    SimServer server;
    QVERIFY(server.start());
    // Taken while the server is open, to look for the device file again after the closing.
    const QString path = server.slavePath();
    QVERIFY(QFile::exists(path));
    server.closePty();
    QVERIFY(!server.isOpen());
    QVERIFY(!QFile::exists(path));
}

void tst_Kv37Sim::ptyBus_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("from");  // the module that answers; 0 for none, -1 for a collision
    QTest::newRow("first module") << "01 03 00 21 00 01" << 1;
    QTest::newRow("last module") << "07 03 00 21 00 01" << 7;
    QTest::newRow("no module there") << "03 03 00 21 00 01" << 0;
    // Station 0 is heard by the five modules together, so their replies run into each other.
    QTest::newRow("all at once") << "00 03 00 21 00 01" << -1;
}

void tst_Kv37Sim::ptyBus()
{
    QFETCH(QString, request);
    QFETCH(int, from);
    SimServer server(9600, QVector<quint8>{1, 2, 5, 6, 7});
    QVERIFY(server.start());
    QCOMPARE(server.moduleCount(), 5);
    // There is no module for an address the bus was not given, so callers get null and have to
    // check.
    QVERIFY(!server.moduleAt(3));
    Console console;
    QVERIFY(console.open(server.slavePath(), 9600));

    console.port.write(frameWithCrc(request));
    if (from == 0) {
        // A deadline, not an expectation: a module answers within about 20 ms.
        QTest::qWait(500);
        QVERIFY(console.received().isEmpty());
        return;
    }
    // At least 7 bytes and not exactly 7, since a collision need not have the length of a single
    // reply.
    QTRY_VERIFY_WITH_TIMEOUT(console.received().size() >= 7, 10000);
    const QByteArray reply = console.received();
    if (from < 0) {
        // Something did come back, but it must not pass for a valid reply; a master has to take it
        // as noise.
        QVERIFY(!CheckCRC(reply, int16_t(reply.size())));
        return;
    }
    QVERIFY(CheckCRC(reply, 7));
    QCOMPARE(quint8(reply.at(0)), quint8(from));
    const quint16 id = quint16(quint8(reply.at(3)) << 8 | quint8(reply.at(4)));
    // Compared with the register of the module itself, so the answer comes from the right one and
    // not merely under its address.
    QCOMPARE(id, server.moduleAt(quint8(from))->registerValue(0x0021));
    // Every module of the bus has an id of its own.
    QSet<quint16> ids;
    for (quint8 address : {1, 2, 5, 6, 7})
        ids.insert(server.moduleAt(address)->registerValue(0x0021));
    QCOMPARE(ids.size(), 5);
}

void tst_Kv37Sim::ptyBusModulesOfTheirOwn_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<bool>("answers");
    QTest::addColumn<bool>("wholeReply");  // right check bytes
    QTest::newRow("first") << 1 << true << true;
    QTest::newRow("its own bad check bytes") << 2 << true << false;
    QTest::newRow("silent of its own") << 5 << false << false;
    QTest::newRow("last") << 32 << true << true;
}

// Each module of a bus reads its address in whole degrees above the lone
// module, never more than 0.4 away, and a fault of one module shapes its
// answers only.
void tst_Kv37Sim::ptyBusModulesOfTheirOwn()
{
    QFETCH(int, address);
    QFETCH(bool, answers);
    QFETCH(bool, wholeReply);
    QVector<quint8> addresses;
    for (int a = 1; a <= 32; ++a)
        addresses << quint8(a);
    SimServer server(9600, addresses);
    // These faults are set for one module on the line, unlike the server's setFault in the other
    // tests. The rest of the bus has to stay unaffected.
    server.line().setModuleFault(2, SimLine::Fault::BadCrc);
    server.line().setModuleFault(5, SimLine::Fault::Silent);
    QVERIFY(server.start());
    Console console;
    QVERIFY(console.open(server.slavePath(), 9600));
    for (int read = 0; read < 20; ++read) {
        // Emptied before each round, so received() holds the answer to this request and not the
        // previous ones as well.
        console.chunks.clear();
        QByteArray request;
        request.append(char(address));
        // The two literals join into 0300280002: function 03, two registers from 0028.
        request.append(QByteArray::fromHex("03002800" "02"));
        AppendCRC(request);
        console.port.write(request);
        if (!answers) {
            // A deadline, not an expectation: a module answers within about 30 ms.
            QTest::qWait(300);
            QVERIFY(console.received().isEmpty());
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(console.received().size() >= 9, 10000);
        const QByteArray reply = console.received();
        // The reply with bad check bytes still has its full length and the right address; the CRC
        // alone gives it away.
        QCOMPARE(CheckCRC(reply, 9), wholeReply);
        QCOMPARE(quint8(reply.at(0)), quint8(address));
        const auto tenths = [&](int at) { return int(qint16(quint8(reply.at(at)) << 8 | quint8(reply.at(at + 1)))); };
        // Address 7, for example, centres on 253 + 70 = 323, or 32.3 degrees. Neighbours are a
        // whole degree apart, so a reading also tells which module it came from.
        QVERIFY2(qAbs(tenths(3) - (253 + 10 * address)) <= SimLine::kBusDriftSpan, qPrintable(QString::number(tenths(3))));
        if (wholeReply)
            QVERIFY2(qAbs(tenths(5) - (317 + 10 * address)) <= SimLine::kBusDriftSpan, qPrintable(QString::number(tenths(5))));
    }
}

void tst_Kv37Sim::ptyIgnoresWrites()
{
    SimServer server;
    server.setFault(SimServer::Fault::IgnoreWrite);
    QVERIFY(server.start());
    Console console;
    QVERIFY(console.open(server.slavePath(), 9600));
    const QByteArray write = frameWithCrc("01 06 01 F4 00 0C");
    console.port.write(write);
    QTRY_COMPARE_WITH_TIMEOUT(console.received().size(), 8, 10000);
    // The echo is perfect, check bytes included, so the loss cannot be told from the reply, only
    // from the register, which still holds 0.
    QCOMPARE(console.received(), write);
    QCOMPARE(server.module().registerValue(0x01F4), quint16(0));
}

void tst_Kv37Sim::moduleHearsItsFramingOnly_data()
{
    QTest::addColumn<SimFraming>("line");
    QTest::addColumn<bool>("answered");
    // The rows after this one change a single item of 4800 8E2, so each of speed, parity and stop
    // bits is shown to matter by itself.
    QTest::newRow("its own framing") << k4800E2 << true;
    QTest::newRow("one stop bit") << SimFraming{4800, Parity::Even, 1} << false;
    QTest::newRow("odd parity") << SimFraming{4800, Parity::Odd, 2} << false;
    QTest::newRow("no parity") << SimFraming{4800, Parity::None, 2} << false;
    QTest::newRow("another speed") << SimFraming{9600, Parity::Even, 2} << false;
}

void tst_Kv37Sim::moduleHearsItsFramingOnly()
{
    QFETCH(SimFraming, line);
    QFETCH(bool, answered);
    // Given its framing at construction, so it runs at 4800 8E2 at once, without a write and a
    // power cycle.
    Kv37Module module(1, k4800E2);
    QCOMPARE(module.hear(frameWithCrc("00 03 00 08 00 02"), line, 0).isEmpty(), !answered);
    // Its stop bits and parity registers say how it runs.
    if (answered)
        QCOMPARE(GetHEXString(module.hear(frameWithCrc("00 03 00 08 00 02"), line, 0).left(7)),
                 QStringLiteral("01 03 04 00 02 00 02"));
}

void tst_Kv37Sim::powerCycleAppliesStoredSettings()
{
    Kv37Module module = movedModule();
    const QByteArray readAt17 = frameWithCrc("11 03 00 21 00 01");
    // Puts the module into debug mode first, to show below that the power cycle ends it.
    QVERIFY(module.hear(frameWithCrc("01 06 01 0A 5A A5"), k9600N1, 0).size() == 8);
    QVERIFY(module.debugMode());
    QVERIFY(module.hear(readAt17, k4800E2, 0).isEmpty());  // stored, not yet in effect

    module.powerCycle(10000);
    QVERIFY(!module.debugMode());
    // The window covers 2000 ms from the power cycle: 11999 is the last moment inside, and 12000
    // is already outside.
    QVERIFY(module.inResetWindow(10000) && module.inResetWindow(11999) && !module.inResetWindow(12000));
    QCOMPARE(module.listensAt(11999), k9600N1);
    // Starting up, it answers nothing but the enter-debug write.
    QVERIFY(module.hear(frameWithCrc("00 03 00 21 00 01"), k9600N1, 10100).isEmpty());
    // With the window over, the stored settings take effect together, the framing here and the
    // address below. Address 1 is no longer answered.
    QCOMPARE(module.listensAt(12000), k4800E2);
    QCOMPARE(module.address(), quint8(17));
    QCOMPARE(quint8(module.hear(readAt17, k4800E2, 12000).at(0)), quint8(17));
    QVERIFY(module.hear(frameWithCrc("01 03 00 21 00 01"), k4800E2, 12000).isEmpty());
    // A power cycle on its own is not a reset; that takes the enter-debug write inside the window.
    QCOMPARE(module.resets(), 0);
}

void tst_Kv37Sim::resetWindow_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<SimFraming>("line");
    QTest::addColumn<int>("afterMs");   // from the power cycle
    QTest::addColumn<bool>("reset");
    QTest::newRow("to any station, at once") << enterDebug() << k9600N1 << 0 << true;
    // The module is at 17 after the power cycle, so both 0 and 17 reach it. The time 1999 and the
    // 2000 of the next row mark the two sides of the window's end.
    QTest::newRow("to its own station, last moment") << enterDebug(17) << k9600N1 << 1999 << true;
    QTest::newRow("window over") << enterDebug() << k9600N1 << 2000 << false;
    // During the window the module does not listen at its stored 4800 8E2, so a master using the
    // right settings is not heard until the window is over.
    QTest::newRow("at its own framing") << enterDebug() << k4800E2 << 100 << false;
    QTest::newRow("to another station") << enterDebug(5) << k9600N1 << 100 << false;
    // The same register and framing with the other key: being written to is not enough, the value
    // has to be the enter key.
    QTest::newRow("the leave key") << frameWithCrc("00 06 01 0A A5 5A") << k9600N1 << 100 << false;
    QTest::newRow("a read") << frameWithCrc("00 03 01 0A 00 01") << k9600N1 << 100 << false;
}

void tst_Kv37Sim::resetWindow()
{
    QFETCH(QByteArray, request);
    QFETCH(SimFraming, line);
    QFETCH(int, afterMs);
    QFETCH(bool, reset);
    Kv37Module module = movedModule();
    module.powerCycle(5000);
    const QByteArray reply = module.hear(request, line, 5000 + afterMs);
    QCOMPARE(module.resets(), reset ? 1 : 0);
    if (!reset) {
        QVERIFY(reply.isEmpty());
        // By 9000 the window, which began at 5000, has closed, and the module runs at its stored
        // settings as if nothing had been sent.
        QCOMPARE(module.listensAt(9000), k4800E2);
        return;
    }
    // Answered from the factory's address, and the factory's settings are in effect and stored.
    QCOMPARE(GetHEXString(reply), GetHEXString(frameWithCrc("01 06 01 0A 5A A5")));
    QVERIFY(module.debugMode());
    // In effect from the very moment of the write, without waiting for the window to end or for
    // another power cycle.
    QCOMPARE(module.listensAt(5000 + afterMs), k9600N1);
    QCOMPARE(module.listensAt(9000), k9600N1);
    QCOMPARE(GetHEXString(module.hear(frameWithCrc("01 03 00 01 00 01"), k9600N1, 9000).left(5)),
             QStringLiteral("01 03 02 00 01"));
    // Registers 8 and 9 at 0 stand for one stop bit and no parity, and the 5 in register 3 below
    // for 9600.
    QCOMPARE(GetHEXString(module.hear(frameWithCrc("01 03 00 08 00 02"), k9600N1, 9000).left(7)),
             QStringLiteral("01 03 04 00 00 00 00"));
    QCOMPARE(GetHEXString(module.hear(frameWithCrc("01 03 00 03 00 01"), k9600N1, 9000).left(5)),
             QStringLiteral("01 03 02 00 05"));
    // Another power cycle keeps them.
    module.powerCycle(20000);
    // Asked once the second window is over, when the stored settings count. During the window 9600
    // 8N1 would prove nothing.
    QCOMPARE(module.listensAt(22000), k9600N1);
    QCOMPARE(module.address(), quint8(1));
}

// Through our serial layer, which is how the console and kv37ctl set the line.
void tst_Kv37Sim::ptyFraming_data()
{
    QTest::addColumn<LineFraming>("line");
    QTest::addColumn<bool>("answered");
    QTest::newRow("8E2, as the module") << LineFraming{4800, LineFraming::Parity::Even, 2} << true;
    QTest::newRow("8O2") << LineFraming{4800, LineFraming::Parity::Odd, 2} << false;
    QTest::newRow("8N2") << LineFraming{4800, LineFraming::Parity::None, 2} << false;
    QTest::newRow("8E1") << LineFraming{4800, LineFraming::Parity::Even, 1} << false;
    QTest::newRow("9600 8E2") << LineFraming{9600, LineFraming::Parity::Even, 2} << false;
}

void tst_Kv37Sim::ptyFraming()
{
    QFETCH(LineFraming, line);
    QFETCH(bool, answered);
    SimServer server(k4800E2, {1});
    QVERIFY(server.start());
    QStringList ignored;
    // The server reports bytes it heard at the wrong framing, with that framing as text.
    connect(&server, &SimServer::bytesIgnored, this, [&](const QByteArray &, const QString &at) { ignored << at; });
    SioConsole console;
    QVERIFY(console.open(server.slavePath(), line));
    const QByteArray request = frameWithCrc("00 03 00 21 00 01");
    console.sio.sio_write(1, request.constData(), int(request.size()));
    if (answered) {
        QTRY_COMPARE_WITH_TIMEOUT(console.take(), 7, 10000);
        QVERIFY(CheckCRC(console.received, 7));
    } else {
        // Waiting for this report is stronger than waiting for silence: it proves that the request
        // arrived and was turned down for its framing, and the test ends as soon as it does.
        QTRY_COMPARE_WITH_TIMEOUT(ignored.size(), 1, 10000);
        QCOMPARE(ignored.first(), line.text());
        QCOMPARE(console.take(), 0);
    }
}

void tst_Kv37Sim::ptyChatter()
{
    SimServer server(9600, QVector<quint8>{5, 6});
    server.setFault(SimServer::Fault::Chatter);
    QVERIFY(server.start());
    // Asked of the server, which picks stations outside its own 5 and 6, so that the chatter does
    // not stir its modules.
    const QVector<quint8> stations = server.chatterStations();
    QCOMPARE(stations.size(), 2);
    SioConsole console;
    QVERIFY(console.open(server.slavePath(), LineFraming{}));
    // Unasked: requests of another master, each a whole frame to a station no module has.
    QTRY_VERIFY_WITH_TIMEOUT(console.take() >= 24, 10000);
    QSet<quint8> polled;
    // Looks at the first three frames of 8 bytes, at 0, 8 and 16. The wait above made sure of 24
    // bytes, and more may have come.
    for (int at = 0; at + 8 <= 24; at += 8) {
        const QByteArray frame = console.received.mid(at, 8);
        QVERIFY2(CheckCRC(frame, 8), qPrintable(GetHEXString(frame)));
        QCOMPARE(quint8(frame.at(1)), quint8(0x03));
        polled.insert(quint8(frame.at(0)));
    }
    // Three frames for two stations, so both must have been polled and one of them more than once.
    QCOMPARE(polled, QSet<quint8>(stations.begin(), stations.end()));
    QVERIFY(!polled.contains(5) && !polled.contains(6));
}

void tst_Kv37Sim::ptySwapped_data()
{
    QTest::addColumn<LineFraming>("line");
    // The outcome is the same in both rows: with this fault the right framing helps no more than a
    // wrong one.
    QTest::newRow("the module's framing") << LineFraming{};
    QTest::newRow("another framing") << LineFraming{19200, LineFraming::Parity::Even, 2};
}

void tst_Kv37Sim::ptySwapped()
{
    QFETCH(LineFraming, line);
    SimServer server(9600, quint8(1));
    server.setFault(SimServer::Fault::Swapped);
    QVERIFY(server.start());
    int heard = 0;
    // Counts the frames the server made out; it has to stay at 0, since the request must not get
    // through as a request.
    connect(&server, &SimServer::frameReceived, this, [&heard] { ++heard; });
    SioConsole console;
    QVERIFY(console.open(server.slavePath(), line));
    const QByteArray probe = frameWithCrc("00 03 00 00 00 05");
    console.sio.sio_write(1, probe.constData(), int(probe.size()));
    QTRY_VERIFY_WITH_TIMEOUT(console.take() >= probe.size(), 10000);
    // Something comes back, and no part of it is a frame.
    for (int from = 0; from < console.received.size(); ++from) {
        // Tries every stretch of the received bytes from 4 up, the length of a bare address,
        // function and two check bytes. A reader that searches for a frame at any position must
        // find none.
        for (int length = 4; from + length <= console.received.size(); ++length)
            QVERIFY(!CheckCRC(console.received.mid(from, length), int16_t(length)));
    }
    QCOMPARE(heard, 0);
}

// The rescue's way back, on the line: the power cycle, then the enter-debug
// write at 9600 8N1 within 2 s.
void tst_Kv37Sim::ptyRescueAfterPowerCycle()
{
    // Running at 4800 8E2 from the start, so the window below is shown to open at 9600 8N1
    // whatever the module ran at before.
    SimServer server(k4800E2, {17});
    QVERIFY(server.start());
    SioConsole console;
    QVERIFY(console.open(server.slavePath(), LineFraming{}));
    const QByteArray request = enterDebug();
    console.sio.sio_write(1, request.constData(), int(request.size()));
    int ignored = 0;
    connect(&server, &SimServer::bytesIgnored, this, [&ignored] { ++ignored; });
    // Also keeps the two requests apart: until the first one has been turned down, it could still
    // be waiting when the power is cycled and be answered inside the window.
    QTRY_COMPARE_WITH_TIMEOUT(ignored, 1, 10000);

    server.powerCycle();
    // The very same bytes as before; the power cycle is what makes the module hear them.
    console.sio.sio_write(1, request.constData(), int(request.size()));
    QTRY_COMPARE_WITH_TIMEOUT(console.take(), 8, 10000);
    // The answer names station 1, although the request went to 0 and the module was at 17: the
    // address had already changed when it replied.
    QCOMPARE(GetHEXString(console.received), GetHEXString(frameWithCrc("01 06 01 0A 5A A5")));
    QCOMPARE(server.module().framing(), k9600N1);
    QCOMPARE(server.module().address(), quint8(1));
    QCOMPARE(server.module().resets(), 1);
}

void tst_Kv37Sim::ptyLateReply()
{
    SimServer server;
    server.setFault(SimServer::Fault::Late);
    // Set well above the time an ordinary answer takes, about 20 ms, so the measured delay can
    // only be the fault's.
    server.setLateMs(400);
    QVERIFY(server.start());
    Console console;
    QVERIFY(console.open(server.slavePath(), 9600));
    QElapsedTimer clock;
    clock.start();
    console.port.write(frameWithCrc("01 03 00 21 00 01"));
    QTRY_COMPARE_WITH_TIMEOUT(console.received().size(), 7, 10000);
    // Never sooner; a load can only make it later.
    QVERIFY2(clock.elapsed() >= 400, qPrintable(QString::number(clock.elapsed())));
    // Register 0021 is the module's id, which does not drift, so the reply can be compared in
    // full.
    QCOMPARE(GetHEXString(console.received().left(5)), QStringLiteral("01 03 02 B6 E3"));
}

void tst_Kv37Sim::ptyEveryReplyTwice()
{
    SimServer server;
    server.setFault(SimServer::Fault::Twice);
    // The expected reply is worked out ahead of the real one, and a drifting temperature could
    // differ between the two.
    server.module().setDrift(false);
    QVERIFY(server.start());
    Console console;
    QVERIFY(console.open(server.slavePath(), 9600));
    for (const char *request : {"01 03 00 28 00 01", "01 06 01 F4 00 0C"}) {
        console.chunks.clear();
        const QByteArray frame = frameWithCrc(request);
        // Handing the frame straight to the module gives the reply to expect. For the write this
        // already stores the 12; writing the same value again over the line changes nothing.
        const QByteArray reply = server.module().handleFrame(frame);
        console.port.write(frame);
        // Waits for both copies: 14 bytes for the read, whose reply has 7, and 16 for the write,
        // whose reply has 8.
        QTRY_COMPARE_WITH_TIMEOUT(console.received().size(), 2 * int(reply.size()), 10000);
        QCOMPARE(console.received(), reply + reply);
    }
    QCOMPARE(server.module().registerValue(0x01F4), quint16(12));
}

// Runs without a graphical platform, as the event loop is all the serial port and the server need.
QTEST_GUILESS_MAIN(tst_Kv37Sim)
#include "tst_kv37sim.moc"
