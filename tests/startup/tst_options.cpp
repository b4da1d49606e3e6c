/*
 * Checks how parseConsoleOptions() turns a command line into an action, a text to print and the
 * settings for a start. Most cases are rows of one table, giving the arguments, the action and
 * pieces the text must contain; the other tests look at the fields filled in for a run. The rows
 * name small files that initTestCase() writes into one shared directory, so it has to run first.
 * The broker's environment variables are cleared there as well, since the options would otherwise
 * pick up the tester's own.
 */
#include "options.h"

#include "kv37_version.h"

#include <QTemporaryDir>
#include <QtTest>

// Lets the enum be a column of the test table. It has to stand at global scope and before the
// first use in addColumn().
Q_DECLARE_METATYPE(ConsoleOptions::Action)

// Runs with no application object and no display, as the program reads its
// options before it makes one.
class TestOptions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void actions_data();
    void actions();
    void helpNamesTheProgramAndItsOptions();
    void languageChoice();
    void unattendedStart();
    void plantAndBroker();

private:
    QString file(const QString &name, const QByteArray &text, QFileDevice::Permissions permissions);

    // Shared by all tests of the class and removed with the object; the tests only read what
    // initTestCase() put there.
    QTemporaryDir m_dir;
};

// Returns the full path, or an empty string if the file cannot be opened or not all of the text is
// written, so the caller needs to check only isEmpty(). The permissions are set last, after the
// file is closed.
QString TestOptions::file(const QString &name, const QByteArray &text, QFileDevice::Permissions permissions)
{
    const QString path = m_dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
        return QString();
    f.close();
    f.setPermissions(permissions);
    return path;
}

// The files the rows name, made before the rows.
void TestOptions::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // Readable by others on purpose: one row passes this file as --mqtt-auth to get the refusal
    // for credentials that all users can read. As a plant file it is accepted with the same mode.
    // The values of oven2 are compared one by one in plantAndBroker().
    QVERIFY(!file("plant.ini", "[oven1]\nport = COM1\naddresses = 1-4\n\n[oven2]\nport = tcp://10.0.0.5:4001\n"
                               "baud = 19200\nparity = even\naddresses = 1,3,5-7\n", owner | QFileDevice::ReadOther)
                 .isEmpty());
    // Differs from a good file only by the key speed, so that key must be what the error names.
    QVERIFY(!file("bad.ini", "[oven1]\nport = COM1\naddresses = 1-4\nspeed = 9600\n", owner).isEmpty());
    // For the owner only, or it would be refused before the user name is read.
    QVERIFY(!file("auth", "user=kv37\npassword=not-on-the-command-line\n", owner).isEmpty());
    // Just the opening line and no certificate: the options are accepted with it, so the content
    // is not checked at this stage.
    QVERIFY(!file("ca.pem", "-----BEGIN CERTIFICATE-----\n", owner).isEmpty());
    // With a user set in the environment, the start without --mqtt-auth in plantAndBroker() would
    // no longer have an empty user.
    qunsetenv(MqttTarget::kUserVariable);
    qunsetenv(MqttTarget::kPasswordVariable);
}

void TestOptions::actions_data()
{
    using Action = ConsoleOptions::Action;
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Action>("action");
    // Each entry must occur somewhere in the text; an empty list checks nothing more than the
    // action, and for Run that the text is empty.
    QTest::addColumn<QStringList>("says");  // what the printed text must hold

    const QString version = QStringLiteral("kv37console %1\n").arg(kKv37Version);
    QTest::newRow("no options: the window") << QStringList{"kv37console"} << Action::Run << QStringList{};
    // Started by its full path, the program still prints its bare name, as in the next row.
    QTest::newRow("--version") << QStringList{"/usr/bin/kv37console", "--version"} << Action::ShowVersion
                               << QStringList{version};
    QTest::newRow("-v") << QStringList{"kv37console", "-v"} << Action::ShowVersion << QStringList{version};
    QTest::newRow("--help") << QStringList{"kv37console", "--help"} << Action::ShowHelp << QStringList{"--version"};
    QTest::newRow("-h") << QStringList{"kv37console", "-h"} << Action::ShowHelp << QStringList{"--help"};
    QTest::newRow("-?") << QStringList{"kv37console", "-?"} << Action::ShowHelp << QStringList{"--help"};
    // The value has to be taken along with the option. Left over, offscreen would be refused as a
    // stray argument, as COM3 is further down.
    QTest::newRow("Qt's platform option reaches Qt") << QStringList{"kv37console", "-platform", "offscreen"}
                                                     << Action::Run << QStringList{};
    // Qt takes one dash or two, and a value after an equals sign; -reverse has no value, so
    // nothing after it may be swallowed.
    QTest::newRow("Qt's options in either form") << QStringList{"kv37console", "--style=Fusion", "-reverse"}
                                                 << Action::Run << QStringList{};
    // The option is the last argument, so there is no value to take; it must fail here and not be
    // passed on half complete.
    QTest::newRow("Qt's option without its value")
        << QStringList{"kv37console", "-platform"} << Action::Fail << QStringList{"platform", "--help"};
    // The name starts like a valid one, so the check has to cover all of it and not only the
    // front.
    QTest::newRow("a port that is no COM name") << QStringList{"kv37console", "--port=COM3x"} << Action::Fail
                                    << QStringList{"kv37console: ", "port", "Try 'kv37console --help'"};
    QTest::newRow("unknown option") << QStringList{"kv37console", "--bogus"} << Action::Fail
                                    << QStringList{"kv37console: ", "bogus", "Try 'kv37console --help'"};
    QTest::newRow("monitor without a port") << QStringList{"kv37console", "--monitor"} << Action::Fail
                                            << QStringList{"--monitor needs --port"};
    // 5 is an interval on offer, so the missing --monitor is the only thing wrong.
    QTest::newRow("interval without monitor") << QStringList{"kv37console", "--port", "COM1", "--interval", "5"}
                                              << Action::Fail << QStringList{"--monitor"};
    QTest::newRow("record without monitor") << QStringList{"kv37console", "--port", "COM1", "--record", "a.csv"}
                                            << Action::Fail << QStringList{"--monitor"};
    // All else is in order here, so the value 3 is what fails, and the text lists the values on
    // offer.
    QTest::newRow("interval not offered") << QStringList{"kv37console", "--port", "COM1", "--monitor", "--interval", "3"}
                                          << Action::Fail << QStringList{"1, 2, 5, 10, 30 or 60"};
    QTest::newRow("bus without a port") << QStringList{"kv37console", "--bus", "1-32"} << Action::Fail
                                        << QStringList{"--bus needs --port"};
    QTest::newRow("bus and monitor") << QStringList{"kv37console", "--port", "COM1", "--bus", "1-32", "--monitor"}
                                     << Action::Fail << QStringList{"--monitor or --bus"};
    // Only the upper end is out of range. The text repeats the range as it was typed, in quotes.
    QTest::newRow("bus beyond 247") << QStringList{"kv37console", "--port", "COM1", "--bus", "1-300"}
                                    << Action::Fail << QStringList{"1 to 247", "'1-300'"};
    // A bus run does not take an interval, although it talks to a port just as --monitor does.
    QTest::newRow("interval with bus") << QStringList{"kv37console", "--port", "COM1", "--bus", "1-3", "--interval", "5"}
                                       << Action::Fail << QStringList{"--interval goes with --monitor"};
    QTest::newRow("a stray argument") << QStringList{"kv37console", "COM3"} << Action::Fail
                                      << QStringList{"'COM3'"};
    QTest::newRow("a language not offered") << QStringList{"kv37console", "--lang", "de"} << Action::Fail
                                            << QStringList{"zh or en", "'de'"};
    // The paths are known only at run time, as the directory gets a random name; the rows below
    // share them.
    const QString plant = m_dir.filePath(QStringLiteral("plant.ini"));
    const QString bad = m_dir.filePath(QStringLiteral("bad.ini"));
    const QString ca = m_dir.filePath(QStringLiteral("ca.pem"));
    // --record goes with a plant as well as with --monitor or --bus.
    QTest::newRow("a plant with its record") << QStringList{"kv37console", "--plant", plant, "--record", "p.csv"}
                                             << Action::Run << QStringList{};
    // The text must lead to the spot: the file, the section and the key.
    QTest::newRow("a plant file with an unknown key") << QStringList{"kv37console", "--plant", bad} << Action::Fail
                                                      << QStringList{"kv37console: " + bad, "oven1", "\"speed\""};
    QTest::newRow("a plant file that is not there")
        << QStringList{"kv37console", "--plant", m_dir.filePath(QStringLiteral("none.ini"))} << Action::Fail
        << QStringList{"none.ini", "no such file"};
    // Both say where the devices are, so giving the two together is an error and neither one wins.
    QTest::newRow("plant and port") << QStringList{"kv37console", "--plant", plant, "--port", "COM1"} << Action::Fail
                                    << QStringList{"--plant or --port"};
    QTest::newRow("interval with plant") << QStringList{"kv37console", "--plant", plant, "--interval", "5"}
                                         << Action::Fail << QStringList{"--interval goes with --monitor"};
    // A port alone is not enough for a broker; there has to be a bus or a plant whose readings can
    // be sent.
    QTest::newRow("a broker without a bus") << QStringList{"kv37console", "--port", "COM1", "--mqtt", "mqtt://b/p"}
                                            << Action::Fail << QStringList{"--mqtt goes with --bus or --plant"};
    // The message comes from MqttTarget::parse(), with the option's name put in front.
    QTest::newRow("a broker that is no MQTT address")
        << QStringList{"kv37console", "--plant", plant, "--mqtt", "http://b/p"} << Action::Fail
        << QStringList{"--mqtt: ", "not an MQTT address"};
    QTest::newRow("a CA without a broker") << QStringList{"kv37console", "--plant", plant, "--mqtt-ca", ca}
                                           << Action::Fail << QStringList{"--mqtt-ca goes with --mqtt"};
    QTest::newRow("insecure without a broker") << QStringList{"kv37console", "--plant", plant, "--mqtt-insecure"}
                                               << Action::Fail << QStringList{"--mqtt-insecure goes with --mqtt"};
    // A plain connection has no certificate to check, so a CA given with it is refused rather than
    // ignored.
    QTest::newRow("a CA for a plain connection")
        << QStringList{"kv37console", "--plant", plant, "--mqtt", "mqtt://b/p", "--mqtt-ca", ca} << Action::Fail
        << QStringList{"mqtts:// only"};
    // TLS needs either a CA file or an explicit --mqtt-insecure; leaving out both is an error, not
    // a silent choice.
    QTest::newRow("mqtts without a CA") << QStringList{"kv37console", "--plant", plant, "--mqtt", "mqtts://b/p"}
                                        << Action::Fail << QStringList{"--mqtt: ", "--mqtt-ca FILE"};
#ifdef Q_OS_UNIX
    // Windows has no mode bits to check.
    QTest::newRow("credentials all can read")
        << QStringList{"kv37console", "--plant", plant, "--mqtt", "mqtt://b/p", "--mqtt-auth", plant} << Action::Fail
        << QStringList{"--mqtt-auth: ", "readable by all users"};
#endif
    // --help comes first and is valid, yet the whole line is checked before any action is chosen.
    QTest::newRow("an error wins over help") << QStringList{"kv37console", "--help", "--bogus"} << Action::Fail
                                             << QStringList{"bogus"};
}

void TestOptions::actions()
{
    QFETCH(QStringList, arguments);
    QFETCH(ConsoleOptions::Action, action);
    QFETCH(QStringList, says);
    // Nothing is printed and the program does not exit: the result comes back as a value, which is
    // why many command lines can be tried in one process.
    const ConsoleOptions options = parseConsoleOptions(arguments);
    QCOMPARE(options.action, action);
    // A start has nothing to say, so any text here would mean that a complaint came with the wrong
    // action.
    if (action == ConsoleOptions::Action::Run)
        QVERIFY(options.text.isEmpty());
    // The version must match in full, with its line end; the loop below would also accept extra
    // text around it.
    if (action == ConsoleOptions::Action::ShowVersion)
        QCOMPARE(options.text, says.first());
    for (const QString &text : says)
        QVERIFY2(options.text.contains(text), qPrintable(options.text));
}

void TestOptions::helpNamesTheProgramAndItsOptions()
{
    // Started from another directory on purpose: the usage line must hold the bare program name
    // and not this path.
    const QString help = parseConsoleOptions({"/opt/kv37/bin/kv37console", "--help"}).text;
    QVERIFY2(help.startsWith(QStringLiteral("Usage: kv37console [options]\n")), qPrintable(help));
    QVERIFY(help.contains(QStringLiteral("-v, --version")));
    QVERIFY(help.contains(QStringLiteral("Exit status:")));
    // Qt's own options are accepted but not offered.
    QVERIFY(!help.contains(QStringLiteral("platform")));
    // The text is printed as it is, so it has to bring its own last line end.
    QVERIFY(help.endsWith(QLatin1Char('\n')));
}

void TestOptions::languageChoice()
{
    // No value means that --lang was not given, which is different from either language having
    // been chosen.
    QVERIFY(!parseConsoleOptions({"kv37console"}).language);
    QCOMPARE(parseConsoleOptions({"kv37console", "--lang", "en"}).language, std::optional<Language>(Language::English));
    // The value may be in capitals and may follow an equals sign.
    QCOMPARE(parseConsoleOptions({"kv37console", "--lang=ZH"}).language, std::optional<Language>(Language::Chinese));
    // --lang combines with other options, and COM2 is still read after it.
    QCOMPARE(parseConsoleOptions({"kv37console", "--lang", "en", "--port", "COM2"}).port, QStringLiteral("COM2"));
}

void TestOptions::unattendedStart()
{
    // The fields of a start without options; also used at the end, to show that no bus is set by
    // default.
    const ConsoleOptions none = parseConsoleOptions({"kv37console"});
    QVERIFY(none.port.isEmpty() && !none.monitor && none.recordPath.isEmpty());

    const ConsoleOptions open = parseConsoleOptions({"kv37console", "--port", "com7"});
    QCOMPARE(open.action, ConsoleOptions::Action::Run);
    // The name is put in capitals, so com7 and COM7 are the same port to the rest of the program.
    QCOMPARE(open.port, QStringLiteral("COM7"));
    // A port alone opens it but does not start the monitoring.
    QVERIFY(!open.monitor);

    const ConsoleOptions logging = parseConsoleOptions(
        {"kv37console", "--port", "COM1", "--monitor", "--interval", "30", "--record", "night.csv"});
    QCOMPARE(logging.action, ConsoleOptions::Action::Run);
    QCOMPARE(logging.port, QStringLiteral("COM1"));
    QVERIFY(logging.monitor);
    QCOMPARE(logging.intervalSeconds, 30);
    QCOMPARE(logging.recordPath, QStringLiteral("night.csv"));
    // Without --interval a monitor run reads at 1 second.
    QCOMPARE(parseConsoleOptions({"kv37console", "--port", "COM1", "--monitor"}).intervalSeconds, 1);

    const ConsoleOptions rack = parseConsoleOptions({"kv37console", "--port", "COM1", "--bus", "1-32", "--record", "r.csv"});
    QCOMPARE(rack.action, ConsoleOptions::Action::Run);
    // The addresses stay as typed, not as a list of 32 numbers; the plant lines below hold theirs
    // expanded.
    QCOMPARE(rack.busAddresses, QStringLiteral("1-32"));
    QCOMPARE(rack.recordPath, QStringLiteral("r.csv"));
    // --bus is a mode of its own and must not switch on monitoring too, even with a record file
    // given.
    QVERIFY(!rack.monitor);
    QVERIFY(none.busAddresses.isEmpty());
}

// The plant file is read with the options; the broker's credentials come
// from their file, never from the command line.
void TestOptions::plantAndBroker()
{
    const QString plant = m_dir.filePath(QStringLiteral("plant.ini"));
    const ConsoleOptions options = parseConsoleOptions(
        {"kv37console", "--plant", plant, "--record", "p.csv", "--mqtt", "mqtts://broker.plant:8883/burn-in", "--mqtt-ca",
         m_dir.filePath(QStringLiteral("ca.pem")), "--mqtt-auth", m_dir.filePath(QStringLiteral("auth"))});
    // Depends on the MQTT library the program is built with, so it is asked at run time. Without
    // TLS only the refusal can be checked, and QSKIP then leaves the test.
    if (!MqttTarget::tlsAvailable()) {
        // The Windows build's MQTT library has no TLS: mqtts is refused before anything starts.
        QCOMPARE(options.action, ConsoleOptions::Action::Fail);
        QVERIFY2(options.text.contains(QStringLiteral("mqtts is not available")), qPrintable(options.text));
        QSKIP("the rest takes mqtts, which this build's MQTT library cannot speak");
    }
    QVERIFY2(options.action == ConsoleOptions::Action::Run, qPrintable(options.text));
    QCOMPARE(options.plantPath, plant);
    // Checked before at(0) and at(1), which need both entries to exist; they come in the order of
    // the file.
    QCOMPARE(options.plantLines.size(), 2);
    QCOMPARE(options.plantLines.at(0).name, QStringLiteral("oven1"));
    QCOMPARE(options.plantLines.at(1).port, QStringLiteral("tcp://10.0.0.5:4001"));
    // The file gives only the baud rate and even parity; the 8 data bits and 1 stop bit are
    // defaults.
    QCOMPARE(options.plantLines.at(1).framing.text(), QStringLiteral("19200 8E1"));
    // From 1,3,5-7 in the file: single addresses are taken as they are, and the range brings in 5,
    // 6 and 7.
    QCOMPARE(options.plantLines.at(1).addresses, (QVector<int>{1, 3, 5, 6, 7}));
    QCOMPARE(options.recordPath, QStringLiteral("p.csv"));
    // A plant run leaves the fields for a single port and bus empty, so the two ways to start stay
    // apart.
    QVERIFY(options.port.isEmpty() && options.busAddresses.isEmpty());
    // An optional, tested before the lines below reach into it.
    QVERIFY(options.mqtt);
    // The text form holds the address alone, although a user and password were loaded by now.
    QCOMPARE(options.mqtt->text(), QStringLiteral("mqtts://broker.plant:8883/burn-in"));
    // Read from the file given with --mqtt-auth; nothing in the arguments holds this name.
    QCOMPARE(options.mqtt->user, QStringLiteral("kv37"));
    QVERIFY(!options.mqtt->insecure);

    // The other way to start TLS: --mqtt-insecure in place of a CA, with an IPv6 host and no port
    // in the address. With no --mqtt-auth and the variables cleared, the user is empty.
    const ConsoleOptions rack = parseConsoleOptions(
        {"kv37console", "--port", "COM1", "--bus", "1-4", "--mqtt", "mqtts://[::1]/rack", "--mqtt-insecure"});
    QVERIFY2(rack.action == ConsoleOptions::Action::Run, qPrintable(rack.text));
    QVERIFY(rack.mqtt && rack.mqtt->insecure && rack.mqtt->user.isEmpty());
    QVERIFY(rack.plantLines.isEmpty() && !parseConsoleOptions({"kv37console"}).mqtt);

    // The placeholder is part of each string, so an option that stopped taking a value would be
    // noticed here.
    const QString help = parseConsoleOptions({"kv37console", "--help"}).text;
    for (const char *option : {"--plant <FILE>", "--mqtt <URL>", "--mqtt-ca <FILE>", "--mqtt-insecure", "--mqtt-auth <FILE>"})
        QVERIFY2(help.contains(QLatin1String(option)), option);
}

// Makes no application object at all, so these tests would show it if reading the options came to
// need one.
QTEST_APPLESS_MAIN(TestOptions)
#include "tst_options.moc"
