#include "fake_module.h"
#include "kv37ctl.h"
#include "qt_sio.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

// kv37ctl's commands over the fake line and clock, against a module that
// answers in the manner of one in the field.

namespace {

// A value of its own in every register, and neighbours in reading order that
// differ, so that an answer taken for the wrong request shows.
const QList<QPair<const char *, quint16>> kModuleValues = {
    {"ch1", 253},          {"ch2", 317},           {"module-temp", 248},  {"offset1", 111},
    {"offset2", 222},      {"sensor-type", 0x13},  {"out1-high", 1234},   {"out2-high", 2345},
    {"out1-low", quint16(-100)}, {"out2-low", 77}, {"out1-value", 4000},  {"out2-value", 12},
    {"out1-full-scale", 999}, {"out2-full-scale", quint16(-3)}, {"out1-mode", 1}, {"out2-mode", 0},
    {"address", 17},       {"baud", 6},            {"parity", 2},         {"stop-bits", 0},
    {"id", 46819},
};

struct CtlRun {
    int status = -1;
    QString out;
    QString err;
};

// A module on COM1 of the fake line, and kv37ctl run against it.
struct Bench {
    FakeClock clock;
    FakeModule module{clock};
    QTemporaryDir dir;
    QStringList port{"--port", "COM1"};

    Bench()
    {
        for (const auto &[name, value] : kModuleValues)
            module.registers.insert(findSetting(QLatin1String(name))->reg, value);
    }

    // A backup file of these settings, in the bench's folder.
    QString backupFile(const QJsonObject &settings)
    {
        const QString path = dir.filePath(QStringLiteral("restore.json"));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(QJsonDocument(QJsonObject{{"format", "kv37ctl backup"}, {"version", 1}, {"settings", settings}})
                       .toJson());
        return path;
    }

    CtlRun run(const QStringList &arguments)
    {
        const ParsedArguments parsed = parseCtlArguments(QStringList{"kv37ctl"} + port + arguments);
        CtlRun result;
        if (parsed.action != ParsedArguments::Run) {
            result.err = parsed.message;
            return result;
        }
        QSettings settings(dir.filePath(QStringLiteral("kv37console.conf")), QSettings::IniFormat);
        PortDirectory ports(settings);
        QTextStream out(&result.out);
        QTextStream err(&result.err);
        Kv37Ctl ctl(parsed.options, module, ports, nullptr, out, err, clock.source());
        result.status = ctl.run();
        out.flush();
        err.flush();
        return result;
    }

    // What the module holds in this setting, as kv37ctl shows it, and as a backup keeps it.
    DecodedSetting held(const QString &name) const
    {
        const NamedSetting &setting = *findSetting(name);
        return decodeSetting(setting, module.registers.value(setting.reg));
    }
    QJsonValue saved(const QString &name) const
    {
        const NamedSetting &setting = *findSetting(name);
        return backupValue(setting, module.registers.value(setting.reg));
    }
};

} // namespace

class TestCtlFakeLine : public QObject
{
    Q_OBJECT

private slots:
    void valuesFromModulesInTheField_data();
    void valuesFromModulesInTheField();
    void scanFindsSlowModules();
    void modulesOfEveryMannerNeverGiveAWrongValue();
    void restoreSaysWhatTheModuleNowHolds_data();
    void restoreSaysWhatTheModuleNowHolds();
    void oddValuesAreRestoredAsTheModuleHeldThem();
    void readNamesWhatFailed_data();
    void readNamesWhatFailed();
    void writeNotConfirmed_data();
    void writeNotConfirmed();
    void severalModulesHintOnlyWhereTheyCanBeTheCause_data();
    void severalModulesHintOnlyWhereTheyCanBeTheCause();
    void defaultPortOnlyWhileItNamesTheSameDevice_data();
    void defaultPortOnlyWhileItNamesTheSameDevice();
};

void TestCtlFakeLine::valuesFromModulesInTheField_data()
{
    QTest::addColumn<QString>("manner");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("getStatus");     // of get offset1 offset2
    QTest::addColumn<int>("backupStatus");

    QTest::newRow("answers at once") << "" << QStringList() << 0 << 0;
    QTest::newRow("answers after 150 ms") << "late 150" << QStringList() << 0 << 0;
    QTest::newRow("answers after 150 ms, as json") << "late 150" << QStringList{"--json"} << 0 << 0;
    QTest::newRow("answers after 1 s") << "late 1000" << QStringList() << 0 << 0;
    // A deadline shorter than the module takes: a clear failure or right values.
    QTest::newRow("answers after 150 ms, deadline 100 ms, 3 retries")
        << "late 150" << QStringList{"--timeout", "100", "--retries", "3"} << 0 << 0;
    QTest::newRow("answers after 1 s, deadline 300 ms")
        << "late 1000" << QStringList{"--timeout", "300", "--retries", "0"} << 3 << 3;
    QTest::newRow("answers twice") << "twice 0" << QStringList() << 0 << 0;
    QTest::newRow("answers twice, 10 ms apart") << "twice 10" << QStringList() << 0 << 0;
    QTest::newRow("answers twice, late") << "twice 0, late 150" << QStringList{"--timeout", "100"} << 0 << 0;
    QTest::newRow("answers twice, 100 ms apart") << "twice 100" << QStringList() << 0 << 0;
    QTest::newRow("answers twice, 300 ms apart, late") << "twice 300, late 150" << QStringList() << 0 << 0;
    // Answers with the same bytes, each its own: none may be lost for a copy.
    QTest::newRow("every setting 0") << "zeros" << QStringList() << 0 << 0;
    QTest::newRow("every setting 0, answers twice") << "zeros, twice 10" << QStringList() << 0 << 0;
    QTest::newRow("every setting 0, late") << "zeros, late 150" << QStringList{"--timeout", "100"} << 0 << 0;
    QTest::newRow("noise glued before") << "noise before" << QStringList() << 5 << 5;
    QTest::newRow("noise glued after") << "noise after" << QStringList() << 5 << 5;
    // offset1 and offset2 are neighbours: one request, which it answers.
    QTest::newRow("answers once, then never") << "once" << QStringList() << 0 << 3;
    QTest::newRow("adapter echoes") << "echo" << QStringList() << 0 << 0;
    QTest::newRow("adapter echoes, module late") << "echo, late 150" << QStringList() << 0 << 0;
}

void TestCtlFakeLine::valuesFromModulesInTheField()
{
    QFETCH(QString, manner);
    QFETCH(QStringList, options);
    QFETCH(int, getStatus);
    QFETCH(int, backupStatus);

    const auto play = [&manner](Bench &bench) {
        FakeModule::Manner &m = bench.module.manner;
        for (const QString &part : manner.split(QStringLiteral(", "), Qt::SkipEmptyParts)) {
            const QStringList words = part.split(QLatin1Char(' '));
            if (part == QLatin1String("zeros")) {
                for (const NamedSetting *setting : writableSettings())
                    bench.module.registers[setting->reg] = 0;
            } else if (words.at(0) == QLatin1String("late")) {
                m.answerAfterMs = words.at(1).toUInt();
            } else if (words.at(0) == QLatin1String("twice")) {
                m.twice = true;
                m.copyGapMs = words.at(1).toUInt();
            } else if (part == QLatin1String("noise before")) {
                m.noiseBefore = QByteArray::fromHex("5AC3A5113C");
            } else if (part == QLatin1String("noise after")) {
                m.noiseAfter = QByteArray::fromHex("5AC3A5113C");
            } else if (part == QLatin1String("once")) {
                m.answers = 1;
            } else if (part == QLatin1String("echo")) {
                m.echo = true;
            }
        }
    };
    const bool json = options.contains(QStringLiteral("--json"));

    // get: each value printed is the one its register holds.
    Bench get;
    play(get);
    CtlRun run = get.run(options + QStringList{"get", "offset1", "offset2"});
    QVERIFY2(run.status == getStatus, qPrintable(run.err));
    QStringList shown;
    if (json) {
        const QJsonObject object = QJsonDocument::fromJson(run.out.toUtf8()).object();
        for (const char *name : {"offset1", "offset2"}) {
            if (object.contains(QLatin1String(name)) && !object.value(QLatin1String(name)).isNull()) {
                QCOMPARE(object.value(QLatin1String(name)), get.held(QLatin1String(name)).json);
                shown << QLatin1String(name);
            }
        }
    } else {
        for (const QString &line : run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList words = line.split(QLatin1Char(' '));
            QCOMPARE(words.size(), 2);
            QCOMPARE(words.at(1), get.held(words.at(0)).text);
            shown << words.at(0);
        }
    }
    if (getStatus == 0)
        QCOMPARE(shown, (QStringList{"offset1", "offset2"}));

    // backup: a file only when every setting was read, each the module's.
    Bench backup;
    play(backup);
    const QString path = backup.dir.filePath(QStringLiteral("module.json"));
    run = backup.run(options + QStringList{"backup", path});
    QVERIFY2(run.status == backupStatus, qPrintable(run.err));
    QCOMPARE(QFile::exists(path), backupStatus == 0);
    if (backupStatus != 0)
        return;
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject document = QJsonDocument::fromJson(file.readAll()).object();
    QCOMPARE(document.value("id").toInt(), 46819);
    const QJsonObject settings = document.value("settings").toObject();
    QCOMPARE(settings.size(), 17);
    for (auto it = settings.begin(); it != settings.end(); ++it)
        QVERIFY2(it.value() == backup.saved(it.key()), qPrintable(it.key()));
}

// Modules that answer after the scan's short deadline are found all the same,
// at the address they answered for, the last one too.
void TestCtlFakeLine::scanFindsSlowModules()
{
    Bench bus;
    bus.module.stations = {3, 8};
    bus.module.manner.answerAfterMs = 300;
    bus.port.clear();
    const CtlRun run = bus.run({"scan", "--ports", "COM1", "--bauds", "9600", "--addresses", "1-8"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QCOMPARE(run.out, QStringLiteral("COM1 9600 3 46819\nCOM1 9600 8 46819\n"));
    QCOMPARE(run.err.count("answered after its deadline"), 2);
    QVERIFY2(run.err.contains("COM1 at 9600 bit/s: 2 found"), qPrintable(run.err));
    QVERIFY2(!run.err.contains("a reply from station"), qPrintable(run.err));
    // Each address asked once: a late answer is not a reason to ask again.
    QCOMPARE(bus.module.requests.size(), 8);
}

// Modules that answer within a second, twice with any gap up to a second,
// behind an echo, glued to noise, or that stop answering, with register
// values that repeat, under any deadline and retries: backup and get give
// the module's values or fail. (One that sends twice and then falls silent
// is left out: its last copy, when it has the bytes of the next answer's
// due, cannot be told from that answer.) A fixed seed: the same runs each time.
void TestCtlFakeLine::modulesOfEveryMannerNeverGiveAWrongValue()
{
    QRandomGenerator random(14);
    int done = 0;
    for (int run = 0; run < 300; ++run) {
        Bench bench;
        FakeModule::Manner &m = bench.module.manner;
        m.answerAfterMs = random.bounded(3) == 0 ? random.bounded(1000) : random.bounded(40);
        m.twice = random.bounded(3) == 0;
        m.copyGapMs = random.bounded(2) == 0 ? random.bounded(30) : random.bounded(1000);
        m.echo = random.bounded(4) == 0;
        if (random.bounded(8) == 0)
            m.noiseBefore = QByteArray(1 + random.bounded(3), char(random.bounded(256)));
        if (random.bounded(8) == 0)
            m.noiseAfter = QByteArray(1, char(random.bounded(256)));
        if (!m.twice && random.bounded(8) == 0)
            m.answers = random.bounded(20);
        if (random.bounded(3) == 0) {
            for (const NamedSetting *setting : writableSettings())
                bench.module.registers[setting->reg] = quint16(random.bounded(3));
        }
        QStringList options{"--retries", QString::number(random.bounded(4))};
        if (random.bounded(2) == 0)
            options << "--timeout" << QString::number(50 + random.bounded(1500));
        const QString manner = QStringLiteral("run %1: answer after %2 ms, twice %3 (gap %4 ms), echo %5, noise %6 %7, "
                                              "answers %8, %9")
                                   .arg(run).arg(m.answerAfterMs).arg(m.twice).arg(m.copyGapMs).arg(m.echo)
                                   .arg(QString::fromLatin1(m.noiseBefore.toHex()), QString::fromLatin1(m.noiseAfter.toHex()))
                                   .arg(m.answers).arg(options.join(QLatin1Char(' ')));

        if (random.bounded(2) == 0) {
            const QString path = bench.dir.filePath(QStringLiteral("module.json"));
            const CtlRun result = bench.run(options + QStringList{"backup", path});
            QVERIFY2((result.status == 0) == QFile::exists(path), qPrintable(manner));
            if (result.status != 0)
                continue;
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QJsonObject settings = QJsonDocument::fromJson(file.readAll()).object().value("settings").toObject();
            QCOMPARE(settings.size(), 17);
            for (auto it = settings.begin(); it != settings.end(); ++it)
                QVERIFY2(it.value() == bench.saved(it.key()), qPrintable(manner + ": " + it.key()));
        } else {
            QStringList names;
            for (int i = random.bounded(1, 6); i > 0; --i)
                names << QLatin1String(kModuleValues.at(random.bounded(int(kModuleValues.size()))).first);
            const CtlRun result = bench.run(options + QStringList{"get"} + names);
            for (const QString &line : result.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
                const QString name = line.section(QLatin1Char(' '), 0, 0);
                QVERIFY2(line.section(QLatin1Char(' '), 1) == bench.held(name).text, qPrintable(manner + ": " + line));
            }
            if (result.status != 0)
                continue;
        }
        ++done;
    }
    // Most runs give values; the rest fail clearly.
    QVERIFY2(done > 200, qPrintable(QString::number(done)));
}

// The line dies part-way: each setting is reported as written and read
// back, written but not confirmed, failed, or not tried.
void TestCtlFakeLine::restoreSaysWhatTheModuleNowHolds_data()
{
    QTest::addColumn<int>("answers");  // requests the module answers before it falls silent
    QTest::addColumn<QStringList>("report");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("offset1");  // what the module holds afterwards, in tenths

    QTest::newRow("silent from the start")
        << 0
        << QStringList{"offset1 failed: no reply reading it; nothing written",
                       "offset2 not tried: the restore stopped at offset1",
                       "sensor-type not tried: the restore stopped at offset1"}
        << 3 << 111;
    QTest::newRow("the write goes unanswered")
        << 1
        << QStringList{"offset1 not confirmed: no reply writing 1.5; it may hold 1.5 or still 11.1",
                       "offset2 not tried: the restore stopped at offset1",
                       "sensor-type not tried: the restore stopped at offset1"}
        << 3 << 15;
    QTest::newRow("the write acknowledged, its read-back unanswered")
        << 2
        << QStringList{"offset1 not confirmed: the module acknowledged the write of 1.5, but reading it back: no reply; "
                       "it may hold 1.5 or still 11.1",
                       "offset2 not tried: the restore stopped at offset1",
                       "sensor-type not tried: the restore stopped at offset1"}
        << 3 << 15;
    QTest::newRow("silent after the first setting")
        << 3
        << QStringList{"offset1 written: 1.5, was 11.1", "offset2 failed: no reply reading it; nothing written",
                       "sensor-type not tried: the restore stopped at offset2"}
        << 3 << 15;
    QTest::newRow("answers throughout")
        << -1
        << QStringList{"offset1 written: 1.5, was 11.1", "offset2 written: 2.5, was 22.2", "sensor-type written: K, was S"}
        << 0 << 15;
}

void TestCtlFakeLine::restoreSaysWhatTheModuleNowHolds()
{
    QFETCH(int, answers);
    QFETCH(QStringList, report);
    QFETCH(int, status);
    QFETCH(int, offset1);
    for (const bool json : {false, true}) {
        Bench bench;
        bench.module.manner.answers = answers;
        const QString file = bench.backupFile({{"sensor-type", "K"}, {"offset2", 2.5}, {"offset1", 1.5}});
        const CtlRun run = bench.run(QStringList{"--retries", "0"} + (json ? QStringList{"--json"} : QStringList())
                                     + QStringList{"restore", file});
        QCOMPARE(run.status, status);
        QCOMPARE(int(bench.module.registers.value(0x01F4)), offset1);
        if (!json) {
            QCOMPARE(run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts), report);
            continue;
        }
        QStringList lines;
        for (const QJsonValue &result : QJsonDocument::fromJson(run.out.toUtf8()).object().value("results").toArray()) {
            const QJsonObject o = result.toObject();
            lines << o.value("name").toString() + ' ' + o.value("result").toString() + ": " + o.value("detail").toString();
        }
        QCOMPARE(lines, report);
    }
}

// Values a module can hold though no PC port can use them, or that its list
// has no name for: backup keeps them, and restore writes them back as they
// were, with a word of warning, while set still refuses them.
void TestCtlFakeLine::oddValuesAreRestoredAsTheModuleHeldThem()
{
    Bench source;
    source.module.registers[findSetting("baud")->reg] = 8;         // 43000
    source.module.registers[findSetting("stop-bits")->reg] = 1;    // 1.5
    source.module.registers[findSetting("sensor-type")->reg] = 5;  // no such code
    const QString path = source.dir.filePath(QStringLiteral("odd.json"));
    CtlRun run = source.run({"backup", path});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject settings = QJsonDocument::fromJson(file.readAll()).object().value("settings").toObject();
    QCOMPARE(settings.value("baud"), QJsonValue(43000));
    QCOMPARE(settings.value("stop-bits"), QJsonValue(1.5));
    QCOMPARE(settings.value("sensor-type"), QJsonValue(QJsonObject{{"raw", 5}}));

    Bench target;
    run = target.run({"restore", path});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    for (const char *name : {"baud", "stop-bits", "sensor-type"}) {
        const quint16 reg = findSetting(QLatin1String(name))->reg;
        QCOMPARE(target.module.registers.value(reg), source.module.registers.value(reg));
    }
    QVERIFY(run.out.contains("baud written: 43000, was 19200\n"));
    QVERIFY(run.out.contains("stop-bits written: 1.5, was 1\n"));
    QVERIFY2(run.err.contains("note: baud 43000 is restored as the module held it, but this computer's serial layer "
                              "has no 43000 bit/s"), qPrintable(run.err));
    QVERIFY(run.err.contains("note: stop-bits 1.5 is restored as the module held it, but no PC serial port runs 1.5 stop bits"));
    QVERIFY(run.err.contains("note: sensor-type holds a value its list has no name for (5): written as it is"));
    QCOMPARE(target.run({"set", "baud", "43000"}).status, -1);  // refused before it runs
}

// read prints what it read and names what failed, as get does.
void TestCtlFakeLine::readNamesWhatFailed_data()
{
    QTest::addColumn<int>("missing");  // a register the module lacks; 0 for none
    QTest::addColumn<int>("answers");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("plain");
    QTest::addColumn<QString>("json");  // name=value or name=null/status, space-separated
    QTest::addColumn<QString>("message");

    QTest::newRow("no module-temperature register")
        << 0x0005 << -1 << 4 << "ch1 25.3\nch2 31.7\n"
        << "ch1=25.3 ch2=31.7 module-temp=null/illegal data address (exception 02)"
        << "refused reading the module temperature: illegal data address (exception 02)";
    // The pair refused, each channel is asked alone: channel 2 is there.
    QTest::newRow("no channel 1 register")
        << 0x0028 << -1 << 4 << "ch2 31.7\nmodule-temp 24.8\n"
        << "ch1=null/illegal data address (exception 02) ch2=31.7 module-temp=24.8"
        << "refused reading ch1: illegal data address (exception 02)";
    QTest::newRow("silent after the channels")
        << 0 << 1 << 3 << "ch1 25.3\nch2 31.7\n" << "ch1=25.3 ch2=31.7 module-temp=null/no reply"
        << "no reply from the module to reading the module temperature";
    QTest::newRow("silent from the start")
        << 0 << 0 << 3 << "" << "ch1=null/no reply ch2=null/no reply module-temp=null/not read"
        << "no reply from the module to reading the channel temperatures";
}

void TestCtlFakeLine::readNamesWhatFailed()
{
    QFETCH(int, missing);
    QFETCH(int, answers);
    QFETCH(int, status);
    QFETCH(QString, plain);
    QFETCH(QString, json);
    QFETCH(QString, message);
    for (const bool asJson : {false, true}) {
        Bench bench;
        bench.module.registers.remove(quint16(missing));
        bench.module.manner.answers = answers;
        const CtlRun run = bench.run(QStringList{"--retries", "0"} + (asJson ? QStringList{"--json"} : QStringList())
                                     + QStringList{"read"});
        QCOMPARE(run.status, status);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        if (!asJson) {
            QCOMPARE(run.out, plain);
            continue;
        }
        const QJsonObject object = QJsonDocument::fromJson(run.out.toUtf8()).object();
        const QJsonObject problems = object.value("status").toObject();
        QStringList shown;
        for (const char *name : {"ch1", "ch2", "module-temp"}) {
            const QJsonValue value = object.value(QLatin1String(name));
            shown << QLatin1String(name) + '='
                    + (value.isNull() ? "null/" + problems.value(QLatin1String(name)).toString()
                                      : QString::number(value.toDouble()));
        }
        QCOMPARE(shown.join(' '), json);
    }
}

// A write whose read-back gets no reply is said to be unconfirmed; on a line
// that echoes with no module behind it, the echo is named for what it was.
void TestCtlFakeLine::writeNotConfirmed_data()
{
    QTest::addColumn<bool>("module");
    QTest::addColumn<int>("answers");
    QTest::addColumn<QString>("message");
    QTest::newRow("an echoing line, no module")
        << false << -1
        << "the write of offset1 1.5 was not confirmed: the only answer to it was the line's echo of the request, "
           "and reading it back on COM1 got no reply";
    QTest::newRow("an echoing line, a module that answers the write only")
        << true << 1
        << "the write of offset1 1.5 was not confirmed: the module acknowledged it, and reading it back on COM1 got no reply";
}

void TestCtlFakeLine::writeNotConfirmed()
{
    QFETCH(bool, module);
    QFETCH(int, answers);
    QFETCH(QString, message);
    Bench bench;
    bench.module.manner.echo = true;
    bench.module.manner.answers = answers;
    if (!module)
        bench.module.stations.clear();
    const CtlRun run = bench.run({"--retries", "0", "set", "offset1", "1.5"});
    QCOMPARE(run.status, 3);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    QVERIFY2(!run.err.contains("reading back offset1"), qPrintable(run.err));
    QVERIFY(run.out.isEmpty());
}

// "pick one with --address" only where several modules answering address 0
// at once can have garbled the reply.
void TestCtlFakeLine::severalModulesHintOnlyWhereTheyCanBeTheCause_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("hint");
    QTest::newRow("address 0, the first reply garbled") << QStringList{"get", "offset1"} << true;
    QTest::newRow("address 0, garbled after a clean reply") << QStringList{"get", "id", "offset1"} << false;
    QTest::newRow("one station asked") << QStringList{"--address", "1", "get", "offset1"} << false;
}

void TestCtlFakeLine::severalModulesHintOnlyWhereTheyCanBeTheCause()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, hint);
    Bench bench;
    bench.module.manner.badCrcFor = {0x01F4};
    const CtlRun run = bench.run(arguments);
    QCOMPARE(run.status, 5);
    QVERIFY2(run.err.contains("reading offset1: a reply with wrong check bytes (2 attempt(s))"), qPrintable(run.err));
    QCOMPARE(run.err.contains("pick one with --address"), hint);
}

// Without --port: the port the console opened, while its name still names
// the device it named then; anything else sends nothing and asks for --port.
void TestCtlFakeLine::defaultPortOnlyWhileItNamesTheSameDevice_data()
{
    QTest::addColumn<QString>("position");  // Config/ComPort; empty: none
    QTest::addColumn<QStringList>("opened"); // Config/OpenedPort; empty: none
    QTest::addColumn<QString>("device");     // what COM1 is now; empty: gone
    QTest::addColumn<bool>("opens");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");

    const QStringList com1{"COM1", "/dev/ttyUSB0"};
    QTest::newRow("the console opened none") << "" << QStringList() << "/dev/ttyUSB0" << true << 1
                                             << "the console has no last opened port: give --port";
    QTest::newRow("only an older console's position")
        << "1" << QStringList() << "/dev/ttyUSB0" << true << 2
        << "the console keeps only the position of its last port in its port list, which may be another port today: "
           "give --port";
    QTest::newRow("the same device") << "2" << com1 << "/dev/ttyUSB0" << true << 0 << "";
    QTest::newRow("the name names another device now")
        << "1" << com1 << "/dev/ttyUSB1" << true << 2
        << "the console's last opened port was COM1 (/dev/ttyUSB0), but COM1 is now /dev/ttyUSB1: give --port";
    QTest::newRow("the name names no device now")
        << "1" << com1 << "" << true << 2 << "the console's last opened port, COM1 (/dev/ttyUSB0), is not there now";
    QTest::newRow("the device no longer opens")
        << "1" << com1 << "/dev/ttyUSB0" << false << 2
        << "COM1 is the console's last opened port; give --port to use another";
    QTest::newRow("no device was known") << "1" << QStringList{"COM1", ""} << "/dev/ttyUSB0" << true << 2
                                         << "give --port";
}

void TestCtlFakeLine::defaultPortOnlyWhileItNamesTheSameDevice()
{
    QFETCH(QString, position);
    QFETCH(QStringList, opened);
    QFETCH(QString, device);
    QFETCH(bool, opens);
    QFETCH(int, status);
    QFETCH(QString, message);
    Bench bench;
    bench.port.clear();
    {
        QSettings console(bench.dir.filePath(QStringLiteral("kv37console.conf")), QSettings::IniFormat);
        if (!position.isEmpty())
            console.setValue("Config/ComPort", position);
        if (!opened.isEmpty())
            storeOpenedPort(console, opened.at(0), opened.at(1));
    }
    if (!device.isEmpty())
        bench.module.infos[1].device = device;
    if (!opens)
        bench.module.present.clear();
    const CtlRun run = bench.run({"get", "id"});
    QCOMPARE(run.status, status);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    if (status == 0) {
        QCOMPARE(run.out, QStringLiteral("id 46819\n"));
        return;
    }
    QVERIFY(bench.module.requests.isEmpty());
    // Only the port it named is tried: no other is opened to look.
    for (const QString &call : bench.module.callsNamed("sio_open"))
        QCOMPARE(call, QStringLiteral("sio_open(1)"));
}

QTEST_GUILESS_MAIN(TestCtlFakeLine)
#include "tst_ctl_fake_line.moc"
