/*
 * Checks how a kv37ctl command line becomes options or an error message, and that the help text
 * and manual page are complete. Table rows pair arguments with an expected action and a text; the
 * parser runs on each row, and the resulting options are flattened into key=value words that can
 * be compared one by one. For errors the text is instead looked up inside the parser's message.
 * The completeness check takes its names from the same lists the program exposes, so a newly
 * listed name must also reach both texts.
 */
#include "ctl_options.h"
#include "exit_status.h"
#include "named_settings.h"

#include <QFile>
#include <QtTest>

namespace {

// An empty list gives an empty string, so a word such as "bus=" states that no addresses were
// given; 1, 2, 3 and 7 give "1,2,3,7".
QString join(const QVector<int> &numbers)
{
    QStringList texts;
    for (int n : numbers)
        texts << QString::number(n);
    return texts.join(QLatin1Char(','));
}

// The options as "key=value" words, so that a row names only what it is about.
QStringList describe(const CtlOptions &o)
{
    // Flags and the parity enum are printed as numbers, so rows write json=1 or parity=2.
    // parsing() splits the expected text at spaces, so a value that contains a space cannot be
    // expected; lists are therefore joined with a comma or a bar.
    return {
        "command=" + o.command,
        "args=" + o.args.join(QLatin1Char('|')),
        "port=" + o.port,
        "baud=" + QString::number(o.baud),
        "parity=" + QString::number(int(o.parity)),
        "stopBits=" + QString::number(o.stopBits),
        "address=" + QString::number(o.address),
        "bus=" + join(o.busAddresses),
        "timeout=" + QString::number(o.timeoutMs),
        "retries=" + QString::number(o.retries),
        "json=" + QString::number(o.json),
        "verbose=" + QString::number(o.verbose),
        "interval=" + QString::number(o.intervalS),
        "count=" + QString::number(o.count),
        "csv=" + o.csv,
        "ports=" + o.ports.join(QLatin1Char('|')),
        "bauds=" + join(QVector<int>(o.bauds.begin(), o.bauds.end())),
        "addresses=" + join(o.addresses),
        "dryRun=" + QString::number(o.dryRun),
    };
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them as tests. A slot ending in
// _data is not a test itself: it fills the table for the slot of the same name, so the two names
// must change together.
class TestCtlOptions : public QObject
{
    Q_OBJECT

private slots:
    void parsing_data();
    void parsing();
    void helpAndManualListEverything();
};

void TestCtlOptions::parsing_data()
{
    // The column names must match the QFETCH variables in parsing(), and their types must match
    // too, or the fetch fails at run time rather than at compile time.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("expected");  // key=value words that must hold, or a part of the error

    // The enum values are held as int, so the table needs no metatype registration for the action
    // type.
    const int run = ParsedArguments::Run;
    const int error = ParsedArguments::Error;
    // The typed parameters let a row pass a braced list as its arguments. The values must be
    // streamed in the order in which the columns were added.
    const auto row = [](const char *name, const QStringList &arguments, int action, const QString &expected) {
        QTest::newRow(name) << arguments << action << expected;
    };

    row("defaults", {"read"}, run,
        "command=read args= port= baud=9600 address=0 timeout=0 retries=1 json=0 verbose=0");
    row("line options", {"--port", "COM3", "--baud", "19200", "--address", "5", "read"}, run,
        "port=COM3 baud=19200 address=5");
    row("device path", {"--port=/dev/ttyUSB0", "get"}, run, "port=/dev/ttyUSB0 args=");
    row("names for get", {"get", "ch1", "OFFSET1"}, run, "args=ch1|OFFSET1");
    row("negative value is no option", {"set", "offset1", "-1.5"}, run, "args=offset1|-1.5");
    row("negative value after options", {"--json", "set", "out1-low", "-.5", "--verbose"}, run,
        "args=out1-low|-.5 json=1 verbose=1");
    row("timing options", {"--timeout", "250", "--retries", "3", "read"}, run, "timeout=250 retries=3");
    row("watch options after the command", {"watch", "--interval", "0.5", "--count", "10", "--csv", "r.csv"}, run,
        "interval=0.5 count=10 csv=r.csv");
    // A list fills bus and leaves address at 0, with 1-3,7 expanding to 1,2,3,7. An interval of 0
    // is accepted here, while the rows "interval zero" and "one module's readings a breath apart"
    // expect an error without a list.
    row("watch a bus as fast as it goes", {"watch", "--address", "1-3,7", "--interval", "0", "--count", "5"}, run,
        "address=0 bus=1,2,3,7 interval=0 count=5");
    row("one address is no bus", {"watch", "--address", "7"}, run, "address=7 bus= interval=1");
    // Retries default to 0 for scan but to 1 for read. The addresses are built by a loop from 1 to
    // 247 and go through the same join() as the actual ones; 0 is left out, and a later row
    // rejects it.
    row("scan defaults", {"scan"}, run,
        "retries=0 ports= addresses=" + join([] { QVector<int> v; for (int a = 1; a <= 247; ++a) v << a; return v; }())
            + " bauds=300,600,1200,2400,4800,9600,19200,38400,57600,115200");
    // Ranges expand, lower case becomes upper case, a bare number is a COM number, and repeats are
    // dropped: com3-4 gives COM3 and COM4, so the final 3 adds nothing, nor does the second 9600.
    row("scan lists", {"scan", "--ports", "COM1,com3-4,/dev/ttyUSB0,3", "--bauds", "9600,19200,9600",
                       "--addresses", "1-3,10", "--retries", "2"},
        run, "ports=COM1|COM3|COM4|/dev/ttyUSB0 bauds=9600,19200 addresses=1,2,3,10 retries=2");
    row("dry run", {"restore", "a.json", "--dry-run"}, run, "args=a.json dryRun=1");
    row("debug off", {"debug", "off"}, run, "args=off");
    // Parity is compared as its enum number: 0 for none, 1 for odd, 2 for even. The upper-case
    // EVEN shows that case does not matter.
    row("framing", {"--parity", "EVEN", "--stop-bits", "2", "read"}, run, "parity=2 stopBits=2");
    row("framing for every command", {"scan", "--parity", "odd", "--bauds", "4800"}, run, "parity=1 stopBits=1 bauds=4800");
    row("framing defaults", {"doctor"}, run, "command=doctor parity=0 stopBits=1 baud=9600 address=0");
    row("doctor: what you use, and a bus's addresses", {"doctor", "--address", "5", "--addresses", "1-3"}, run,
        "address=5 addresses=1,2,3");
    row("rescue", {"--port", "COM2", "rescue", "--timeout", "200"}, run, "command=rescue port=COM2 timeout=200");
    // Help wins even though a command follows. The expected text stays empty because parsing()
    // stops after the action for help and version.
    row("help", {"--help", "read"}, ParsedArguments::Help, "");
    row("short help", {"-h"}, ParsedArguments::Help, "");
    row("version", {"--version"}, ParsedArguments::Version, "");

    // From here on the last column is a part of the error message, so a row can quote just the
    // wording that matters.
    row("no command", {}, error, "no command");
    row("unknown command", {"frob"}, error, "unknown command \"frob\"");
    row("unknown option", {"--bogus", "read"}, error, "bogus");
    row("set without value", {"set", "offset1"}, error, "usage: kv37ctl [options] set NAME VALUE");
    row("read with arguments", {"read", "ch1"}, error, "usage: kv37ctl [options] read");
    row("not a number", {"set", "offset1", "abc"}, error, "offset1: \"abc\" is not a number");
    row("out of range", {"set", "offset1", "3276.8"}, error, "offset1: 3276.8 is out of range (-3276.8 to 3276.7)");
    // The stated range holds before rounding, and whole numbers stay whole.
    row("lowest offset", {"set", "offset1", "-3276.8"}, run, "args=offset1|-3276.8");
    row("rounds into range", {"set", "offset1", "-3276.85"}, error, "offset1: -3276.85 is out of range");
    row("rounds into range from above", {"set", "out2-high", "3276.74"}, error, "out2-high: 3276.74 is out of range");
    row("address a fraction", {"set", "address", "2.5"}, error, "address: 2.5 is not a whole number");
    row("output value a fraction", {"set", "out1-value", "1.7"}, error, "out1-value: 1.7 is not a whole number");
    // 1e2 is 100, a whole number, so it passes; the argument keeps the spelling that was typed.
    row("whole number in exponent form", {"set", "out1-value", "1e2"}, run, "args=out1-value|1e2");
    row("read-only setting", {"set", "ch1", "5"}, error, "ch1 is read only");
    row("unknown setting", {"set", "nosuch", "5"}, error, "unknown setting \"nosuch\"");
    row("unknown setting for get", {"get", "ch1", "nosuch"}, error, "unknown setting \"nosuch\"");
    row("speed no PC runs", {"set", "baud", "43000"}, error, "baud 43000 cannot be set");
    row("not in the list", {"set", "sensor-type", "X"}, error, "sensor-type: \"X\" is not one of PT100, PT1000");
    row("line speed without a code", {"--baud", "56000", "read"}, error, "--baud: 56000 bit/s is not a speed");
    row("line speed not a number", {"--baud", "fast", "read"}, error, "--baud: fast bit/s");
    row("address too high", {"--address", "248", "read"}, error, "--address: \"248\" is not 0 to 247");
    row("timeout zero", {"--timeout", "0", "read"}, error, "--timeout");
    row("negative retries", {"--retries", "-1", "read"}, error, "--retries: \"-1\" is not 0 to 100");
    row("COM0", {"--port", "COM0", "read"}, error, "--port");
    row("COM101", {"--port", "com101", "read"}, error, "--port");
    // One rule for every COM name, whatever its digits or sign.
    row("COM-1", {"--port", "COM-1", "read"}, error, "--port: \"COM-1\" is neither COM1 to COM100 nor a device");
    // 4294967313 is 2^32 + 17, so a number cut to 32 bits would pass as COM17. The scan list has a
    // matching row.
    row("COM beyond 32 bits", {"--port", "COM4294967313", "read"}, error, "--port: \"COM4294967313\" is neither");
    row("COM99999", {"--port", "COM99999", "read"}, error, "--port: \"COM99999\" is neither");
    // A single port keeps its text as typed, both case and zeros, whereas the scan list above
    // turns com3 into COM3.
    row("COM with leading zeros", {"--port", "com007", "read"}, run, "port=com007");
    row("scan COM-1", {"scan", "--ports", "COM1,COM-1"}, error, "--ports: \"COM-1\" is not a COM number");
    row("scan COM beyond 32 bits", {"scan", "--ports", "COM4294967313"}, error, "--ports: \"COM4294967313\"");
    row("scan range beyond COM100", {"scan", "--ports", "COM99-101"}, error, "--ports: \"COM99-101\"");
    row("option of another command", {"read", "--csv", "x.csv"}, error, "--csv belongs to watch, not to read");
    row("scan takes lists", {"scan", "--port", "COM1"}, error, "scan takes --ports, not --port");
    row("scan address 0", {"scan", "--addresses", "0-5"}, error, "--addresses");
    row("scan speed without a code", {"scan", "--bauds", "9600,56000"}, error, "--bauds: 56000 bit/s");
    row("scan port range backwards", {"scan", "--ports", "COM5-3"}, error, "--ports");
    row("interval zero", {"watch", "--interval", "0"}, error, "--interval");
    row("count zero", {"watch", "--count", "0"}, error, "--count");
    row("debug maybe", {"debug", "maybe"}, error, "debug takes on or off");
    row("parity of no PC", {"--parity", "mark", "read"}, error, "--parity: \"mark\" is not none, odd or even");
    row("stop bits 1.5", {"--stop-bits", "1.5", "read"}, error, "--stop-bits: \"1.5\" is not 1 or 2");
    row("rescue asks no bus", {"rescue", "--addresses", "1-3"}, error, "--addresses belongs to scan and doctor, not to rescue");
    row("doctor takes no arguments", {"doctor", "COM1"}, error, "usage: kv37ctl [options] doctor");
    row("a list is for watch", {"--address", "1-3", "read"}, error, "read takes one address, 0 to 247; only watch, verify and calibrate read a list");
    row("a bus beyond 247", {"watch", "--address", "1-300"}, error, "--address: \"1-300\" is not a list");
    row("one module's readings a breath apart", {"watch", "--address", "5", "--interval", "0"}, error, "--interval");
}

void TestCtlOptions::parsing()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, action);
    QFETCH(QString, expected);
    // The program name goes first, as in a real argument list, so the rows hold just what follows
    // it.
    const ParsedArguments parsed = parseCtlArguments(QStringList{"kv37ctl"} + arguments);
    QCOMPARE(int(parsed.action), action);
    // The message is matched by part, and the whole of it is printed on failure. Options are not
    // examined after an error.
    if (action == ParsedArguments::Error) {
        QVERIFY2(parsed.message.contains(expected), qPrintable(parsed.message));
        return;
    }
    if (action != ParsedArguments::Run)
        return;
    // Whole words are compared, not parts of them: baud=9600 would not match baud=96000, and
    // "port=" holds only for an empty port. Options a row does not mention go unchecked.
    const QStringList words = describe(parsed.options);
    for (const QString &word : expected.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        QVERIFY2(words.contains(word), qPrintable(word + " not in " + words.join(QLatin1Char(' '))));
}

// --help and the manual page name every command, option, setting and exit status.
void TestCtlOptions::helpAndManualListEverything()
{
    // KV37CTL_MANPAGE must expand to a string literal, since QStringLiteral takes nothing else; it
    // is the path of the manual page to read.
    QFile file(QStringLiteral(KV37CTL_MANPAGE));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // troff writes a minus sign as \-.
    const QString manual = QString::fromUtf8(file.readAll()).replace(QStringLiteral("\\-"), QStringLiteral("-"));
    const QString help = ctlHelpText();

    QStringList wanted;
    for (const QString &command : ctlCommandNames())
        wanted << command;
    // Option names come without dashes, so these are added to search for the form a user types.
    for (const QString &option : ctlOptionNames())
        wanted << "--" + option;
    wanted << settingNames();
    // The search is case-sensitive and finds a name anywhere in the text, so it shows that a name
    // occurs, not that it is explained.
    for (const QString &text : wanted) {
        QVERIFY2(help.contains(text), qPrintable(text));
        QVERIFY2(manual.contains(text), qPrintable(text));
    }
    // In the help, status and meaning must stand on one line with exactly two spaces before each.
    // The manual is checked for the number alone, set bold on its own line: the closing newline
    // keeps ".B 1" from matching ".B 10", and it also requires plain LF line ends, as the file is
    // read without text translation.
    for (const CtlExitRow &row : kCtlExitRows) {
        QVERIFY2(help.contains(QStringLiteral("  %1  %2").arg(row.status).arg(QString::fromUtf8(row.meaning))),
                 row.meaning);
        QVERIFY2(manual.contains(QStringLiteral(".B %1\n").arg(row.status)), row.meaning);
    }
}

// No application object is created, so the parser and the help text have to work without one.
QTEST_APPLESS_MAIN(TestCtlOptions)
#include "tst_ctl_options.moc"
