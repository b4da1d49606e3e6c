#include "options.h"

#include "kv37_version.h"

#include <QtTest>

Q_DECLARE_METATYPE(ConsoleOptions::Action)

// Runs with no application object and no display, as the program reads its
// options before it makes one.
class TestOptions : public QObject
{
    Q_OBJECT

private slots:
    void actions_data();
    void actions();
    void helpNamesTheProgramAndItsOptions();
    void languageChoice();
    void unattendedStart();
};

void TestOptions::actions_data()
{
    using Action = ConsoleOptions::Action;
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Action>("action");
    QTest::addColumn<QStringList>("says");  // what the printed text must hold

    const QString version = QStringLiteral("kv37console %1\n").arg(kKv37Version);
    QTest::newRow("no options: the window") << QStringList{"kv37console"} << Action::Run << QStringList{};
    QTest::newRow("--version") << QStringList{"/usr/bin/kv37console", "--version"} << Action::ShowVersion
                               << QStringList{version};
    QTest::newRow("-v") << QStringList{"kv37console", "-v"} << Action::ShowVersion << QStringList{version};
    QTest::newRow("--help") << QStringList{"kv37console", "--help"} << Action::ShowHelp << QStringList{"--version"};
    QTest::newRow("-h") << QStringList{"kv37console", "-h"} << Action::ShowHelp << QStringList{"--help"};
    QTest::newRow("-?") << QStringList{"kv37console", "-?"} << Action::ShowHelp << QStringList{"--help"};
    QTest::newRow("Qt's platform option reaches Qt") << QStringList{"kv37console", "-platform", "offscreen"}
                                                     << Action::Run << QStringList{};
    QTest::newRow("Qt's options in either form") << QStringList{"kv37console", "--style=Fusion", "-reverse"}
                                                 << Action::Run << QStringList{};
    QTest::newRow("Qt's option without its value")
        << QStringList{"kv37console", "-platform"} << Action::Fail << QStringList{"platform", "--help"};
    QTest::newRow("a port that is no COM name") << QStringList{"kv37console", "--port=COM3x"} << Action::Fail
                                    << QStringList{"kv37console: ", "port", "Try 'kv37console --help'"};
    QTest::newRow("unknown option") << QStringList{"kv37console", "--bogus"} << Action::Fail
                                    << QStringList{"kv37console: ", "bogus", "Try 'kv37console --help'"};
    QTest::newRow("monitor without a port") << QStringList{"kv37console", "--monitor"} << Action::Fail
                                            << QStringList{"--monitor needs --port"};
    QTest::newRow("interval without monitor") << QStringList{"kv37console", "--port", "COM1", "--interval", "5"}
                                              << Action::Fail << QStringList{"--monitor"};
    QTest::newRow("record without monitor") << QStringList{"kv37console", "--port", "COM1", "--record", "a.csv"}
                                            << Action::Fail << QStringList{"--monitor"};
    QTest::newRow("interval not offered") << QStringList{"kv37console", "--port", "COM1", "--monitor", "--interval", "3"}
                                          << Action::Fail << QStringList{"1, 2, 5, 10, 30 or 60"};
    QTest::newRow("bus without a port") << QStringList{"kv37console", "--bus", "1-32"} << Action::Fail
                                        << QStringList{"--bus needs --port"};
    QTest::newRow("bus and monitor") << QStringList{"kv37console", "--port", "COM1", "--bus", "1-32", "--monitor"}
                                     << Action::Fail << QStringList{"--monitor or --bus"};
    QTest::newRow("bus beyond 247") << QStringList{"kv37console", "--port", "COM1", "--bus", "1-300"}
                                    << Action::Fail << QStringList{"1 to 247", "'1-300'"};
    QTest::newRow("interval with bus") << QStringList{"kv37console", "--port", "COM1", "--bus", "1-3", "--interval", "5"}
                                       << Action::Fail << QStringList{"--interval goes with --monitor"};
    QTest::newRow("a stray argument") << QStringList{"kv37console", "COM3"} << Action::Fail
                                      << QStringList{"'COM3'"};
    QTest::newRow("a language not offered") << QStringList{"kv37console", "--lang", "de"} << Action::Fail
                                            << QStringList{"zh or en", "'de'"};
    QTest::newRow("an error wins over help") << QStringList{"kv37console", "--help", "--bogus"} << Action::Fail
                                             << QStringList{"bogus"};
}

void TestOptions::actions()
{
    QFETCH(QStringList, arguments);
    QFETCH(ConsoleOptions::Action, action);
    QFETCH(QStringList, says);
    const ConsoleOptions options = parseConsoleOptions(arguments);
    QCOMPARE(options.action, action);
    if (action == ConsoleOptions::Action::Run)
        QVERIFY(options.text.isEmpty());
    if (action == ConsoleOptions::Action::ShowVersion)
        QCOMPARE(options.text, says.first());
    for (const QString &text : says)
        QVERIFY2(options.text.contains(text), qPrintable(options.text));
}

void TestOptions::helpNamesTheProgramAndItsOptions()
{
    const QString help = parseConsoleOptions({"/opt/kv37/bin/kv37console", "--help"}).text;
    QVERIFY2(help.startsWith(QStringLiteral("Usage: kv37console [options]\n")), qPrintable(help));
    QVERIFY(help.contains(QStringLiteral("-v, --version")));
    QVERIFY(help.contains(QStringLiteral("Exit status:")));
    // Qt's own options are accepted but not offered.
    QVERIFY(!help.contains(QStringLiteral("platform")));
    QVERIFY(help.endsWith(QLatin1Char('\n')));
}

void TestOptions::languageChoice()
{
    QVERIFY(!parseConsoleOptions({"kv37console"}).language);
    QCOMPARE(parseConsoleOptions({"kv37console", "--lang", "en"}).language, std::optional<Language>(Language::English));
    QCOMPARE(parseConsoleOptions({"kv37console", "--lang=ZH"}).language, std::optional<Language>(Language::Chinese));
    QCOMPARE(parseConsoleOptions({"kv37console", "--lang", "en", "--port", "COM2"}).port, QStringLiteral("COM2"));
}

void TestOptions::unattendedStart()
{
    const ConsoleOptions none = parseConsoleOptions({"kv37console"});
    QVERIFY(none.port.isEmpty() && !none.monitor && none.recordPath.isEmpty());

    const ConsoleOptions open = parseConsoleOptions({"kv37console", "--port", "com7"});
    QCOMPARE(open.action, ConsoleOptions::Action::Run);
    QCOMPARE(open.port, QStringLiteral("COM7"));
    QVERIFY(!open.monitor);

    const ConsoleOptions logging = parseConsoleOptions(
        {"kv37console", "--port", "COM1", "--monitor", "--interval", "30", "--record", "night.csv"});
    QCOMPARE(logging.action, ConsoleOptions::Action::Run);
    QCOMPARE(logging.port, QStringLiteral("COM1"));
    QVERIFY(logging.monitor);
    QCOMPARE(logging.intervalSeconds, 30);
    QCOMPARE(logging.recordPath, QStringLiteral("night.csv"));
    QCOMPARE(parseConsoleOptions({"kv37console", "--port", "COM1", "--monitor"}).intervalSeconds, 1);

    const ConsoleOptions rack = parseConsoleOptions({"kv37console", "--port", "COM1", "--bus", "1-32", "--record", "r.csv"});
    QCOMPARE(rack.action, ConsoleOptions::Action::Run);
    QCOMPARE(rack.busAddresses, QStringLiteral("1-32"));
    QCOMPARE(rack.recordPath, QStringLiteral("r.csv"));
    QVERIFY(!rack.monitor);
    QVERIFY(none.busAddresses.isEmpty());
}

QTEST_APPLESS_MAIN(TestOptions)
#include "tst_options.moc"
