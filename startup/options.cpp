/*
 * Turns the raw argument list into one ConsoleOptions with no application object and no window, so
 * the caller can still end before either exists. The parser first splits the arguments, then a
 * chain of rules checks how the options combine, then the plant file is read, the broker's address
 * checked and its credentials loaded, and finally the values are copied to the result. Each stage
 * after parsing runs only while the error text is empty, so the first problem found is the one
 * reported. An error outranks --help, --help outranks --version, and with none of these the action
 * stays Run.
 */
#include "options.h"

#include "kv37_version.h"
#include "codec.h"
#include "language.h"
#include "poll_scheduler.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

// Options that QApplication takes from the command line itself: accepted
// here so that they still reach it, and left out of the help.
struct QtOption {
    // Without dashes: with the single-dash mode set below, "platform" covers both -platform and
    // --platform.
    const char *name;
    const char *valueName;  // nullptr for a flag
};
// An option missing here would be refused as unknown before QApplication saw it. Whether it takes
// a value matters too: with platform entered as a flag, the xcb of "-platform xcb" would be left
// over and fail as an unexpected argument.
const QtOption kQtOptions[] = {
    {"platform", "name"}, {"platformpluginpath", "path"}, {"platformtheme", "name"},
    {"plugin", "plugin"}, {"qmljsdebugger", "value"}, {"qwindowgeometry", "geometry"},
    {"qwindowicon", "icon"}, {"qwindowtitle", "title"}, {"session", "session"},
    {"display", "display"}, {"geometry", "geometry"}, {"style", "style"},
    {"stylesheet", "file"}, {"reverse", nullptr}, {"widgetcount", nullptr},
};

const char kDescription[] =
    "Service console for the KV37 temperature transmitter module: reads the live\n"
    "temperatures and the module's settings over a serial port. The port is chosen\n"
    "in the window; see the manual page for the port numbers and the settings file.\n"
    "For a PC left logging: kv37console --port COM1 --monitor --record run.csv\n"
    "A rack of modules: kv37console --port COM1 --bus 1-32 --record rack.csv\n"
    "The lines of a plant at once, on a broker as well:\n"
    "  kv37console --plant plant.ini --record plant.csv --mqtt mqtts://broker:8883/plant --mqtt-ca ca.pem";

// "1, 2, 5, 10, 30 or 60": the intervals the monitoring window offers, in seconds.
QString intervalWords()
{
    // Built from the scheduler's own list, so the help and the error message name the same choices
    // that the check of --interval accepts.
    QStringList words;
    for (int seconds : PollScheduler::intervalChoices())
        words << QString::number(seconds);
    // The last word comes off first so that "or" can stand before it: 10, 30 and 60 become "10,
    // 30" and then "10, 30 or 60". The list must not be empty here.
    const QString last = words.takeLast();
    return words.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
}

// The numbers repeat ConsoleExitOk and ConsoleExitUsage, so a change there belongs here too. A
// port that does not open has no status of its own: main reports it on stderr and still enters the
// event loop.
const char kExitStatus[] =
    "\nExit status:\n"
    "  0  the window was closed, or help or version shown\n"
    "  2  the command line was not understood\n";

} // namespace

// Prints nothing and does not exit; the caller picks the stream and the exit status from action.
// After Fail only action and text count, since the plant lines may already be filled in when a
// later check on --mqtt fails.
ConsoleOptions parseConsoleOptions(const QStringList &arguments)
{
    // Names the program in the usage line, the version and the errors: "/usr/bin/kv37console"
    // gives "kv37console". A caller may pass no arguments or an empty path, and then the fixed
    // name stands in.
    const QString program = arguments.isEmpty() || arguments.first().isEmpty()
        ? QStringLiteral("kv37console")
        : QFileInfo(arguments.first()).fileName();

    QCommandLineParser parser;
    // Qt's own options come with one dash (-platform xcb): read "-name" as a long option.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QString::fromUtf8(kDescription));
    // Declared like the other options, so that finding it only sets a flag in the parser and the
    // printing is left to the caller.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help"), QStringLiteral("?")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Open this port at start (as the port list names it, e.g. COM1)."),
                                  QStringLiteral("COMn"));
    const QCommandLineOption monitor(QStringLiteral("monitor"),
                                     QStringLiteral("With --port: open the monitoring window and start polling."));
    // The default makes value(interval) answer "1" when the option is absent, while isSet() stays
    // false. It must remain one of the scheduler's choices, or the range check below would refuse
    // each start that gives no --interval.
    const QCommandLineOption interval(QStringLiteral("interval"),
                                      QStringLiteral("With --monitor: seconds between readings: %1 (default 1).")
                                          .arg(intervalWords()),
                                      QStringLiteral("S"), QStringLiteral("1"));
    const QCommandLineOption record(QStringLiteral("record"),
                                    QStringLiteral("With --monitor, --bus or --plant: record the readings to this CSV file; a record "
                                                   "of the same kind is continued, any other file is left alone."),
                                    QStringLiteral("FILE.csv"));
    const QCommandLineOption bus(QStringLiteral("bus"),
                                 QStringLiteral("With --port: open the bus view (多模块监测) and read these modules "
                                                "in turn as fast as the line allows, e.g. 1-32 or 1,2,5-7."),
                                 QStringLiteral("LIST"));
    const QCommandLineOption plant(QStringLiteral("plant"),
                                   QStringLiteral("Open the bus view over the lines of this plant file, each read on its "
                                                  "own thread: INI, a section [NAME] per line with port (COMn, a device "
                                                  "or a gateway's tcp:// or modbus-tcp:// address), baud, parity, "
                                                  "stop-bits and addresses."),
                                   QStringLiteral("FILE"));
    const QCommandLineOption mqtt(QStringLiteral("mqtt"),
                                  QStringLiteral("With --bus or --plant: publish every reading to an MQTT broker as "
                                                 "well, mqtt://HOST[:PORT]/PREFIX or mqtts://HOST[:PORT]/PREFIX (TLS), "
                                                 "on PREFIX/LINE/ADDRESS."),
                                  QStringLiteral("URL"));
    const QCommandLineOption mqttCa(QStringLiteral("mqtt-ca"),
                                    QStringLiteral("mqtts: the CA certificate the broker's certificate is checked against."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption mqttInsecure(QStringLiteral("mqtt-insecure"),
                                          QStringLiteral("mqtts: no check of the broker's certificate at all (only on a "
                                                         "network you trust)."));
    const QCommandLineOption mqttAuth(QStringLiteral("mqtt-auth"),
                                      QStringLiteral("The broker's user name and password, lines user=NAME and "
                                                     "password=SECRET in a file only you can read (default: "
                                                     "KV37_MQTT_USER and KV37_MQTT_PASSWORD from the environment)."),
                                      QStringLiteral("FILE"));
    const QCommandLineOption lang(QStringLiteral("lang"),
                                  QStringLiteral("The console's language: zh (Chinese) or en (English). Without it, the "
                                                 "language last chosen in the window's context menu, else Chinese."),
                                  QStringLiteral("zh|en"));
    parser.addOptions({help, version, port, monitor, interval, record, bus, plant, mqtt, mqttCa, mqttInsecure, mqttAuth,
                       lang});
    // Registered for recognition only: their values are never read here, and QApplication later
    // finds them in the untouched argv.
    for (const QtOption &qt : kQtOptions) {
        QCommandLineOption option(QString::fromLatin1(qt.name), QString(),
                                  qt.valueName ? QString::fromLatin1(qt.valueName) : QString());
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    ConsoleOptions result;
    // parse() only reports success or failure, where process() would print a message and end the
    // program itself.
    const bool parsed = parser.parse(arguments);
    // Empty after a successful parse, so from here on an empty text means no problem so far. A
    // stray word is an error as well: "kv37console COM1" is answered with "Unexpected argument
    // 'COM1'."
    QString error = parser.errorText();
    if (parsed && !parser.positionalArguments().isEmpty())
        error = QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().first());
    if (parsed && error.isEmpty()) {
        // Accepts COM1 to COM99 by the first branch and COM100 by the second; COM0, COM01 and
        // COM101 fail. Lower case passes too and is raised when the result is filled.
        static const QRegularExpression comName(QStringLiteral("^COM([1-9][0-9]?|100)$"),
                                                QRegularExpression::CaseInsensitiveOption);
        bool number = false;
        const int seconds = parser.value(interval).toInt(&number);
        // The first rule that matches supplies the message, so the order decides what the user
        // reads. Together the rules keep the three kinds of unattended start apart: --monitor and
        // --bus need --port and exclude each other, and --plant excludes --port and so both of
        // them. An empty --port fails the name pattern, so an empty port in the result means that
        // none was asked for.
        if (parser.isSet(port) && !comName.match(parser.value(port)).hasMatch())
            error = QStringLiteral("--port takes a port as the port list names it, COM1 to COM100, not '%1'.")
                        .arg(parser.value(port));
        else if (parser.isSet(monitor) && !parser.isSet(port))
            error = QStringLiteral("--monitor needs --port.");
        else if (parser.isSet(bus) && !parser.isSet(port))
            error = QStringLiteral("--bus needs --port.");
        else if (parser.isSet(bus) && parser.isSet(monitor))
            error = QStringLiteral("give --monitor or --bus, not both.");
        else if (parser.isSet(bus) && parseNumberRanges(parser.value(bus), 1, 247).isEmpty())
            error = QStringLiteral("--bus takes addresses and ranges within 1 to 247, such as 1-32 or 1,2,5-7, not '%1'.")
                        .arg(parser.value(bus));
        else if (parser.isSet(plant) && parser.isSet(port))
            error = QStringLiteral("--plant names the lines' ports: give --plant or --port, not both.");
        else if (parser.isSet(plant) && parser.value(plant).isEmpty())
            error = QStringLiteral("--plant needs a file name.");
        else if (parser.isSet(interval) && !parser.isSet(monitor))
            error = QStringLiteral("--interval goes with --monitor.");
        else if (parser.isSet(record) && !parser.isSet(monitor) && !parser.isSet(bus) && !parser.isSet(plant))
            error = QStringLiteral("--record goes with --monitor, --bus or --plant.");
        else if (parser.isSet(mqtt) && !parser.isSet(bus) && !parser.isSet(plant))
            error = QStringLiteral("--mqtt goes with --bus or --plant.");
        else if (parser.isSet(mqttCa) && !parser.isSet(mqtt))
            error = QStringLiteral("--mqtt-ca goes with --mqtt.");
        else if (parser.isSet(mqttInsecure) && !parser.isSet(mqtt))
            error = QStringLiteral("--mqtt-insecure goes with --mqtt.");
        else if (parser.isSet(mqttAuth) && !parser.isSet(mqtt))
            error = QStringLiteral("--mqtt-auth goes with --mqtt.");
        else if (!number || !PollScheduler::intervalChoices().contains(seconds))
            error = QStringLiteral("--interval takes %1 (seconds), not '%2'.").arg(intervalWords(), parser.value(interval));
        else if (parser.isSet(record) && parser.value(record).isEmpty())
            error = QStringLiteral("--record needs a file name.");
        else if (parser.isSet(lang) && !languageFromCode(parser.value(lang)))
            error = QStringLiteral("--lang takes zh or en, not '%1'.").arg(parser.value(lang));
        // What a started view would fail on at once is said here, before anything starts.
        if (error.isEmpty() && parser.isSet(plant)) {
            // The error text is what stops the start when the file cannot be used. The lines
            // travel in the result, so the caller need not read the file a second time.
            const std::optional<QList<PlantLine>> lines = readPlantFile(parser.value(plant), &error);
            if (lines) {
                result.plantPath = parser.value(plant);
                result.plantLines = *lines;
            }
        }
        if (error.isEmpty() && parser.isSet(mqtt)) {
            // The target is completed in a local copy and reaches the result only after the last
            // check, so a half-configured broker is never handed on.
            std::optional<MqttTarget> target = MqttTarget::parse(parser.value(mqtt), &error);
            if (!target) {
                error = QStringLiteral("--mqtt: ") + error;
            } else if (!target->tls && (parser.isSet(mqttCa) || parser.isSet(mqttInsecure))) {
                // Without TLS there is no certificate to check, so these options are refused
                // rather than silently ignored.
                error = QStringLiteral("--mqtt-ca and --mqtt-insecure are for mqtts:// only.");
            } else {
                // An absent --mqtt-ca gives an empty name here. Both fields are set before
                // problem() is asked, so that its answer covers the finished target.
                target->caFile = parser.value(mqttCa);
                target->insecure = parser.isSet(mqttInsecure);
                const QString problem = target->problem();
                // Credentials come last, after the target itself has passed. Without --mqtt-auth
                // an empty file name is passed, and the message is then put under --mqtt, because
                // the user never typed the other option.
                if (!problem.isEmpty())
                    error = QStringLiteral("--mqtt: ") + problem;
                else if (!target->loadCredentials(parser.value(mqttAuth), &error))
                    error = (parser.isSet(mqttAuth) ? QStringLiteral("--mqtt-auth: ") : QStringLiteral("--mqtt: ")) + error;
                else
                    result.mqtt = target;
            }
        }
        // The error is tested again because the plant and broker steps may have set it since the
        // chain above.
        if (error.isEmpty()) {
            // "com3" becomes "COM3", the spelling used in the port list. An option that was not
            // given leaves an empty string or false, and the interval is then 1 from its default.
            result.port = parser.value(port).toUpper();
            result.monitor = parser.isSet(monitor);
            result.intervalSeconds = seconds;
            result.recordPath = parser.value(record);
            result.busAddresses = parser.value(bus);
            // Left unset without --lang, which lets the caller fall back to the stored language.
            if (parser.isSet(lang))
                result.language = languageFromCode(parser.value(lang));
        }
    }
    // Tested before help, so "--help --bus 5" ends with "--bus needs --port." and not with the
    // help text.
    if (!parsed || !error.isEmpty()) {
        result.action = ConsoleOptions::Action::Fail;
        // One arg() call fills both places in a single pass, so a "%2" in the program's name is
        // not taken for a placeholder.
        result.text = QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n").arg(program, error);
    } else if (parser.isSet(help)) {
        result.action = ConsoleOptions::Action::ShowHelp;
        // Without an application object Qt cannot name the program: write the usage line here.
        QString text = parser.helpText();
        // The cut starts at the first line break and keeps it, so only Qt's usage line is replaced
        // and the description and options follow unchanged.
        text = QStringLiteral("Usage: %1 [options]").arg(program) + text.mid(text.indexOf(QLatin1Char('\n')));
        result.text = text + QString::fromUtf8(kExitStatus);
    } else if (parser.isSet(version)) {
        result.action = ConsoleOptions::Action::ShowVersion;
        result.text = QStringLiteral("%1 %2\n").arg(program, QString::fromLatin1(kKv37Version));
    }
    return result;
}
