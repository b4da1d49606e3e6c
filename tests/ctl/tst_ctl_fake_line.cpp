#include "fake_module.h"
#include "kv37ctl.h"

#include <QFile>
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

QList<const NamedSetting *> writableSettings()
{
    QList<const NamedSetting *> list;
    for (int i = 0; i < kNamedSettingCount; ++i) {
        if (!kNamedSettings[i].readOnly)
            list << &kNamedSettings[i];
    }
    return list;
}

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

    // What the module holds in this setting, as kv37ctl shows it.
    DecodedSetting held(const QString &name) const
    {
        const NamedSetting &setting = *findSetting(name);
        return decodeSetting(setting, module.registers.value(setting.reg));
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
    QTest::newRow("answers once, then never") << "once" << QStringList() << 3 << 3;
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
        QVERIFY2(it.value() == backup.held(it.key()).json, qPrintable(it.key()));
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
                QVERIFY2(it.value() == bench.held(it.key()).json, qPrintable(manner + ": " + it.key()));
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

QTEST_GUILESS_MAIN(TestCtlFakeLine)
#include "tst_ctl_fake_line.moc"
