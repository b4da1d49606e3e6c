/*
 * Turns the argument list of kv37ctl into checked options, or into one message that says what is
 * wrong, and writes the help text. The tables of commands and options feed the parser, the check
 * of which option belongs to which command, and the help, so a new row reaches all three.
 * parseCtlArguments hides negative numbers, lets QCommandLineParser split the rest, settles the
 * command, and then reads the options; the first failure ends it. Addresses come before the
 * interval, the broker and the calibration plan, because those checks look at busAddresses.
 */
#include "ctl_options.h"

#include "auto_comm.h"
#include "codec.h"
#include "comm.h"
#include "exit_status.h"
#include "mqtt_target.h"
#include "named_settings.h"

#include <QCommandLineParser>
#include <QRegularExpression>
#include <algorithm>
#include <climits>

namespace {

// The limits count the arguments after the command's own name. They are checked before
// checkArguments runs, which relies on them when it takes an argument by its index.
struct CommandRow {
    const char *name;
    const char *synopsis;
    const char *meaning;
    int minArgs;
    int maxArgs;  // -1: any number
};

// The order here is the order of the help text and of ctlCommandNames.
const CommandRow kCommands[] = {
    {"read", "read", "both channel temperatures and the module temperature, in °C", 0, 0},
    {"get", "get [NAME...]", "the named settings; all of them without a NAME", 0, -1},
    {"set", "set NAME VALUE", "writes one setting, reads it back and fails if it differs", 2, 2},
    {"backup", "backup FILE.json", "saves every setting, with the station, speed, time and the module's id", 1, 1},
    {"restore", "restore FILE.json", "writes the settings of a backup that differ, reading each back", 1, 1},
    {"watch", "watch", "one reading per interval until --count readings or Ctrl-C; with a list of addresses "
                       "(--address 1-32) one reading of each module a round, --count rounds", 0, 0},
    {"scan", "scan", "finds modules: reads the id of every address at every port and speed", 0, 0},
    {"debug", "debug on|off", "enters or leaves the module's debug mode", 1, 1},
    {"doctor", "doctor", "finds out why no module answers: listens, then tries every speed, parity and stop bits, "
                         "and names the cause (a module at other settings, an echoing adapter, another master, "
                         "noise, several modules, swapped wires, a dead line)", 0, 0},
    {"rescue", "rescue", "brings a module back to 9600 8N1, address 1: switch it off and on while this sends the "
                         "enter-debug write for up to 20 s", 0, 0},
    {"verify", "verify", "checks the modules of --address against --reference: waits until every channel and the "
                         "reference are stable, then compares their means (as found); writes nothing", 0, 0},
    {"calibrate", "calibrate", "as verify, then trims each channel's offset by its error at one point, reads it back, "
                               "and checks again (as left); an offset that made a channel worse is put back", 0, 0},
};

// A name added here is accepted by the parser at once, but has no effect until parseCtlArguments
// or parseCalibration reads it. The names in `command` must be spelled as in kCommands, or the
// option is refused with the command it is meant for.
struct OptionRow {
    const char *name;
    const char *valueName;    // nullptr: a flag
    const char *meaning;
    const char *command;      // the commands it belongs to, '|' between; nullptr: every command
};

// clang-format off
const OptionRow kOptions[] = {
    {"port",      "COMn|DEVICE|GATEWAY", "serial port: COM number as the console numbers ports, a device path, or a "
                                 "network gateway, tcp://HOST:PORT (RTU over TCP) or modbus-tcp://HOST[:PORT] "
                                 "(default: the port the console opened last, while its name still names the same "
                                 "device)", nullptr},
    {"baud",      "N",           "line speed in bit/s (default 9600)", nullptr},
    {"parity",    "none|odd|even", "parity of the line (default none)", nullptr},
    {"stop-bits", "1|2",         "stop bits of the line (default 1)", nullptr},
    {"address",   "N",           "station address, 1 to 247, or 0 (default): the one module on the line answers; "
                                 "watch also takes a list of a bus's addresses, e.g. 1-32 or 1,2,5-7", nullptr},
    {"timeout",   "MS",          "reply deadline in ms (default: wire time of request and reply at the speed + 1000; "
                                 "scan: + 100; watch of a bus: + 100; through a gateway 200 more and twice the time "
                                 "its connection took); doctor and rescue: the time a module may take to turn round, "
                                 "beyond each exchange's wire time (default 50)", nullptr},
    {"retries",   "N",           "further attempts after no reply or a bad reply (default 1; scan: 0)", nullptr},
    {"json",      nullptr,       "machine-readable output on stdout", nullptr},
    {"verbose",   nullptr,       "every frame sent and received, in hex, on stderr", nullptr},
    {"interval",  "S",           "seconds between readings (default 1); with a bus, between the starts of rounds, "
                                 "0: each round as soon as the last ends", "watch"},
    {"count",     "N",           "number of readings, or of rounds on a bus (default: until Ctrl-C)", "watch"},
    {"csv",       "FILE",        "also append the readings to a CSV record (time,ch1_c,ch2_c,module_c,status; "
                                 "on a bus time,address,ch1_c,ch2_c,module_c,status)", "watch"},
    {"plant",     "FILE",        "watches the lines of a plant file at once, each on its own thread: INI, a section "
                                 "[NAME] per line with port, baud, parity, stop-bits (defaults 9600, none, 1) and "
                                 "addresses; the record gets a line column (time,line,address,ch1_c,ch2_c,module_c,"
                                 "status); --count counts each line's rounds", "watch"},
    {"mqtt",      "URL",         "also publishes every reading to an MQTT broker, mqtt://HOST[:PORT]/PREFIX or "
                                 "mqtts://HOST[:PORT]/PREFIX (TLS): JSON on PREFIX/LINE/ADDRESS at QoS 1, each module's "
                                 "state retained on PREFIX/LINE/ADDRESS/state, PREFIX/status online/offline; readings "
                                 "wait in a spool on disk while the broker is away", "watch"},
    {"mqtt-ca",   "FILE",        "mqtts: the CA certificate the broker's certificate is checked against", "watch"},
    {"mqtt-insecure", nullptr,   "mqtts: no check of the broker's certificate at all (only on a network you trust)",
                                 "watch"},
    {"mqtt-auth", "FILE",        "the broker's user name and password, lines user=NAME and password=SECRET in a file "
                                 "only you can read (default: KV37_MQTT_USER and KV37_MQTT_PASSWORD from the "
                                 "environment; neither: anonymous); never on the command line", "watch"},
    {"mqtt-spool", "DIR",        "where readings wait for the broker (default: kv37ctl's data folder, "
                                 "~/.local/share/kv37ctl/mqtt-spool)", "watch"},
    {"mqtt-spool-mb", "N",       "the spool's bound in MB (default 64); past it the oldest readings are dropped, "
                                 "counted and reported", "watch"},
    {"ports",     "LIST",        "ports to scan: COM numbers, ranges, devices and gateways, e.g. "
                                 "COM1,COM3-5,/dev/ttyUSB0 (default: every port the console lists); a gateway is "
                                 "scanned once, at its own speed", "scan"},
    {"bauds",     "LIST",        "speeds to scan, e.g. 9600,19200 (default: the console's search list)", "scan"},
    {"addresses", "RANGE",       "addresses to scan, e.g. 1-20,100 (default 1-247); doctor: those to ask one by one "
                                 "when several modules answer at once", "scan|doctor"},
    {"dry-run",   nullptr,       "compare only: show what would be written, write nothing", "restore"},
    {"reference", "T|ADDR:CH",   "a test point: the reference thermometer's reading in °C, or a channel of a module "
                                 "on the line kept as the reference (read, never written); repeat for several points, "
                                 "measured one after the other", "verify|calibrate"},
    {"channels",  "LIST",        "the channels to check: 1, 2 or 1,2 (default 1,2)", "verify|calibrate"},
    {"tolerance", "C",           "largest error that passes, in °C (default 0.5)", "verify|calibrate"},
    {"stable-for", "S",          "stable: every reading of the last S seconds (default 30) ...", "verify|calibrate"},
    {"stable-within", "C",       "... lies within C °C of their mean (default 0.1)", "verify|calibrate"},
    {"samples",   "N",           "readings averaged for a measurement, the last of the stable ones (default 10)",
                                 "verify|calibrate"},
    {"settle-limit", "S",        "a channel not stable after S seconds at a point is marked unstable and the others "
                                 "go on (default 600)", "verify|calibrate"},
    {"adjust-at", "T",           "the point whose errors the offsets correct, by its reference (default: the first)",
                                 "calibrate"},
    {"operator",  "NAME",        "who ran the check, for the certificates", "verify|calibrate"},
    {"instrument", "TEXT",       "the reference instrument (make, serial number, its own certificate), for the "
                                 "certificates", "verify|calibrate"},
    {"report",    "DIR",         "writes the summary record (summary.csv), the run (run.json) and a PDF certificate "
                                 "per module into DIR", "verify|calibrate"},
    {"resume",    "FILE",        "goes on with a stopped run from its run.json (its plan holds; new results go back "
                                 "into it), or writes its report again if it was done", "verify|calibrate"},
    {"no-prompt", nullptr,       "between points, wait for stability alone instead of for Enter", "verify|calibrate"},
    {"help",      nullptr,       "this text", nullptr},
    {"version",   nullptr,       "the program's version", nullptr},
};

// Printed as they stand, one to a line. The broker example is a single string in two pieces: a
// comma between them would make it two examples.
const char *const kExamples[] = {
    "kv37ctl --port COM3 read",
    "kv37ctl --port /dev/ttyUSB0 --json get",
    "kv37ctl --port modbus-tcp://192.168.1.50 read",
    "kv37ctl get offset1 sensor-type",
    "kv37ctl set offset1 -1.5",
    "kv37ctl set sensor-type K",
    "kv37ctl --address 5 set baud 19200",
    "kv37ctl backup module.json",
    "kv37ctl restore module.json --dry-run",
    "kv37ctl watch --interval 0.5 --count 120 --csv bench.csv",
    "kv37ctl --baud 115200 watch --address 1-32 --interval 0 --count 100 --csv rack.csv",
    "kv37ctl watch --plant burn-in.ini --interval 0 --csv plant.csv",
    "kv37ctl watch --plant burn-in.ini --interval 0 --mqtt mqtts://broker.plant:8883/burn-in --mqtt-ca ca.pem "
    "--mqtt-auth ~/.kv37-mqtt",
    "kv37ctl scan --ports COM1-4 --bauds 9600,19200 --addresses 1-32",
    "kv37ctl debug on",
    "kv37ctl --port COM3 doctor",
    "kv37ctl --port COM3 --baud 4800 --parity even --stop-bits 2 --address 17 read",
    "kv37ctl --port COM3 rescue",
    "kv37ctl --address 1-32 verify --reference 25.03 --report cert/",
    "kv37ctl --address 1-31 calibrate --reference 32:1 --tolerance 0.3 --operator Li --report cert/",
    "kv37ctl --address 1-8 calibrate --reference 0.02 --reference 99.97 --adjust-at 0.02 --report cert/",
    "kv37ctl calibrate --resume cert/run.json --report cert/",
};
// clang-format on

const CommandRow *findCommand(const QString &name)
{
    for (const CommandRow &row : kCommands) {
        if (name == QLatin1String(row.name))
            return &row;
    }
    return nullptr;
}

// A negative number is a value, not an option: "set offset1 -1.5".
bool isNegativeNumber(const QString &argument)
{
    // Looks only at the start: -1.5 and -.5 match, and so does -5abc, which then reaches the check
    // of its value instead of being reported as an unknown option. A dash before a letter stays an
    // option.
    static const QRegularExpression pattern(QStringLiteral("^-(\\d|\\.\\d)"));
    return pattern.match(argument).hasMatch();
}

// Both ends of the range are included, and blanks around the number are allowed. Text, fractions
// and numbers too large for an int fail alike. *value is written only on success, so an option
// that is refused or not given leaves the default in place.
bool wholeNumber(const QString &text, int min, int max, int *value)
{
    bool ok = false;
    const int n = text.trimmed().toInt(&ok);
    if (!ok || n < min || n > max)
        return false;
    *value = n;
    return true;
}

QString speedList(const QVector<qint32> &speeds)
{
    QStringList texts;
    for (qint32 s : speeds)
        texts << QString::number(s);
    return texts.join(QStringLiteral(", "));
}

// Taken from the serial layer's own table, so the list in the error message follows what that
// layer offers.
QVector<qint32> supportedSpeeds()
{
    QVector<qint32> speeds;
    for (const SioSpeed &entry : kSioSpeeds)
        speeds << QString::fromLatin1(entry.speed).toInt();
    return speeds;
}

bool parseSpeed(const QString &text, qint32 *baud, QString *error)
{
    int n = 0;
    // The range only keeps absurd numbers out; the real test is BaudCode, where a negative result
    // means there is no setting for the speed. A number such as 12345 within the range is still
    // refused if BaudCode has no code for it.
    if (!wholeNumber(text, 1, 10000000, &n) || BaudCode(n) < 0) {
        *error = QStringLiteral("%1 bit/s is not a speed the serial port can be set to (%2)")
                     .arg(text.trimmed(), speedList(supportedSpeeds()));
        return false;
    }
    *baud = n;
    return true;
}

// The speeds scan tries without --bauds: the console's search list, less
// those the serial layer cannot set.
QVector<qint32> defaultScanSpeeds()
{
    QVector<qint32> speeds;
    // Filtered by the same BaudCode test as a speed the user types, so scan does not start on a
    // speed that --bauds would refuse.
    for (qint32 s : initArr_Long(QString::fromLatin1(kSpeedList))) {
        if (BaudCode(s) >= 0)
            speeds << s;
    }
    return speeds;
}

// "COM1,COM3-5,/dev/ttyUSB0" -> COM1, COM3, COM4, COM5, /dev/ttyUSB0. An
// item that starts as a COM number does ("COM-1", "3", "COM99999") must be
// one within COM1 to COM100, or a range of them.
bool parsePorts(const QString &text, QStringList *ports, QString *error)
{
    // Two patterns, a loose one and a strict one. The loose one decides that an item is meant as a
    // COM number, the strict one whether it is well formed. "COM-1" passes the first and fails the
    // second, so it is an error and not taken for a device of that name; "/dev/ttyUSB0" passes
    // neither and is a device.
    static const QRegularExpression comLike(QStringLiteral("^(?:COM)?[-+]?\\d"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression range(QStringLiteral("^(?:COM)?(\\d+)(?:-(?:COM)?(\\d+))?$"),
                                          QRegularExpression::CaseInsensitiveOption);
    // The split keeps empty pieces, so "COM1,,COM3" and a trailing comma are reported instead of
    // passed over.
    for (const QString &raw : text.split(QLatin1Char(','))) {
        const QString item = raw.trimmed();
        if (item.isEmpty()) {
            *error = QStringLiteral("--ports: an empty item in \"%1\"").arg(printablePortName(text));
            return false;
        }
        if (!comLike.match(item).hasMatch()) {
            // A device or gateway is checked only for its characters and length here. Whether it
            // exists is not asked.
            if (!isSanePortName(item)) {
                *error = QStringLiteral("--ports: \"%1\" holds a control character or is longer than a path can be")
                             .arg(printablePortName(item));
                return false;
            }
            *ports << item;
            continue;
        }
        const auto m = range.match(item);
        // "3" and "COM3" are judged alike, because the prefix is put back before comNumber sees
        // the digits. An item the strict pattern refuses becomes -1, as does a number beyond 100.
        const int first = m.hasMatch() ? comNumber(QStringLiteral("COM") + m.captured(1)) : -1;
        // A single number is a range with equal ends: "COM7" gives 7 to 7.
        const int last = !m.hasMatch() || m.captured(2).isEmpty() ? first : comNumber(QStringLiteral("COM") + m.captured(2));
        // Two comparisons cover the bad cases. "COM0" and "COM-1" have a first of -1, "COM5-3"
        // runs backwards, and "COM3-500" has a last of -1, which is below 3.
        if (first < 1 || last < first) {
            *error = QStringLiteral("--ports: \"%1\" is not a COM number or range within COM1 to COM100")
                         .arg(printablePortName(item));
            return false;
        }
        for (int n = first; n <= last; ++n)
            *ports << QStringLiteral("COM%1").arg(n);
    }
    // Overlapping items such as "COM1-3,COM2" leave each port once, at its first place, so no port
    // is scanned twice.
    ports->removeDuplicates();
    return true;
}

// The checks of one command's arguments; empty when they are fine.
QString checkArguments(const CtlOptions &o)
{
    if (o.command == QLatin1String("get")) {
        // A get without names has an empty list, passes here, and stands for all the settings.
        for (const QString &name : o.args) {
            if (!findSetting(name))
                return QStringLiteral("unknown setting \"%1\"; the names are: %2")
                    .arg(name, settingNames().join(QStringLiteral(", ")));
        }
    } else if (o.command == QLatin1String("set")) {
        const NamedSetting *setting = findSetting(o.args.at(0));
        if (!setting)
            return QStringLiteral("unknown setting \"%1\"; the names are: %2")
                .arg(o.args.at(0), settingNames().join(QStringLiteral(", ")));
        // Encoded only to learn whether the value fits the setting; the word is dropped. A value
        // out of range is thus reported before the line is opened, with the encoder's own reason.
        const EncodedSetting encoded = encodeSetting(*setting, o.args.at(1));
        if (!encoded.word)
            return encoded.error;
    } else if (o.command == QLatin1String("debug")) {
        if (o.args.at(0) != QLatin1String("on") && o.args.at(0) != QLatin1String("off"))
            return QStringLiteral("debug takes on or off, not \"%1\"").arg(o.args.at(0));
    }
    return QString();
}

// verify and calibrate: the plan from the options, checked as a whole.
QString parseCalibration(const QCommandLineParser &parser, CtlOptions &o)
{
    // Fills o.calib, o.report, o.resume and o.noPrompt, and returns the first problem or an empty
    // string. It relies on o.busAddresses having been read from --address by the caller.
    const auto value = [&parser](const char *name) { return parser.value(QLatin1String(name)); };
    const auto isSet = [&parser](const char *name) { return parser.isSet(QLatin1String(name)); };
    // Reads one decimal option within its limits, both included. The target is written only when
    // the number passes, so the plan's default stays otherwise.
    const auto number = [&](const char *name, double min, double max, double *to) {
        const std::optional<double> n = decimalNumber(value(name));
        if (!n || *n < min || *n > max)
            return QStringLiteral("--%1: \"%2\" is not %3 to %4").arg(QLatin1String(name), value(name)).arg(min).arg(max);
        *to = *n;
        return QString();
    };
    o.report = value("report");
    if (isSet("report") && o.report.isEmpty())
        return QStringLiteral("--report: no folder name");
    o.resume = value("resume");
    o.noPrompt = isSet("no-prompt");
    // A resumed run returns before a plan is built, and o.calib stays at its defaults: only the
    // folder, the run file and the prompt choice count. Each option that would shape the plan is
    // refused by name, rather than silently ignored.
    if (isSet("resume")) {
        if (o.resume.isEmpty())
            return QStringLiteral("--resume: no file name");
        // The run file holds the plan: nothing on the command line may change it.
        for (const char *name : {"address", "reference", "channels", "tolerance", "stable-for", "stable-within",
                                 "samples", "settle-limit", "adjust-at", "operator", "instrument"}) {
            if (isSet(name))
                return QStringLiteral("--%1: the run file holds the plan; --resume takes no --%1").arg(QLatin1String(name));
        }
        return QString();
    }

    CalibPlan &plan = o.calib;
    plan.adjust = o.command == QLatin1String("calibrate");
    // This catches a missing --address; a malformed one was already refused when the addresses
    // were read.
    if (o.busAddresses.isEmpty())
        return QStringLiteral("%1 needs the modules: --address, for example 1-32").arg(o.command);
    plan.addresses = o.busAddresses;
    QString error;
    // The option may be repeated. The points keep the order of the command line, which is the
    // order adjustPoint counts in, starting at 0.
    for (const QString &text : parser.values(QStringLiteral("reference"))) {
        const std::optional<CalibReference> reference = CalibReference::parse(text, &error);
        if (!reference)
            return QStringLiteral("--reference: ") + error;
        plan.points << *reference;
    }
    if (plan.points.isEmpty())
        return QStringLiteral("%1 needs a reference: --reference T (°C) or --reference ADDR:CH").arg(o.command);
    if (isSet("channels")) {
        // The default channels go first, or "--channels 2" would add to them instead of replacing
        // them.
        plan.channels.clear();
        for (const QString &text : value("channels").split(QLatin1Char(','))) {
            const int channel = text.trimmed().toInt();
            // The text is compared with the number written back, because toInt also takes "+1" and
            // "01". Text that is no number gives 0 and fails the first test.
            if ((channel != 1 && channel != 2) || text.trimmed() != QString::number(channel))
                return QStringLiteral("--channels: \"%1\" is not 1, 2 or 1,2").arg(value("channels"));
            if (!plan.channels.contains(channel))
                plan.channels << channel;
        }
        // "2,1" and "1,2" give the same plan, with the channels in rising order.
        std::sort(plan.channels.begin(), plan.channels.end());
    }
    // The options and the limits are two arrays read with one index, so their rows must stay in
    // step: the third pair, 0.01 to 100, belongs to stable-within. A new row also needs the loop's
    // bound raised.
    const QPair<const char *, double *> numbers[] = {{"tolerance", &plan.toleranceC}, {"stable-for", &plan.stableForS},
                                                     {"stable-within", &plan.stableWithinC},
                                                     {"settle-limit", &plan.settleLimitS}};
    const double ranges[][2] = {{0.01, 100}, {0, 86400}, {0.01, 100}, {1, 604800}};
    for (int i = 0; i < 4; ++i) {
        if (isSet(numbers[i].first)) {
            error = number(numbers[i].first, ranges[i][0], ranges[i][1], numbers[i].second);
            if (!error.isEmpty())
                return error;
        }
    }
    if (isSet("samples") && !wholeNumber(value("samples"), 1, 1000, &plan.samples))
        return QStringLiteral("--samples: \"%1\" is not 1 to 1000").arg(value("samples"));
    if (isSet("adjust-at")) {
        const std::optional<CalibReference> at = CalibReference::parse(value("adjust-at"), &error);
        // Set to -1 so that "not found" can be told from point 0. A value that does not parse
        // leaves `at` empty, the loop does not run, and the same message follows. With --reference
        // 0.02 --reference 99.97, an --adjust-at of 99.97 gives 1. Without the option the plan's
        // default is kept.
        plan.adjustPoint = -1;
        // The parsed points are compared by their text(), not the raw arguments. If two points
        // have the same text, the later one is taken.
        for (int i = 0; at && i < plan.points.size(); ++i) {
            if (plan.points.at(i).text() == at->text())
                plan.adjustPoint = i;
        }
        if (plan.adjustPoint < 0)
            return QStringLiteral("--adjust-at: \"%1\" is none of the --reference points").arg(value("adjust-at"));
    }
    plan.operatorName = value("operator").trimmed();
    plan.instrument = value("instrument").trimmed();
    // The plan judges itself last, when all its parts are in place, since a conflict between two
    // options cannot show while they are read one by one.
    error = plan.problem();
    return error.isEmpty() ? QString() : o.command + QStringLiteral(": ") + error;
}

} // namespace

QStringList ctlCommandNames()
{
    QStringList names;
    for (const CommandRow &row : kCommands)
        names << QLatin1String(row.name);
    return names;
}

QStringList ctlOptionNames()
{
    QStringList names;
    for (const OptionRow &row : kOptions)
        names << QLatin1String(row.name);
    return names;
}

// Three kinds of result: 1 to 100 for a usable COM port, -1 for a COM name outside that range, 0
// for a name that is no COM name at all. "com7" and "COM+7" give 7, "COM-1" and "COM101" give -1,
// "/dev/ttyUSB0" gives 0. Callers must keep 0 and -1 apart: the first may be a device, the second
// is an error.
int comNumber(const QString &name)
{
    // Every COM name, however many digits or whatever sign, is judged by one rule.
    static const QRegularExpression com(QStringLiteral("^COM([-+]?)(\\d+)$"), QRegularExpression::CaseInsensitiveOption);
    const auto m = com.match(name.trimmed());
    if (!m.hasMatch())
        return 0;
    // A run of digits too long for 64 bits fails the conversion and lands at -1 with the other
    // numbers out of range.
    bool ok = false;
    const qulonglong n = m.captured(2).toULongLong(&ok);
    if (!ok || m.captured(1) == QLatin1String("-") || n < 1 || n > 100)
        return -1;
    return int(n);
}

ParsedArguments parseCtlArguments(const QStringList &arguments)
{
    ParsedArguments result;
    // Hands back a copy of the result as it is then. Its options may be half filled, so the caller
    // must look at action before it uses them.
    auto fail = [&result](const QString &message) {
        result.action = ParsedArguments::Error;
        result.message = message;
        return result;
    };

    QCommandLineParser parser;
    // With this, -port means the same as --port. By default Qt would read it as the separate
    // letters p, o, r and t.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const OptionRow &row : kOptions) {
        QStringList names{QLatin1String(row.name)};
        if (qstrcmp(row.name, "help") == 0)
            names << QStringLiteral("h");
        QCommandLineOption option(names, QString::fromUtf8(row.meaning));
        // The value name is what tells Qt that the option takes a value; without one it is a flag
        // and leaves the next argument alone.
        if (row.valueName)
            option.setValueName(QLatin1String(row.valueName));
        parser.addOption(option);
    }

    // Hide negative values from the option parser, and give them back after;
    // one that follows an option taking a value is that option's value.
    const auto takesValue = [](const QString &argument) {
        // Both spellings with a separate value are recognised. The form --name=value needs no
        // help, as the value is part of the same argument.
        for (const OptionRow &row : kOptions) {
            if (row.valueName && (argument == QStringLiteral("--") + QLatin1String(row.name)
                                  || argument == QStringLiteral("-") + QLatin1String(row.name)))
                return true;
        }
        return false;
    };
    QStringList hidden = arguments;
    QStringList negatives;
    // Begins at 1 because the first argument is the program's name, which also makes the look at
    // the argument before valid.
    for (int i = 1; i < hidden.size(); ++i) {
        if (isNegativeNumber(hidden.at(i)) && !takesValue(hidden.at(i - 1))) {
            // "set offset1 -1.5" stores "-1.5" as entry 0 and puts a control character and "0" in
            // its place, which the parser takes for an ordinary argument. In "--adjust-at -5" the
            // number stays, since the parser takes whatever follows that option as its value.
            negatives << hidden.at(i);
            hidden[i] = QStringLiteral("\x01%1").arg(negatives.size() - 1);
        }
    }
    // parse and not process: the latter would print a message and end the program itself, where
    // this function has to return its result.
    if (!parser.parse(hidden))
        return fail(parser.errorText());
    // Help and version come before the command is looked for, so they work without one. Given
    // together, help wins. An unknown option has already failed above, even beside --help.
    if (parser.isSet(QStringLiteral("help"))) {
        result.action = ParsedArguments::Help;
        return result;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        result.action = ParsedArguments::Version;
        return result;
    }

    QStringList positional;
    // The digits after the marker are the index into negatives, so each number returns to its old
    // place among the arguments.
    for (const QString &arg : parser.positionalArguments())
        positional << (arg.startsWith(QLatin1Char('\x01')) ? negatives.value(arg.mid(1).toInt()) : arg);
    if (positional.isEmpty())
        return fail(QStringLiteral("no command given; see kv37ctl --help"));

    CtlOptions &o = result.options;
    o.command = positional.takeFirst();
    o.args = positional;
    const CommandRow *command = findCommand(o.command);
    if (!command)
        return fail(QStringLiteral("unknown command \"%1\"; see kv37ctl --help").arg(o.command));
    // "set offset1" has one argument where two are needed and gets the usage line; a maximum of -1
    // switches off the upper test, as for get.
    if (o.args.size() < command->minArgs || (command->maxArgs >= 0 && o.args.size() > command->maxArgs))
        return fail(QStringLiteral("usage: kv37ctl [options] %1").arg(QLatin1String(command->synopsis)));

    for (const OptionRow &row : kOptions) {
        // Every misplaced option is refused instead of ignored: --addresses with read gives
        // "belongs to scan and doctor, not to read". Options without an owner pass for all
        // commands.
        const QStringList owners = row.command ? QString::fromLatin1(row.command).split(QLatin1Char('|')) : QStringList();
        if (row.command && parser.isSet(QLatin1String(row.name)) && !owners.contains(o.command))
            return fail(QStringLiteral("--%1 belongs to %2, not to %3")
                            .arg(QLatin1String(row.name), owners.join(QStringLiteral(" and ")), o.command));
    }
    const bool scan = o.command == QLatin1String("scan");
    // The singular options belong to every command in the table, so the loop above lets them
    // through. For scan they are refused here, with the plural to use instead.
    const char *const scanPlurals[][2] = {{"port", "ports"}, {"baud", "bauds"}, {"address", "addresses"}};
    for (const auto &pair : scanPlurals) {
        if (scan && parser.isSet(QLatin1String(pair[0])))
            return fail(QStringLiteral("scan takes --%1, not --%2").arg(QLatin1String(pair[1]), QLatin1String(pair[0])));
    }

    QString error;
    const auto value = [&parser](const char *name) { return parser.value(QLatin1String(name)); };
    const auto isSet = [&parser](const char *name) { return parser.isSet(QLatin1String(name)); };

    // The trimmed name is checked and kept, while the messages quote what was typed, through
    // printablePortName.
    o.port = value("port").trimmed();
    if (isSet("port") && !isSanePortName(o.port))
        return fail(QStringLiteral("--port: \"%1\" holds a control character or is longer than a path can be")
                        .arg(printablePortName(value("port"))));
    // Only a negative number is an error. 0 means the name is no COM name, and it is then kept as
    // a device or gateway.
    if (isSet("port") && (o.port.isEmpty() || comNumber(o.port) < 0))
        return fail(QStringLiteral("--port: \"%1\" is neither COM1 to COM100 nor a device or gateway")
                        .arg(printablePortName(value("port"))));
    if (isSet("baud") && !parseSpeed(value("baud"), &o.baud, &error))
        return fail(QStringLiteral("--baud: ") + error);
    if (isSet("parity")) {
        const QString parity = value("parity").trimmed().toLower();
        const QStringList names{QStringLiteral("none"), QStringLiteral("odd"), QStringLiteral("even")};
        if (!names.contains(parity))
            return fail(QStringLiteral("--parity: \"%1\" is not none, odd or even").arg(value("parity")));
        // The position in the list becomes the enum value, so none, odd and even must stand in the
        // order of LineFraming::Parity.
        o.parity = LineFraming::Parity(names.indexOf(parity));
    }
    if (isSet("stop-bits") && !wholeNumber(value("stop-bits"), 1, 2, &o.stopBits))
        return fail(QStringLiteral("--stop-bits: \"%1\" is not 1 or 2 (no PC serial port runs 1.5)")
                        .arg(value("stop-bits")));
    const bool watch = o.command == QLatin1String("watch");
    const bool rack = o.command == QLatin1String("verify") || o.command == QLatin1String("calibrate");
    // A comma or a dash marks a list. "-5" has a dash too, which is why the branch that refuses
    // lists leaves out values beginning with one: for read it ends as "not 0 to 247".
    const bool addressList = isSet("address") && value("address").contains(QRegularExpression(QStringLiteral("[,-]")));
    if (rack && isSet("address")) {
        // verify and calibrate read even a single address as a list, so 5 becomes a list of one,
        // and 0 is refused because the range starts at 1.
        o.busAddresses = parseNumberRanges(value("address"), 1, 247);
        if (o.busAddresses.isEmpty())
            return fail(QStringLiteral("--address: \"%1\" is not a list of addresses and ranges within 1 to 247")
                            .arg(value("address")));
    } else if (addressList && watch) {
        // Only a real list gets here. "watch --address 5" falls through to the last branch and
        // sets o.address, so busAddresses stays empty and the watch is of one module.
        o.busAddresses = parseNumberRanges(value("address"), 1, 247);
        if (o.busAddresses.isEmpty())
            return fail(QStringLiteral("--address: \"%1\" is not a list of addresses and ranges within 1 to 247")
                            .arg(value("address")));
    } else if (addressList && !value("address").trimmed().startsWith(QLatin1Char('-'))) {
        return fail(QStringLiteral("--address: %1 takes one address, 0 to 247; only watch, verify and calibrate read a list (\"%2\")")
                        .arg(o.command, value("address")));
    } else if (isSet("address") && !wholeNumber(value("address"), 0, 247, &o.address)) {
        return fail(QStringLiteral("--address: \"%1\" is not 0 to 247").arg(value("address")));
    }
    if (isSet("timeout") && !wholeNumber(value("timeout"), 1, 600000, &o.timeoutMs))
        return fail(QStringLiteral("--timeout: \"%1\" is not 1 to 600000 ms").arg(value("timeout")));
    // Remembered because the number alone does not tell a default from a choice: "scan --retries
    // 2" keeps its 2, a plain scan gets 0.
    const bool retriesGiven = isSet("retries");
    if (retriesGiven && !wholeNumber(value("retries"), 0, 100, &o.retries))
        return fail(QStringLiteral("--retries: \"%1\" is not 0 to 100").arg(value("retries")));
    if (scan && !retriesGiven)
        o.retries = 0;  // most addresses of a scan never answer: a retry would double its time
    o.json = isSet("json");
    o.verbose = isSet("verbose");

    if (isSet("interval")) {
        // Comes after the addresses, as they decide whether 0 passes: "--address 1-32 --interval
        // 0" is accepted, the same interval with "--address 5" is not. Values between 0 and 0.05
        // are refused for a bus as well.
        const std::optional<double> s = decimalNumber(value("interval"));
        // A bus's rounds may follow each other at once; one module's readings keep a breath apart.
        const bool backToBack = (!o.busAddresses.isEmpty() || isSet("plant")) && s && *s == 0;
        if (!s || (*s < 0.05 && !backToBack) || *s > 86400)
            return fail(QStringLiteral("--interval: \"%1\" is not 0.05 to 86400 seconds%2")
                            .arg(value("interval"), o.busAddresses.isEmpty() && !isSet("plant") ? QString() : QStringLiteral(", or 0")));
        o.intervalS = *s;
    }
    if (isSet("count") && !wholeNumber(value("count"), 1, INT_MAX, &o.count))
        return fail(QStringLiteral("--count: \"%1\" is not a number of readings, 1 or more").arg(value("count")));
    o.plant = value("plant");
    // An empty name is caught here because later code takes an empty o.plant to mean that no plant
    // was given.
    if (isSet("plant")) {
        if (o.plant.isEmpty())
            return fail(QStringLiteral("--plant: no file name"));
        // The plant file names each line's port, framing and addresses.
        for (const char *name : {"port", "address", "baud", "parity", "stop-bits"}) {
            if (isSet(name))
                return fail(QStringLiteral("--plant names the lines' ports, framing and addresses; give no --%1")
                                .arg(QLatin1String(name)));
        }
    }
    // Options not given read as empty strings, so these can be copied without asking first.
    o.mqtt = value("mqtt");
    o.mqttCa = value("mqtt-ca");
    o.mqttAuth = value("mqtt-auth");
    o.mqttInsecure = isSet("mqtt-insecure");
    o.mqttSpool = value("mqtt-spool");
    if (isSet("mqtt-spool-mb") && !wholeNumber(value("mqtt-spool-mb"), 1, 1024 * 1024, &o.mqttSpoolMb))
        return fail(QStringLiteral("--mqtt-spool-mb: \"%1\" is not 1 to 1048576").arg(value("mqtt-spool-mb")));
    // An option that only shapes the publishing would do nothing without a broker, so it is
    // refused, with the name of the option it needs.
    for (const char *name : {"mqtt-ca", "mqtt-insecure", "mqtt-auth", "mqtt-spool", "mqtt-spool-mb"}) {
        if (isSet(name) && !isSet("mqtt"))
            return fail(QStringLiteral("--%1 goes with --mqtt").arg(QLatin1String(name)));
    }
    if (isSet("mqtt")) {
        // Parsed here only to refuse a bad URL before anything starts; the options keep the text,
        // and startBroker parses it again when it adds the certificate settings.
        const std::optional<MqttTarget> target = MqttTarget::parse(o.mqtt, &error);
        if (!target)
            return fail(QStringLiteral("--mqtt: ") + error);
        // Without TLS there is no certificate to check, so an option about one points to a wrong
        // URL scheme.
        if (!target->tls && (isSet("mqtt-ca") || isSet("mqtt-insecure")))
            return fail(QStringLiteral("--mqtt-ca and --mqtt-insecure are for mqtts://"));
        // A lone module is published as a bus of one.
        if (o.plant.isEmpty() && o.busAddresses.isEmpty()) {
            // Address 0 lets whichever module is there answer, which gives no address to publish
            // its readings under.
            if (o.address == 0)
                return fail(QStringLiteral("--mqtt needs the modules' addresses: --address N or a list, or --plant"));
            // From here on a lone module counts as a bus: with --mqtt and "--address 5" the list
            // holds just 5.
            o.busAddresses = {o.address};
        }
    }
    o.csv = value("csv");
    if (isSet("csv") && o.csv.isEmpty())
        return fail(QStringLiteral("--csv: no file name"));

    if (isSet("ports") && !parsePorts(value("ports"), &o.ports, &error))
        return fail(error);
    // Filled for all commands and replaced only by --bauds. The list is emptied first, so the
    // user's speeds do not add to the defaults.
    o.bauds = defaultScanSpeeds();
    if (isSet("bauds")) {
        o.bauds.clear();
        for (const QString &text : value("bauds").split(QLatin1Char(','))) {
            qint32 baud = 0;
            if (!parseSpeed(text, &baud, &error))
                return fail(QStringLiteral("--bauds: ") + error);
            // A speed named twice is tried once, in the order the user gave.
            if (!o.bauds.contains(baud))
                o.bauds << baud;
        }
    }
    // An empty list is the sign of a bad range. The default text always gives addresses, so the
    // message below can only concern what the user typed.
    o.addresses = parseNumberRanges(isSet("addresses") ? value("addresses") : QStringLiteral("1-247"), 1, 247);
    if (o.addresses.isEmpty())
        return fail(QStringLiteral("--addresses: \"%1\" is not a list of addresses and ranges within 1 to 247")
                        .arg(value("addresses")));
    o.dryRun = isSet("dry-run");
    if (rack) {
        // Runs after the address block, whose list becomes the plan's modules.
        error = parseCalibration(parser, o);
        if (!error.isEmpty())
            return fail(error);
    }

    error = checkArguments(o);
    if (!error.isEmpty())
        return fail(error);
    // Set only when all checks have passed, so an action of Run means the options are complete.
    result.action = ParsedArguments::Run;
    return result;
}

// Builds the help from the same tables the parser uses, and adds the settings and exit statuses
// from theirs, so none of those lists has to be kept up by hand here.
QString ctlHelpText()
{
    QString text;
    // Two columns, the right one wrapped to keep lines within 100 characters.
    const auto line = [&text](const QString &left, const QString &right, int width = 24) {
        // The 4 is the two blanks before and the two after the left column. With the usual width
        // of 24 that leaves 72 characters for the text.
        const int room = 100 - width - 4;
        // A negative field width fills up with blanks on the right, which lines up the second
        // column. A longer left part is not cut.
        QString row = QStringLiteral("  %1  ").arg(left, -width);
        int used = 0;
        for (const QString &word : right.split(QLatin1Char(' '))) {
            // The 1 is the blank before the word. With 72 characters of room and 68 used, a word
            // of 3 just fits; with 70 used it goes to the next row. The test of used keeps a word
            // longer than the room from leaving an empty row before it.
            if (used > 0 && used + 1 + word.size() > room) {
                row += QLatin1Char('\n') + QString(width + 4, QLatin1Char(' '));
                used = 0;
            } else if (used > 0) {
                row += QLatin1Char(' ');
                ++used;
            }
            row += word;
            used += int(word.size());
        }
        text += row + QLatin1Char('\n');
    };
    text += QStringLiteral("Usage: kv37ctl [options] COMMAND [ARGS]\n\n"
                           "Reads and writes a KV37 temperature transmitter module over its serial line, "
                           "by register name.\nData goes to stdout, progress and errors to stderr.\n\n"
                           "Commands:\n");
    for (const CommandRow &row : kCommands)
        line(QLatin1String(row.synopsis), QString::fromUtf8(row.meaning));
    text += QStringLiteral("\nOptions:\n");
    for (const OptionRow &row : kOptions) {
        QString left = QStringLiteral("--") + QLatin1String(row.name);
        if (row.valueName)
            left += QLatin1Char(' ') + QLatin1String(row.valueName);
        QString right = QString::fromUtf8(row.meaning);
        // The owners come first in the text, so an option of two commands begins "verify,
        // calibrate: ".
        if (row.command)
            right = QString::fromLatin1(row.command).split(QLatin1Char('|')).join(QStringLiteral(", "))
                + QStringLiteral(": ") + right;
        line(left, right);
    }
    text += QStringLiteral("\nSettings (NAME):\n");
    for (int i = 0; i < kNamedSettingCount; ++i) {
        const NamedSetting &s = kNamedSettings[i];
        QString right = QString::fromUtf8(s.meaning);
        // Only a setting chosen from a list has names to show; the others rely on their meaning
        // alone.
        if (s.kind == SettingKind::Choice)
            right += QStringLiteral(": ") + choiceNames(s).join(QStringLiteral(", "));
        if (s.readOnly)
            right += QStringLiteral(" (read only)");
        line(QLatin1String(s.name), right);
    }
    text += QStringLiteral("\nExit status:\n");
    // A status needs a column of one character, so the text begins further left and has 95
    // characters of room.
    for (const CtlExitRow &row : kCtlExitRows)
        line(QString::number(row.status), QString::fromUtf8(row.meaning), 1);
    text += QStringLiteral("\nExamples:\n");
    for (const char *example : kExamples)
        text += QStringLiteral("  %1\n").arg(QLatin1String(example));
    return text;
}
