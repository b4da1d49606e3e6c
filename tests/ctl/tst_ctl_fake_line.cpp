#include "fake_module.h"
#include "kv37ctl.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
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

    const auto play = [&manner](FakeModule::Manner &m) {
        for (const QString &part : manner.split(QStringLiteral(", "), Qt::SkipEmptyParts)) {
            const QStringList words = part.split(QLatin1Char(' '));
            if (words.at(0) == QLatin1String("late")) {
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
    play(get.module.manner);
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
    play(backup.module.manner);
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

QTEST_GUILESS_MAIN(TestCtlFakeLine)
#include "tst_ctl_fake_line.moc"
