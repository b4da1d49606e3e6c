/*
 * Runs the kv37ctl program as a separate process against simulated modules on a pseudo-terminal,
 * and checks its exit status, its two output streams, the files it writes and the registers it
 * leaves behind. A test starts a Sim, puts raw 16-bit words into its registers, runs a command,
 * then compares the printed text with those words. The Sim also keeps the frames it receives, so a
 * test can prove that a command wrote exactly once, or sent nothing. Simulator and test share one
 * thread, so waiting has to keep the event loop turning, or the program gets no replies.
 */
#include "fake_sio.h"
#include "kv37sim.h"
#include "named_settings.h"
#include "program_run.h"
#include "qt_sio.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// Deadlines for real time, not expectations.
constexpr int kRunDeadlineMs = 60000;
// Generous reply deadline for a loaded machine; the default one is tested on the fake clock.
const QStringList kPatient{"--timeout", "3000"};

// kv37ctl as a process, while this event loop serves the simulator.
Run kv37ctl(const QStringList &arguments)
{
    // KV37CTL_PATH has to expand to a string literal, as QStringLiteral accepts nothing else. The
    // deadline only ends a run that hangs; no test measures how long a run takes.
    return runProgram(QStringLiteral(KV37CTL_PATH), arguments, kRunDeadlineMs);
}

// A virtual module on a pseudo-terminal that counts the frames it receives.
struct Sim {
    // The connection made in the constructor captures this, so a Sim has to stay where it was
    // built; tests keep it as a local variable that outlives the run.
    SimServer server;
    // Frames in order of arrival, reads and writes alike, from all runs against this Sim. Nothing
    // clears the list, so a test with several runs compares running totals or takes a count
    // beforehand.
    QList<QByteArray> frames;

    // The defaults give one module at address 1 on a 9600 bit/s line, which is what most
    // single-module tests use. Several addresses put several modules on the same line.
    explicit Sim(qint32 baud = 9600, const QVector<quint8> &addresses = {1})
        : server(baud, addresses)
    {
        // Connected before start(), so that the first frame of a run is counted too.
        QObject::connect(&server, &SimServer::frameReceived, [this](const QByteArray &f) { frames << f; });
        // With drift off the temperatures stay at their start values, which lets tests compare
        // exact text such as "ch2 31.7". With it on, a reading could change between two runs.
        for (quint8 address : addresses)
            server.moduleAt(address)->setDrift(false);
    }
    bool start() { return server.start(); }
    Kv37Module &module() { return server.module(); }
    QStringList port() const { return {"--port", server.slavePath()}; }
    // Puts a 3000 ms deadline in front of the test's own arguments. Tests that need the default
    // deadline, or a command that takes no --port, call kv37ctl() directly.
    Run run(const QStringList &arguments) { return kv37ctl(port() + kPatient + arguments); }
    int writes() const
    {
        // Byte 0 of a Modbus frame is the station address and byte 1 the function code; 0x06
        // writes a single register. Reads, including the read-back after a write, are therefore
        // not counted, while a repeated write counts again.
        return int(std::count_if(frames.begin(), frames.end(), [](const QByteArray &f) { return f.at(1) == 0x06; }));
    }
};

// Text that is not a JSON object gives an empty object, so a malformed output shows up as a failed
// comparison of the values and not as a crash.
QJsonObject jsonOf(const QString &text)
{
    // fromJson() rejects anything after the first document, so this also checks that the output
    // holds a single object and no further text.
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// The settings a backup holds, with a value for each that differs from the simulator's start.
const QList<QPair<quint16, quint16>> kOtherValues = {
    {0x01F4, quint16(-15)}, {0x01F5, 27},   {0x0007, 0x1E}, {0x021C, 1234}, {0x021D, 5},
    {0x0230, quint16(-200)}, {0x0231, 7},   {0x01A4, 4000}, {0x01A5, 12},   {0x01B8, 999},
    {0x01B9, quint16(-3)},  {0x0244, 0},    {0x0245, 1},    {0x0001, 17},   {0x0003, 6},
    {0x0009, 2},            {0x0008, 2},
};

} // namespace

// Qt Test runs the private slots in the order declared here. A slot whose name ends in _data fills
// a table first, and the slot it belongs to then runs once for each row, building a fresh Sim each
// time, so no row sees registers changed by another.
class TestKv37Ctl : public QObject
{
    Q_OBJECT

private slots:
    void read();
    void get();
    void set_data();
    void set();
    void badValuesSendNothing_data();
    void badValuesSendNothing();
    void exitStatuses_data();
    void exitStatuses();
    void backupThenRestore();
    void restoreRefusesForeignFiles_data();
    void restoreRefusesForeignFiles();
    void backupRefusesSpecialFiles_data();
    void backupRefusesSpecialFiles();
    void watch();
    void watchEndsCleanlyOnCtrlC();
    void watchBus();
    void watchRecordsTwoFaultsInOneField();
    void watchSpeaksTheConsolesWords_data();
    void watchSpeaksTheConsolesWords();
    void watchRefusesWhatIsNotAFile_data();
    void watchRefusesWhatIsNotAFile();
    void watchOnAFullDisk();
    void scanFindsTheModulesOfABus();
    void debugMode();
    void adapterWithLocalEcho_data();
    void adapterWithLocalEcho();
    void consoleLastPortIsTheDefault();
    void openFailureNamesTheMappedDevice();
    void modulesThatAnswerLateOrTwice_data();
    void modulesThatAnswerLateOrTwice();
};

// Checks the scaling of the channel registers: they hold signed tenths of a degree, so 253 prints
// as 25.3 and quint16(-15), which is 0xFFF1, prints as -1.5.
void TestKv37Ctl::read()
{
    Sim sim;
    QVERIFY(sim.start());
    sim.module().setRegister(0x0028, 253);
    sim.module().setRegister(0x0029, quint16(-15));
    Run run = sim.run({"read"});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.out, QStringLiteral("ch1 25.3\nch2 -1.5\nmodule-temp 24.8\n"));

    sim.module().setRegister(0x0029, 0xF800);  // a broken sensor
    // 0xF800 is a marker and not a temperature: read as signed tenths it would be -204.8. JSON
    // therefore gives null for the channel and puts the reason under "status", while plain text
    // prints the word in place of the number. The exit status stays 0, since the module did
    // answer.
    run = sim.run({"--json", "read"});
    QCOMPARE(run.status, 0);
    const QJsonObject json = jsonOf(run.out);
    QCOMPARE(json.value("ch1").toDouble(), 25.3);
    QVERIFY(json.value("ch2").isNull());
    QCOMPARE(json.value("status").toObject().value("ch2").toString(), QStringLiteral("fault"));
    QCOMPARE(sim.run({"read"}).out, QStringLiteral("ch1 25.3\nch2 fault\nmodule-temp 24.8\n"));
}

// Named settings come back one per line in the order asked for, and without names the command
// returns them all. The id and out1-high are not set here, so their expected values are the
// simulator's start values.
void TestKv37Ctl::get()
{
    Sim sim;
    QVERIFY(sim.start());
    sim.module().setRegister(0x01F4, quint16(-15));
    sim.module().setRegister(0x0007, 0x10);
    Run run = sim.run({"get", "offset1", "sensor-type", "id", "out1-high"});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.out, QStringLiteral("offset1 -1.5\nsensor-type K\nid 46819\nout1-high 200\n"));

    // JSON keeps the kinds apart: scaled and whole settings are numbers, as are baud and
    // stop-bits, while a choice such as out1-mode is its name as text.
    run = sim.run({"--json", "get"});
    QCOMPARE(run.status, 0);
    const QJsonObject all = jsonOf(run.out);
    QCOMPARE(all.size(), 22);  // every setting and the status
    QCOMPARE(all.value("offset1").toDouble(), -1.5);
    QCOMPARE(all.value("baud").toInt(), 9600);
    QCOMPARE(all.value("out1-mode").toString(), QStringLiteral("4-20mA"));
    QCOMPARE(all.value("stop-bits").toInt(), 1);
}

// Each row follows one value from the command line to the register word and back to the printed
// text. The word column is unsigned, so negative values appear in two's complement: -7 is 0xFFF9.
void TestKv37Ctl::set_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("reg");
    QTest::addColumn<int>("word");
    QTest::addColumn<QString>("shown");  // what kv37ctl prints after the read-back

    // -1.25 is -12.5 tenths, halfway between two register values. The word expected is 0xFFF4,
    // which is -12, and so the read-back prints -1.2 and not the text that was typed.
    QTest::newRow("tenths") << "offset1" << "-1.25" << 0x01F4 << 0xFFF4 << "-1.2";
    QTest::newRow("limit in tenths") << "out2-high" << "12.5" << 0x021D << 125 << "12.5";
    QTest::newRow("whole") << "out1-value" << "4000" << 0x01A4 << 4000 << "4000";
    QTest::newRow("raw full scale") << "out2-full-scale" << "-7" << 0x01B9 << 0xFFF9 << "-7";
    // Names are matched without regard to case but printed in their own spelling: pt1000 comes
    // back as PT1000, and EVEN below comes back as even.
    QTest::newRow("sensor type") << "sensor-type" << "pt1000" << 0x0007 << 0x01 << "PT1000";
    QTest::newRow("output mode") << "out2-mode" << "4-20mA" << 0x0245 << 1 << "4-20mA";
    QTest::newRow("address") << "address" << "17" << 0x0001 << 17 << "17";
    // The register holds a code and not the speed itself: 19200 is stored as 6. The program
    // translates in both directions, so the user sees only bit/s.
    QTest::newRow("speed as bit/s") << "baud" << "19200" << 0x0003 << 6 << "19200";
    QTest::newRow("parity") << "parity" << "EVEN" << 0x0009 << 2 << "even";
    QTest::newRow("stop bits") << "stop-bits" << "2" << 0x0008 << 2 << "2";
}

void TestKv37Ctl::set()
{
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(int, reg);
    QFETCH(int, word);
    QFETCH(QString, shown);
    Sim sim;
    QVERIFY(sim.start());
    const Run run = sim.run({"set", name, value});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    // The printed value comes from the read-back, so this line and the register check below cover
    // both directions of the conversion.
    QCOMPARE(run.out, name + ' ' + shown + '\n');
    QCOMPARE(int(sim.module().registerValue(quint16(reg))), word);
    // Exactly one write: a second one would mean that the program repeated the command or touched
    // another register.
    QCOMPARE(sim.writes(), 1);
}

// These mistakes can be found without asking the module, so they end with status 1. A value that
// only the module can judge, such as address 300, is in the exitStatuses table with status 4.
void TestKv37Ctl::badValuesSendNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("not a number") << QStringList{"set", "offset1", "1,5"} << "offset1: \"1,5\" is not a number";
    // 32768 is one more than a signed 16-bit register can hold; stored unchecked it would read
    // back as -32768.
    QTest::newRow("out of range") << QStringList{"set", "out1-value", "32768"} << "out of range";
    QTest::newRow("not in the list") << QStringList{"set", "out1-mode", "5-20mA"} << "is not one of 0-20mA, 4-20mA";
    QTest::newRow("speed no PC runs") << QStringList{"set", "baud", "43000"} << "cannot be set";
    QTest::newRow("read only") << QStringList{"set", "id", "5"} << "id is read only";
    QTest::newRow("unknown name") << QStringList{"get", "offset3"} << "unknown setting \"offset3\"";
}

void TestKv37Ctl::badValuesSendNothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    Sim sim;
    QVERIFY(sim.start());
    // With --verbose a frame that was sent would show in the error output after "> ". The absence
    // of that mark is checked here and the simulator's empty frame list below, so both ends
    // confirm the silence.
    const Run run = sim.run(QStringList{"--verbose"} + arguments);
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    QVERIFY2(!run.err.contains("> "), qPrintable(run.err));
    QVERIFY(run.out.isEmpty());
    // Time for a stray frame to reach the module, if one had been sent.
    QTest::qWait(100);
    // The whole list is checked and not writes(), because a read sent before the value was checked
    // would be wrong here too.
    QVERIFY(sim.frames.isEmpty());
}

// One row or more for each failure status from 2 to 6; status 1, for bad arguments and files, is
// covered by other tests. The fault column names a simulator fault, is empty for none, or is
// "missing", which the test handles by itself.
void TestKv37Ctl::exitStatuses_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::newRow("2: missing device") << "" << QStringList{"--port", "/dev/ttyUSB-kv37-absent", "read"} << 2
                                       << "cannot open /dev/ttyUSB-kv37-absent: no such device";
    QTest::newRow("3: no reply") << "silent" << QStringList{"--timeout", "200", "read"} << 3
                                 << "no reply from the module to reading the channel temperatures";
    QTest::newRow("4: unknown register") << "missing" << QStringList{"get", "out2-full-scale"} << 4
                                         << "refused reading out2-full-scale: illegal data address (exception 02)";
    // 300 passes the program's own check and is sent; the module answers with an exception, which
    // makes this status 4 and not 1.
    QTest::newRow("4: value the module refuses") << "" << QStringList{"set", "address", "300"} << 4
                                                 << "illegal data value";
    // The row gives no --retries, so "2 attempt(s)" also pins the default of one retry after a bad
    // reply.
    QTest::newRow("5: bad check bytes") << "badcrc" << QStringList{"get", "id"} << 5 << "wrong check bytes (2 attempt(s))";
    // The module acknowledges the write but keeps its old value, 0. Only the comparison with the
    // read-back can notice this, which is why it has a status of its own.
    QTest::newRow("6: write not kept") << "ignorewrite" << QStringList{"set", "offset1", "2"} << 6
                                       << "offset1 reads back 0 after writing 2";
}

void TestKv37Ctl::exitStatuses()
{
    QFETCH(QString, fault);
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, message);
    Sim sim;
    QVERIFY(sim.start());
    SimServer::Fault mode = SimServer::Fault::None;
    // "missing" takes away one register and leaves the rest of the module working, so it is done
    // on the module and not through the server. A fault name that faultFromName() does not know
    // sets nothing, and the row then fails on its exit status.
    if (fault == QLatin1String("missing"))
        sim.module().removeRegister(0x01B9);
    else if (!fault.isEmpty() && SimServer::faultFromName(fault, &mode))
        sim.server.setFault(mode);
    // The last --timeout and --port given win.
    const Run run = sim.run(arguments);
    QCOMPARE(run.status, status);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
}

// Copies all settings of one module to another through a file, then restores again after a single
// change. Running totals of writes prove what each step sent: 0 after the dry run, 17 after the
// first restore, 18 after the second.
void TestKv37Ctl::backupThenRestore()
{
    Sim source;
    Sim target;
    QVERIFY(source.start());
    QVERIFY(target.start());
    // The id now differs from the source's 46819, so the test also shows that a backup can be
    // restored to a different module.
    target.module().setRegister(0x0021, 0x1234);
    // Each of these values has to differ from the simulator's start value. One that matched would
    // be reported as unchanged, and the counts of 17 below would come out lower.
    for (const auto &[reg, value] : kOtherValues)
        source.module().setRegister(reg, value);
    QTemporaryDir dir;
    const QString file = dir.filePath("module.json");

    Run run = source.run({"backup", file});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QVERIFY(run.out.contains("17 settings"));
    QFile saved(file);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QJsonObject backup = QJsonDocument::fromJson(saved.readAll()).object();
    QCOMPARE(backup.value("id").toInt(), 46819);
    // This is the speed of the line the backup was taken over, not the setting: the source's speed
    // register already holds 6, which stands for 19200. In the same way station is 0 because no
    // --address was given, although the address register holds 17.
    QCOMPARE(backup.value("baud").toInt(), 9600);
    QCOMPARE(backup.value("station").toInt(), 0);
    QVERIFY(!backup.value("time").toString().isEmpty());
    QCOMPARE(backup.value("settings").toObject().value("offset1").toDouble(), -1.5);
    // Taking a backup must not change the module, so no write may have reached it.
    QCOMPARE(source.writes(), 0);

    // A dry run only compares.
    run = target.run({"restore", file, "--dry-run"});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.out.count(" differs: would write "), 17);
    QCOMPARE(target.writes(), 0);

    run = target.run({"restore", file});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QCOMPARE(run.out.count(" written: "), 17);
    QVERIFY(run.out.contains("offset1 written: -1.5, was 0\n"));
    // Compares the raw words and not the printed text, so an error that the conversion makes the
    // same way in both directions would still be caught.
    for (const auto &[reg, value] : kOtherValues)
        QCOMPARE(target.module().registerValue(reg), value);
    QCOMPARE(target.writes(), 17);

    // Only what differs is written.
    target.module().setRegister(0x01F5, 0);
    // offset2 was 27, or 2.7, in the backup and is now 0. It is the one difference, so 16 settings
    // are reported unchanged and the total of writes rises from 17 to 18.
    run = target.run({"restore", file});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.out.count(" unchanged: "), 16);
    QVERIFY(run.out.contains("offset2 written: 2.7, was 0\n"));
    QCOMPARE(target.writes(), 18);
}

// Each row is a path that restore has to refuse, with a part of the message that names the reason.
// Rows with a good first setting and a bad second one show that the good one is not sent ahead of
// the check.
void TestKv37Ctl::restoreRefusesForeignFiles_data()
{
    QTest::addColumn<QString>("kind");  // what the path is: a file with this content, or a special one
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");
    // Leaves the outer object open after "settings": each row that uses it adds the settings
    // object and the final brace, so that the JSON is well formed and the refusal comes from its
    // content.
    const QByteArray head = R"({"format": "kv37ctl backup", "version": 1, "settings": )";
    const QString file = QStringLiteral("file");
    QTest::newRow("not JSON") << file << QByteArray("offset1=2") << "not a kv37ctl backup";
    QTest::newRow("another program's JSON") << file << QByteArray(R"({"offset1": 2})") << "not a kv37ctl backup";
    QTest::newRow("newer version") << file << QByteArray(R"({"format": "kv37ctl backup", "version": 2, "settings": {}})")
                                   << "version 2";
    QTest::newRow("unknown setting") << file << head + R"({"offset1": 1, "offset9": 2}})" << "unknown setting \"offset9\"";
    QTest::newRow("read-only setting") << file << head + R"({"ch1": 25})" + "}" << "ch1 is read only";
    QTest::newRow("bad value") << file << head + R"({"offset2": 1, "sensor-type": "PT50"}})" << "sensor-type: \"PT50\"";
    QTest::newRow("value of the wrong type") << file << head + R"({"offset1": [1]}})" << "offset1 holds a value that is not a number";
    // Every value is checked before anything is sent, the last as the first.
    QTest::newRow("no value") << file << head + R"({"offset2": 1, "offset1": null}})" << "offset1 holds no value (null)";
    QTest::newRow("a number as text") << file << head + R"({"offset1": "2.5"}})"
                                      << "offset1 holds text (\"2.5\") where a number is needed";
    QTest::newRow("a name as a number") << file << head + R"({"out1-mode": 1}})" << "out1-mode holds a number where a name is needed";
    QTest::newRow("a fraction of an output value") << file << head + R"({"offset1": 1, "out1-value": 1.7}})"
                                                   << "out1-value: 1.7 is not a whole number";
    QTest::newRow("a fraction of an address") << file << head + R"({"address": 0.5}})" << "address: 0.5 is not a whole number";
    // -3276.85 is -32768.5 tenths. Rounding first could give -32768, which a register can hold, so
    // the range has to be tested on the exact value.
    QTest::newRow("out of range before rounding") << file << head + R"({"offset1": -3276.85}})"
                                                  << "offset1: -3276.85 is out of range (-3276.8 to 3276.7)";
    QTest::newRow("a raw value that is not one") << file << head + R"({"sensor-type": {"raw": -1}}})"
                                                 << "sensor-type holds an object other than";
    QTest::newRow("no settings") << file << head + "{}}" << "the backup holds no settings";
    // As names ignore case, offset1 and OFFSET1 are the same setting with two values. To the JSON
    // parser they are different keys, so the program has to notice the clash itself.
    QTest::newRow("a setting twice") << file << head + R"({"offset1": 1, "OFFSET1": 2}})" << "offset1 is named twice";
    // Special files: refused at once, never opened to wait on.
    QTest::newRow("a directory") << "directory" << QByteArray() << "it is a directory, not a kv37ctl backup";
    QTest::newRow("a FIFO") << "fifo" << QByteArray() << "it is a FIFO, not a kv37ctl backup";
    QTest::newRow("a device") << "device" << QByteArray() << "it is a device, not a kv37ctl backup";
    QTest::newRow("a file far larger than a backup") << "big" << QByteArray() << "larger than any kv37ctl backup";
}

// The path is prepared according to kind, and the same checks then apply to every row: status 1,
// the reason, the promise that nothing was sent, and an empty frame list at the module.
void TestKv37Ctl::restoreRefusesForeignFiles()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    Sim sim;
    QVERIFY(sim.start());
    QTemporaryDir dir;
    QString path = dir.filePath("backup.json");
    if (kind == "directory") {
        QVERIFY(QDir(dir.path()).mkdir("backup.json"));
    } else if (kind == "fifo") {
        // Opening a FIFO for reading blocks until someone opens it for writing, which nobody does
        // here. A program that opened it before looking at its type would hang until the run's
        // deadline.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == "device") {
        path = QStringLiteral("/dev/null");
    } else {
        QFile file(path);
        // "big" and "file" both end up here. The "big" content is a valid backup plus 2 << 20, or
        // 2097152, blanks, so only its size can be the reason for refusing it.
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A backup followed by two megabytes of blanks is still valid JSON, but no backup.
        file.write(kind == "big" ? R"({"format": "kv37ctl backup", "version": 1, "settings": {"offset1": 1}})"
                                       + QByteArray(2 << 20, ' ')
                                 : content);
        // Closing writes out QFile's buffer; without it the program could find a file that is
        // empty or cut short and refuse it for the wrong reason.
        file.close();
    }
    const Run run = sim.run({"restore", path});
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    QVERIFY(run.err.contains("nothing was sent"));
    QTest::qWait(100);
    QVERIFY(sim.frames.isEmpty());
}

// The same kinds of path as for restore, here as the place to write to. The message has to name
// the path as well as the reason.
void TestKv37Ctl::backupRefusesSpecialFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("a directory") << "directory" << "it is a directory, not a file";
    QTest::newRow("a FIFO") << "fifo" << "it is a FIFO, not a file";
    QTest::newRow("a device") << "device" << "it is a device, not a file";
}

// Refused at once and left as it was, before anything is sent.
void TestKv37Ctl::backupRefusesSpecialFiles()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
    Sim sim;
    QVERIFY(sim.start());
    QTemporaryDir dir;
    QString path = dir.filePath("module.json");
    if (kind == "directory")
        QVERIFY(QDir(dir.path()).mkdir("module.json"));
    else if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
        path = QStringLiteral("/dev/null");
    // The module is running and would answer, so a failure here comes from the path alone, and the
    // empty frame list below shows that the path was checked before the module was read.
    const Run run = sim.run({"backup", path});
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.contains(QStringLiteral("cannot write %1: %2").arg(path, message)), qPrintable(run.err));
    QTest::qWait(100);
    QVERIFY(sim.frames.isEmpty());
    // The directory, FIFO or device must still be there: had the program put a new file in its
    // place, isFile() would now be true.
    QVERIFY(!QFileInfo(path).isFile());
}

// Covers the three outputs of watch for one module: text lines, JSON objects and the CSV record.
// Comparisons use endsWith() because each line starts with a time that the test cannot know.
void TestKv37Ctl::watch()
{
    Sim sim;
    QVERIFY(sim.start());
    sim.module().setRegister(0x0028, 0xF800);
    QTemporaryDir dir;
    const QString csv = dir.filePath("record.csv");
    Run run = sim.run({"watch", "--interval", "0.05", "--count", "3", "--csv", csv});
    // A broken sensor is a valid answer, so the run ends with 0 even though every reading says
    // "sensor fault".
    QCOMPARE(run.status, 0);
    const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines.first().endsWith(" ch1 fault ch2 31.7 module-temp 24.8 sensor fault"), qPrintable(lines.first()));

    // A second run appends to the record; JSON comes one object a line.
    run = sim.run({"--json", "watch", "--interval", "0.05", "--count", "2", "--csv", csv});
    QCOMPARE(run.status, 0);
    const QStringList objects = run.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(objects.size(), 2);
    for (const QString &object : objects) {
        QCOMPARE(jsonOf(object).value("ch2").toDouble(), 31.7);
        QVERIFY(jsonOf(object).value("ch1").isNull());
    }
    QFile file(csv);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList rows = QString::fromUtf8(file.readAll()).split('\n');
    // Three rows from the first run and two from the second, under a single header: the second run
    // must not add another. Splitting at '\n' gives an empty seventh part when the last row is
    // complete.
    QCOMPARE(rows.size(), 7);  // header, five rows, and the end of the last
    QCOMPARE(rows.at(0), QStringLiteral("time,ch1_c,ch2_c,module_c,status"));
    // The empty field after the time is ch1: the record leaves out the value of a broken channel
    // and does not store the word or a number for it.
    QVERIFY2(rows.at(5).endsWith(",,31.7,24.8,sensor fault"), qPrintable(rows.at(5)));
    QVERIFY(rows.at(6).isEmpty());

    // A file that is not a record is left alone.
    const QString other = dir.filePath("notes.txt");
    QFile notes(other);
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.write("my notes\n");
    notes.close();
    // The file has content but no record header, so watch has to stop with status 1 and not append
    // rows to it.
    QCOMPARE(sim.run({"watch", "--count", "1", "--csv", other}).status, 1);
}

// A round reads every module once; a silent module's reading says so and
// sets the exit status, a broken sensor is an answer; each row names its
// module and carries that module's values.
void TestKv37Ctl::watchBus()
{
    // The modules start with different temperatures: 33.7 and 26.8 at address 2, 34.7 and 27.8 at
    // address 3. A reply credited to the wrong module would therefore show in the text.
    Sim sim(9600, {2, 3, 9});
    sim.server.moduleAt(3)->setRegister(0x0028, 0xF800);
    sim.server.line().setModuleFault(9, SimLine::Fault::Silent);
    sim.server.moduleAt(2)->setRegister(0x0028, 263);
    QVERIFY(sim.start());
    QTemporaryDir dir;
    const QString csv = dir.filePath("rack.csv");
    // An interval of 0 starts the rounds back to back, so the second begins while module 9 may
    // still owe an answer. kPatient is left out, so the default reply deadline applies.
    Run run = kv37ctl(sim.port() + QStringList{"watch", "--address", "2,3,9", "--interval", "0", "--count", "2", "--csv", csv});
    // One reading without a reply is enough for status 3, although modules 2 and 3 answered in
    // both rounds.
    QCOMPARE(run.status, 3);
    const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
    // The silent module is asked again only once its late answer can no longer come.
    QCOMPARE(lines.size(), 5);
    QVERIFY2(lines.at(0).endsWith("   2 ch1 26.3 ch2 33.7 module-temp 26.8 ok"), qPrintable(lines.at(0)));
    QVERIFY2(lines.at(1).endsWith("   3 ch1 fault ch2 34.7 module-temp 27.8 sensor fault"), qPrintable(lines.at(1)));
    QVERIFY2(lines.at(2).endsWith("   9 ch1 - ch2 - module-temp - no reply"), qPrintable(lines.at(2)));
    QVERIFY2(run.err.contains("2 round(s), 5 reading(s), 1 without reply"), qPrintable(run.err));

    // Both spellings of an address list are used: "2,3,9" above and the range "2-3" here. Without
    // module 9 each reading gets its answer, so this run ends with 0.
    run = kv37ctl(sim.port() + QStringList{"--json", "watch", "--address", "2-3", "--interval", "0", "--count", "1", "--csv", csv});
    QCOMPARE(run.status, 0);
    const QStringList objects = run.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(objects.size(), 2);
    QCOMPARE(jsonOf(objects.at(0)).value("address").toInt(), 2);
    QCOMPARE(jsonOf(objects.at(0)).value("ch1").toDouble(), 26.3);
    QVERIFY(jsonOf(objects.at(1)).value("ch1").isNull());

    QFile file(csv);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList rows = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    // The header, five rows from the first run and two from the second.
    QCOMPARE(rows.size(), 8);
    QCOMPARE(rows.at(0), QStringLiteral("time,address,ch1_c,ch2_c,module_c,status"));
    QVERIFY2(rows.at(1).endsWith(",2,26.3,33.7,26.8,ok"), qPrintable(rows.at(1)));
    // The row of a silent module keeps its address and leaves its three temperatures empty, so the
    // number of fields is the same as in the other rows.
    QVERIFY2(rows.at(3).endsWith(",9,,,,no reply"), qPrintable(rows.at(3)));
    // A record of one module is no record of a bus, nor the other way round.
    QCOMPARE(sim.run({"watch", "--count", "1", "--csv", csv}).status, 1);
}

// Interrupts an endless watch and checks that it ends by itself, with status 0 and a complete
// record. The program is started with QProcess here because the test needs its process id while it
// runs.
void TestKv37Ctl::watchEndsCleanlyOnCtrlC()
{
    Sim sim;
    QVERIFY(sim.start());
    QTemporaryDir dir;
    const QString csv = dir.filePath("record.csv");
    QProcess process;
    process.start(QStringLiteral(KV37CTL_PATH), sim.port() + kPatient + QStringList{"watch", "--interval", "0.05", "--csv", csv});
    QFile file(csv);
    // Counts the lines in the record so far. Until the program has created the file, open() fails
    // and the count is 0. It is closed again each time so that the next call reads from the start.
    const auto rows = [&file] {
        file.open(QIODevice::ReadOnly);
        const int n = int(file.readAll().count('\n'));
        file.close();
        return n;
    };
    // Three lines are the header and two readings, so the signal arrives in the middle of
    // recording and not during start-up. qWaitFor() also lets the simulator answer, which a
    // blocking wait such as waitForFinished() would not.
    QVERIFY(QTest::qWaitFor([&] { return rows() >= 3; }, kRunDeadlineMs));
    ::kill(pid_t(process.processId()), SIGINT);
    QVERIFY(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, kRunDeadlineMs));
    // Death by the signal would be reported as CrashExit, so NormalExit proves that the program
    // handled it.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QVERIFY(process.readAllStandardError().contains("stopped after"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray record = file.readAll();
    QVERIFY(record.endsWith("ok\n"));
    // Each reading printed has its row in the record, and the header is the one line more. A
    // reading dropped on the way out would upset the sum.
    QCOMPARE(int(record.count('\n')), int(process.readAllStandardOutput().count('\n')) + 1);
}

// Both channels are broken at once, but the status is written a single time. Joining two statuses
// with a comma would add a sixth field and shift the columns for whoever reads the record.
void TestKv37Ctl::watchRecordsTwoFaultsInOneField()
{
    Sim sim;
    QVERIFY(sim.start());
    sim.module().setRegister(0x0028, 0xF800);
    sim.module().setRegister(0x0029, 0xF800);
    QTemporaryDir dir;
    const QString csv = dir.filePath("record.csv");
    const Run run = sim.run({"watch", "--count", "1", "--csv", csv});
    QCOMPARE(run.status, 0);
    QVERIFY2(run.out.endsWith(" ch1 fault ch2 fault module-temp 24.8 sensor fault\n"), qPrintable(run.out));
    QFile file(csv);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList rows = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), 2);
    // The console's word for it, in the record's five fields.
    QVERIFY2(rows.at(1).endsWith(",,,24.8,sensor fault"), qPrintable(rows.at(1)));
    // Four commas make five fields: time, two channels, module temperature and status.
    QCOMPARE(rows.at(1).count(','), 4);
}

// The record's status and values as the console's monitoring window writes them.
void TestKv37Ctl::watchSpeaksTheConsolesWords_data()
{
    // The fault is kept as an int and cast back in the test, so the enum does not have to be made
    // known to Qt's type system.
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("moduleMissing");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("fields");  // of the record's row, after the time
    QTest::addColumn<QString>("printed"); // the end of the line on stdout
    using F = SimServer::Fault;
    // Only the module temperature's register is gone. The two channels keep their values, the
    // missing one is left empty in the record and printed as "-", and the refusal gives status 4.
    QTest::newRow("module temperature missing")
        << int(F::None) << true << 4 << ",25.3,31.7,,exception 02" << "ch1 25.3 ch2 31.7 module-temp - exception 02";
    // With no usable reply all three values stay empty: the four commas stand between the time,
    // the three empty values and the status.
    QTest::newRow("wrong check bytes") << int(F::BadCrc) << false << 5 << ",,,,bad crc"
                                       << "ch1 - ch2 - module-temp - bad crc";
    QTest::newRow("silent") << int(F::Silent) << false << 3 << ",,,,no reply" << "ch1 - ch2 - module-temp - no reply";
}

void TestKv37Ctl::watchSpeaksTheConsolesWords()
{
    QFETCH(int, fault);
    QFETCH(bool, moduleMissing);
    QFETCH(int, status);
    QFETCH(QString, fields);
    QFETCH(QString, printed);
    Sim sim;
    sim.server.setFault(SimServer::Fault(fault));
    if (moduleMissing)
        sim.module().removeRegister(0x0005);
    QVERIFY(sim.start());
    QTemporaryDir dir;
    const QString csv = dir.filePath("record.csv");
    // One attempt of 300 ms is enough, since these faults are permanent and a retry would only
    // make the test longer. These options follow the 3000 ms from run() and so replace it.
    const Run run = sim.run({"--timeout", "300", "--retries", "0", "watch", "--count", "1", "--csv", csv});
    QCOMPARE(run.status, status);
    QVERIFY2(run.out.endsWith(" " + printed + "\n"), qPrintable(run.out));
    QFile file(csv);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList rows = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), 2);
    QVERIFY2(rows.at(1).endsWith(fields), qPrintable(rows.at(1)));
}

// Kinds of path that cannot hold a record. /dev/full is one that can be opened for writing but
// then fails each write as if the disk were full.
void TestKv37Ctl::watchRefusesWhatIsNotAFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("device") << "device";
    QTest::newRow("fifo") << "fifo";
    QTest::newRow("folder") << "folder";
}

// Refused at once, before the port is opened: nothing spins on /dev/full, nothing blocks on a FIFO.
void TestKv37Ctl::watchRefusesWhatIsNotAFile()
{
    QFETCH(QString, kind);
    Sim sim;
    QVERIFY(sim.start());
    QTemporaryDir dir;
    QString path = dir.filePath("record.csv");
    if (kind == "device")
        path = "/dev/full";
    else if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
        QVERIFY(QDir(dir.path()).mkdir("record.csv"));
    const Run run = sim.run({"watch", "--count", "2", "--csv", path});
    QCOMPARE(run.status, 1);
    // The same message for all three kinds, unlike backup and restore, which say whether the path
    // is a directory, a FIFO or a device.
    QVERIFY2(run.err.contains(path + " is not a regular file"), qPrintable(run.err));
    QVERIFY(run.out.isEmpty());
    QTest::qWait(100);
    QVERIFY(sim.frames.isEmpty());
}

// A file size limit plays the full disk: the second row does not fit whole.
void TestKv37Ctl::watchOnAFullDisk()
{
    Sim sim;
    QVERIFY(sim.start());
    QTemporaryDir dir;
    const QString csv = dir.filePath("record.csv");
    QProcess process;
    // Runs in the child process before the program starts, so the limit does not touch the test
    // itself. An ignored signal stays ignored across exec; with its default action SIGXFSZ would
    // kill the program before it could report anything.
    process.setChildProcessModifier([] {
        // The limit makes a write that crosses it fail with EFBIG, as ENOSPC on a full disk.
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit {};
        // 109 bytes in all: enough for the header and one row, but not for two. If the header or
        // the row format changes length, this sum has to be adjusted so that the limit still falls
        // inside the second row.
        limit.rlim_cur = limit.rlim_max = 34 + 50 + 25;  // the header, a row and part of the next
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    process.start(QStringLiteral(KV37CTL_PATH),
                  sim.port() + kPatient + QStringList{"watch", "--interval", "0.05", "--count", "5", "--csv", csv});
    QVERIFY(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, kRunDeadlineMs));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitCode(), 1);
    QVERIFY2(err.contains("cannot write " + csv + ": the file is larger than"), qPrintable(err));
    QVERIFY2(err.contains("recording stopped after 1 row(s)"), qPrintable(err));
    QFile file(csv);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray record = file.readAll();
    file.close();
    // Only the header and the first row remain, and the file ends with a complete line. What was
    // written of the second row has been taken back, so a later run can append without joining two
    // rows.
    QCOMPARE(int(record.count('\n')), 2);
    QVERIFY(record.endsWith("ok\n"));

    // Room again: the record goes on, every row whole.
    const Run run = sim.run({"watch", "--interval", "0.05", "--count", "2", "--csv", csv});
    QCOMPARE(run.status, 0);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList rows = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    // The header, the one row kept and two new ones. The header also has four commas, so the loop
    // below can treat all lines alike.
    QCOMPARE(rows.size(), 4);
    for (const QString &row : rows)
        QCOMPARE(row.count(','), 4);
}

// Scans one port at one speed and expects a line for each module, in order of address, with port,
// speed, address and id. 247 is the highest station address in Modbus, so the end of the range is
// tested too.
void TestKv37Ctl::scanFindsTheModulesOfABus()
{
    Sim bus(19200, {1, 5, 247});
    QVERIFY(bus.start());
    // Called without run(), because scan takes its ports from --ports and not from --port. A short
    // deadline matters here: six of the nine addresses are empty, and each of them costs the full
    // wait for every attempt.
    const Run run = kv37ctl({"scan", "--ports", bus.server.slavePath(), "--bauds", "19200", "--addresses",
                             "1-6,245-247", "--timeout", "300", "--retries", "1"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QStringList expected;
    for (quint8 address : {1, 5, 247}) {
        // The id is read from each simulated module and not written out, so a line that pairs an
        // address with another module's id fails.
        expected << QStringLiteral("%1 19200 %2 %3").arg(bus.server.slavePath()).arg(address)
                        .arg(bus.server.moduleAt(address)->registerValue(0x0021));
    }
    QCOMPARE(run.out.split('\n', Qt::SkipEmptyParts), expected);
    // 1-6 gives six addresses and 245-247 gives three, so nine are tried and three answer.
    QVERIFY(run.err.contains("at 19200 bit/s: 9 addresses"));
    QVERIFY(run.err.contains("at 19200 bit/s: 3 found"));
}

// Checks the module's own state after each command as well as what the program reports. Switching
// on comes first, so that switching off is a real change.
void TestKv37Ctl::debugMode()
{
    Sim sim;
    QVERIFY(sim.start());
    QCOMPARE(sim.run({"debug", "on"}).out, QStringLiteral("debug on\n"));
    QVERIFY(sim.module().debugMode());
    QCOMPARE(sim.run({"debug", "off"}).status, 0);
    QVERIFY(!sim.module().debugMode());
}

// Runs once without a station address and once with it, as the program may have different means of
// telling an echo from a reply in the two cases.
void TestKv37Ctl::adapterWithLocalEcho_data()
{
    QTest::addColumn<QStringList>("station");
    QTest::newRow("any station") << QStringList();
    QTest::newRow("station 1") << QStringList{"--address", "1"};
}

void TestKv37Ctl::adapterWithLocalEcho()
{
    QFETCH(QStringList, station);
    Sim sim;
    QVERIFY(sim.start());
    sim.server.setFault(SimServer::Fault::LocalEcho);
    // The normal Modbus reply to a single register write repeats the request byte for byte, so the
    // echo looks just like an acknowledgement. With no retries allowed, the program has to get
    // past the echo at the first attempt.
    Run run = sim.run(station + QStringList{"--retries", "0", "set", "offset2", "-3.5"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QCOMPARE(run.out, QStringLiteral("offset2 -3.5\n"));
    QCOMPARE(sim.module().registerValue(0x01F5), quint16(-35));
    run = sim.run(station + QStringList{"--retries", "0", "read"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QCOMPARE(run.out, QStringLiteral("ch1 25.3\nch2 31.7\nmodule-temp 24.8\n"));
}

// Goes through the ways of finding a port when none is given, with the console's settings changed
// step by step: nothing stored, a position only, a name with its device, and a name that now
// points elsewhere. Each step builds on the settings left by the one before.
void TestKv37Ctl::consoleLastPortIsTheDefault()
{
    Sim sim;
    Sim other;
    QVERIFY(sim.start());
    QVERIFY(other.start());
    // This test's own settings home (XDG_CONFIG_HOME), as the console keeps them.
    QSettings console(QSettings::NativeFormat, QSettings::UserScope, "kv37console", "kv37console");
    console.setValue("Ports/COM1", sim.server.slavePath());
    // Starts from a known state, since the settings file outlives a single test and may hold a
    // port from an earlier run.
    console.remove("Config/ComPort");
    console.remove("Config/OpenedPort");
    // The program is another process and sees only what is in the file; without sync() the changes
    // could still be in this process's memory.
    console.sync();
    Run run = kv37ctl(kPatient + QStringList{"get", "id"});
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.contains("no --port given"), qPrintable(run.err));

    // A position in the console's list alone may be another port today.
    console.setValue("Config/ComPort", "1");
    console.sync();
    run = kv37ctl(kPatient + QStringList{"get", "id"});
    // Status 2, as for a port that cannot be opened; the case before, with nothing stored at all,
    // counts as a mistake in the command and gives 1.
    QCOMPARE(run.status, 2);
    QVERIFY2(run.err.contains("keeps only the position"), qPrintable(run.err));

    // The name the console opened, while it names the device it named then.
    storeOpenedPort(console, "COM1", sim.server.slavePath());
    run = kv37ctl(kPatient + QStringList{"get", "id"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QCOMPARE(run.out, QStringLiteral("id 46819\n"));
    // A console name given with --port is looked up in the same list, so COM1 reaches the
    // simulator's device.
    QCOMPARE(kv37ctl(kPatient + QStringList{"--port", "COM1", "get", "id"}).out, QStringLiteral("id 46819\n"));

    // COM1 now names another module: nothing goes to it.
    console.setValue("Ports/COM1", other.server.slavePath());
    console.sync();
    run = kv37ctl(kPatient + QStringList{"get", "id"});
    QCOMPARE(run.status, 2);
    // COM1 was opened as the first simulator's device and now leads to the second. The message
    // names the new device, and the empty frame list below proves that the program did not try it.
    QVERIFY2(run.err.contains(QStringLiteral("but COM1 is now %1").arg(other.server.slavePath())), qPrintable(run.err));
    QTest::qWait(100);
    QVERIFY(other.frames.isEmpty());
    console.remove("Ports/COM1");
    console.remove("Config/ComPort");
    console.remove("Config/OpenedPort");
}

// The user typed COM7, but the missing device has another name, so the message has to give both
// for the user to find the wrong entry.
void TestKv37Ctl::openFailureNamesTheMappedDevice()
{
    // This test's own settings home (XDG_CONFIG_HOME), as the console keeps them.
    QSettings console(QSettings::NativeFormat, QSettings::UserScope, "kv37console", "kv37console");
    console.setValue("Ports/COM7", "/dev/ttyUSB-kv37-absent");
    console.sync();
    const Run run = kv37ctl({"--port", "COM7", "read"});
    // Removed before the checks, because a failed check leaves the test function at once and would
    // keep the entry in the settings for later tests.
    console.remove("Ports/COM7");
    console.sync();
    QCOMPARE(run.status, 2);
    QVERIFY2(run.err.contains("cannot open COM7 (/dev/ttyUSB-kv37-absent): no such device"), qPrintable(run.err));
}

// A module that answers late, or sends every reply twice: each value read,
// saved and written is the one meant, never another register's.
void TestKv37Ctl::modulesThatAnswerLateOrTwice_data()
{
    // Delay and options go together: the same fault is harmless or forces retries depending on
    // whether the delay is shorter or longer than the deadline.
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("delay");
    QTest::addColumn<QStringList>("options");
    QTest::newRow("150 ms late, the default deadline") << int(SimServer::Fault::Late) << 150 << QStringList();
    // Every first attempt times out; the answer that comes while the retry waits is taken for it.
    QTest::newRow("400 ms late, a deadline of 200 ms")
        << int(SimServer::Fault::Late) << 400 << QStringList{"--timeout", "200"};
    // The second copy arrives when the program has already moved on. A Modbus reply to a register
    // read does not say which register it is for, so a copy left in the buffer could pass as the
    // answer to the next question.
    QTest::newRow("every reply twice") << int(SimServer::Fault::Twice) << 0 << QStringList();
}

void TestKv37Ctl::modulesThatAnswerLateOrTwice()
{
    QFETCH(int, fault);
    QFETCH(int, delay);
    QFETCH(QStringList, options);
    Sim sim;
    QVERIFY(sim.start());
    sim.server.setFault(SimServer::Fault(fault));
    sim.server.setLateMs(delay);
    for (const auto &[reg, value] : kOtherValues)
        sim.module().setRegister(reg, value);
    // Leaves out kPatient: with its 3000 ms deadline in place the first row would no longer test
    // the default one.
    const auto run = [&](const QStringList &arguments) { return kv37ctl(sim.port() + options + arguments); };
    // What the module holds at this moment, decoded with the program's own table of settings, as
    // text and as JSON. It reads the register when called, so it has to be used before the
    // registers are changed below. The name must be in the table, as the result of the lookup is
    // used directly.
    const auto held = [&](const char *name) {
        const NamedSetting &setting = *findSetting(QLatin1String(name));
        return decodeSetting(setting, sim.module().registerValue(setting.reg));
    };

    // The three registers hold different words, -15, 27 and 0x1E, so an answer that slips by one
    // question shows as a wrong value.
    Run result = run({"get", "offset1", "offset2", "sensor-type"});
    QVERIFY2(result.status == 0, qPrintable(result.err));
    QCOMPARE(result.out, QStringLiteral("offset1 %1\noffset2 %2\nsensor-type %3\n")
                             .arg(held("offset1").text, held("offset2").text, held("sensor-type").text));

    QTemporaryDir dir;
    const QString file = dir.filePath("module.json");
    result = run({"backup", file});
    QVERIFY2(result.status == 0, qPrintable(result.err));
    QFile saved(file);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QJsonObject settings = QJsonDocument::fromJson(saved.readAll()).object().value("settings").toObject();
    QCOMPARE(settings.size(), 17);
    // Compares each saved setting and not just their number, since a late reply filed under the
    // next name would still leave 17 entries.
    for (auto it = settings.begin(); it != settings.end(); ++it)
        QVERIFY2(it.value() == held(qPrintable(it.key())).json, qPrintable(it.key()));

    // Three settings changed since: restore writes each back, and only those.
    sim.module().setRegister(0x01F5, 0);
    // 1234 becomes 0 here and 0 becomes 1 on the next line, so that together with offset2 three
    // registers no longer match the backup.
    sim.module().setRegister(0x021C, 0);
    sim.module().setRegister(0x0244, 1);
    const int writes = sim.writes();
    result = run({"restore", file});
    QVERIFY2(result.status == 0, qPrintable(result.err));
    for (const auto &[reg, value] : kOtherValues)
        QCOMPARE(sim.module().registerValue(reg), value);
    QCOMPARE(result.out.count(" written: "), 3);
    // At least three and not exactly three: when a reply misses its deadline the retry sends the
    // same write again, and the simulator counts both. The number of settings reported as written
    // stays exact.
    QVERIFY(sim.writes() - writes >= 3);
}

// Creates a QCoreApplication, which gives the simulator its event loop without needing a display.
// The .moc file is included below because the class with Q_OBJECT is defined in this source file
// and not in a header.
QTEST_GUILESS_MAIN(TestKv37Ctl)
#include "tst_kv37ctl.moc"
