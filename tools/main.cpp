/*
 * Runs a simulated KV37 Modbus module, or several on one line, behind a pseudo-terminal or a local
 * network gateway. main() first turns the whole command line into plain values and stops at the
 * first bad one; only then does it build the transport, whose SimLine holds the modules, and set
 * up registers, faults and the temperature bath on that line. After the transport has started, its
 * address is printed and the Qt event loop does the rest. Signals reach the loop as bytes through
 * a pipe, and a timer polls the control file, so modules and bath are touched on the main thread
 * alone.
 */
#include "kv37sim.h"

#include "codec.h"
#include "kv37_version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <memory>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Read end first, write end second, as pipe2() fills them. They are global because a signal
// handler gets no context of its own. Until the pipe exists the -1 makes a write fail without
// effect.
int signalPipe[2] = {-1, -1};

// The byte written says which signal came: SIGUSR1 cycles the power, the others end the run.
void onSignal(int number)
{
    // A handler may interrupt anything, a memory allocation included, so it calls nothing but
    // write(), which is async-signal-safe. The Qt work is left to the notifier in main().
    const char byte = number == SIGUSR1 ? 'p' : 'q';
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

// Pairs an enum value with its spelling on the command line, so that a lookup is a walk over the
// table.
struct ParityName {
    SimFraming::Parity parity;
    const char *name;
};

const ParityName kParityNames[] = {
    {SimFraming::Parity::None, "none"},
    {SimFraming::Parity::Odd, "odd"},
    {SimFraming::Parity::Even, "even"},
};

// Compares without regard to case, so "Even" and "even" both match. An unknown name returns false
// and leaves *parity as it was.
bool parityFromName(const QString &name, SimFraming::Parity *parity)
{
    for (const ParityName &p : kParityNames) {
        if (name.compare(QLatin1String(p.name), Qt::CaseInsensitive) == 0) {
            *parity = p.parity;
            return true;
        }
    }
    return false;
}

// Both the registration of the COM name and its removal go through here, so they act on the same
// per-user settings file. Change the scope or the names and the console's mapping is written
// elsewhere.
QSettings consoleSettings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope,
                     QStringLiteral("kv37console"), QStringLiteral("kv37console"));
}

// Reads a decimal option value and checks it against an inclusive range. *value is overwritten
// even on failure (text that is no number leaves 0), so callers must not go on after false. An
// option that has no default and was not given yields empty text and fails, which is why such
// options are tested with isSet() first.
bool parseNumber(const QCommandLineParser &parser, const QCommandLineOption &option, int min, int max, int *value)
{
    bool ok = false;
    *value = parser.value(option).toInt(&ok);
    return ok && *value >= min && *value <= max;
}

bool parseReal(const QString &text, double min, double max, double *value)
{
    bool ok = false;
    *value = text.trimmed().toDouble(&ok);
    // Written so that NaN fails too.
    return ok && *value >= min && *value <= max;
}

// A value of one channel of one module, for the bath.
struct ChannelValue {
    quint8 address;
    // 1 or 2, as parseChannelValues() lets nothing else through.
    int channel;
    // In °C: a sensor's error for --error-at, the noise's half width for --noise-at.
    double value;
};

// ADDR:CH:VALUE items, each option a comma list, for modules of `addresses`;
// false with the bad item in *bad.
bool parseChannelValues(const QStringList &options, const QVector<quint8> &addresses, double min, double max,
                        QList<ChannelValue> *values, QString *bad)
{
    // The outer loop takes repeated options, the inner one the comma list in each, so "--error-at
    // 3:1:0.7 --error-at 3:2:-0.2" equals "--error-at 3:1:0.7,3:2:-0.2". Items before a bad one
    // stay in *values, so the list is complete only when the result is true.
    for (const QString &option : options) {
        for (const QString &item : option.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QStringList parts = item.trimmed().split(QLatin1Char(':'));
            bool addressOk = false;
            bool channelOk = false;
            // value() gives an empty string for a part that is not there, where at() would be out
            // of bounds. A short item such as "3" therefore just fails the conversion of its
            // channel.
            const int address = parts.value(0).toInt(&addressOk);
            const int channel = parts.value(1).toInt(&channelOk);
            double value = 0.0;
            // The order counts. The size is tested first, so at(2) is reached with three parts
            // only, and the range is tested before the cast to quint8, which would turn 257 into
            // 1. For "3:1:+0.7" with module 3 on the line, the item becomes address 3, channel 1,
            // value 0.7.
            if (parts.size() != 3 || !addressOk || address < 1 || address > 247
                || !addresses.contains(quint8(address)) || !channelOk || (channel != 1 && channel != 2)
                || !parseReal(parts.at(2), min, max, &value)) {
                *bad = item.trimmed();
                return false;
            }
            *values << ChannelValue{quint8(address), channel, value};
        }
    }
    return true;
}

// The control file's content, or nothing when it is missing or cannot be read.
std::optional<QByteArray> readControlFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // One or two temperatures need far less than 256 bytes, and the limit keeps each poll cheap
    // whatever the path names. An empty file gives an empty array, which is not the same as
    // nullopt: it counts as content.
    return file.read(256);
}

} // namespace

// Exits with 2 for a bad command line, 1 when the transport or the signal pipe cannot be set up,
// and 0 after a normal end.
int main(int argc, char *argv[])
{
    // Has to exist before the timers and the socket notifier, which need its event handling, and
    // it supplies the arguments parsed below.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kv37sim"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kKv37Version));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Virtual KV37 module on a pseudo-terminal, or behind a network gateway on 127.0.0.1. Prints the\n"
        "device path (or the gateway's address) to open on its first line, then answers Modbus RTU\n"
        "requests (functions 03, 06, 10) until Ctrl-C or SIGTERM."));
    // Kept in variables because parse(), unlike process(), does not act on these two by itself;
    // they are looked up after parsing.
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption baudOption(QStringLiteral("baud"),
        QStringLiteral("Line speed of the module: 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200 (default 9600)."),
        QStringLiteral("N"), QStringLiteral("9600"));
    const QCommandLineOption addressOption(QStringLiteral("address"),
        QStringLiteral("Station address of the module, 1 to 247 (default 1). A list such as 1,2,5-7 puts "
                       "several modules on the line, each with its own registers and id."),
        QStringLiteral("N"), QStringLiteral("1"));
    const QCommandLineOption missingOption(QStringLiteral("missing"),
        QStringLiteral("Registers the modules lack, in hex, e.g. 01B9,0021: reading or writing them "
                       "gives \"illegal data address\"."),
        QStringLiteral("LIST"));
    const QCommandLineOption faultOption(QStringLiteral("fault"),
        QStringLiteral("Fault to play: %1 (default none). noise puts %2 random bytes before each reply, "
                       "flood sends %3 random bytes instead of it, late answers --delay later, twice sends "
                       "each reply again after itself.")
            .arg(SimServer::faultNames()).arg(SimServer::kNoiseBytes).arg(SimServer::kFloodBytes),
        QStringLiteral("MODE"), QStringLiteral("none"));
    const QCommandLineOption faultAtOption(QStringLiteral("fault-at"),
        QStringLiteral("A fault of one module on a bus: ADDR:MODE with a mode of --fault, or sensor (channel 1 "
                       "reads the broken-sensor value F800). Repeatable, or a list: 5:silent,9:badcrc."),
        QStringLiteral("ADDR:MODE"));
    const QCommandLineOption gapOption(QStringLiteral("gap"),
        QStringLiteral("Gap between the two halves of a reply with --fault split, in ms (default 200)."),
        QStringLiteral("MS"), QStringLiteral("200"));
    const QCommandLineOption delayOption(QStringLiteral("delay"),
        QStringLiteral("How much later each reply comes with --fault late, in ms (default 150)."),
        QStringLiteral("MS"), QStringLiteral("150"));
    const QCommandLineOption comOption(QStringLiteral("com"),
        QStringLiteral("Register the device as COM<N> for the console while running."), QStringLiteral("N"));
    const QCommandLineOption parityOption(QStringLiteral("parity"),
        QStringLiteral("Parity of the module's line: none, odd or even (default none)."), QStringLiteral("P"),
        QStringLiteral("none"));
    const QCommandLineOption stopBitsOption(QStringLiteral("stop-bits"),
        QStringLiteral("Stop bits of the module's line: 1 or 2 (default 1)."), QStringLiteral("N"),
        QStringLiteral("1"));
    const QCommandLineOption powerCycleOption(QStringLiteral("power-cycle-at"),
        QStringLiteral("Cycle the power MS ms after the start, as SIGUSR1 does at any time: the stored address, "
                       "speed, parity and stop bits take effect, and for the first 2 s the module listens at "
                       "9600 8N1, where the enter-debug write resets them to 9600 8N1, address 1."),
        QStringLiteral("MS"));
    const QCommandLineOption tcpOption(QStringLiteral("tcp"),
        QStringLiteral("Serve as an RTU over TCP gateway on 127.0.0.1:PORT instead of a pseudo-terminal "
                       "(0: a free port). One client at a time; another waits until it has gone."),
        QStringLiteral("PORT"));
    const QCommandLineOption modbusTcpOption(QStringLiteral("modbus-tcp"),
        QStringLiteral("Serve as a Modbus TCP gateway on 127.0.0.1:PORT instead of a pseudo-terminal "
                       "(0: a free port). One client at a time; another waits until it has gone."),
        QStringLiteral("PORT"));
    const QCommandLineOption answerStationOption(QStringLiteral("answer-station"),
        QStringLiteral("Under which station a request to address 0 is answered: own (the module's own address, "
                       "the default) or asked (0, as some modules do)."),
        QStringLiteral("WHICH"), QStringLiteral("own"));
    const QCommandLineOption lateShareOption(QStringLiteral("late-share"),
        QStringLiteral("Percent of the replies that come up to --delay ms later, at random, whatever --fault is."),
        QStringLiteral("P"), QStringLiteral("0"));
    const QCommandLineOption twiceShareOption(QStringLiteral("twice-share"),
        QStringLiteral("Percent of the replies sent again up to --gap ms after themselves, at random."),
        QStringLiteral("P"), QStringLiteral("0"));
    const QCommandLineOption gluePreviousOption(QStringLiteral("glue-previous"),
        QStringLiteral("Send each reply with the reply before glued in front, in one burst (a gateway or "
                       "adapter that keeps what it sent)."));
    const QCommandLineOption strayShareOption(QStringLiteral("stray-share"),
        QStringLiteral("With several modules, a request to address 0 is answered by one alone: the second "
                       "module of --address in P percent of the requests, else the first."),
        QStringLiteral("P"), QStringLiteral("0"));
    const QCommandLineOption distinctOption(QStringLiteral("distinct-values"),
        QStringLiteral("Every setting that takes any value, and the id, holds a value of its module's own "
                       "(address x 100 + 3, + 6, ...; id 1000 + address), so that a value read from the "
                       "wrong register or module shows."));
    const QCommandLineOption trueTempOption(QStringLiteral("true-temp"),
        QStringLiteral("Put the modules' sensors in a bath at T °C (%1 to %2), or T1,T2 for channels 1 and 2: "
                       "a channel then reads the true temperature plus its sensor's error, its offset register "
                       "(01F4 for channel 1, 01F5 for channel 2, in tenths) and noise, to the tenth, instead of "
                       "drifting. --control-file, --error-at, --noise, --noise-at and --settle-ms put them in a "
                       "bath as well, at 25.0 °C.")
            .arg(SimBath::kMinCelsius).arg(SimBath::kMaxCelsius),
        QStringLiteral("T"));
    const QCommandLineOption settleOption(QStringLiteral("settle-ms"),
        QStringLiteral("After a step of the bath, the time in ms its true temperature takes to get there, "
                       "in a straight line (default 0: at once)."),
        QStringLiteral("MS"), QStringLiteral("0"));
    const QCommandLineOption errorAtOption(QStringLiteral("error-at"),
        QStringLiteral("The error of one sensor in the bath: ADDR:CH:C, an address of --address, channel 1 or 2, "
                       "and -100 to 100 °C, e.g. 3:1:+0.7. Repeatable, or a list: 3:1:+0.7,3:2:-0.2."),
        QStringLiteral("ADDR:CH:C"));
    const QCommandLineOption noiseOption(QStringLiteral("noise"),
        QStringLiteral("Noise on every reading in the bath: at random within ±C °C, 0 to 100 (default 0)."),
        QStringLiteral("C"), QStringLiteral("0"));
    const QCommandLineOption noiseAtOption(QStringLiteral("noise-at"),
        QStringLiteral("The noise of one channel instead of --noise: ADDR:CH:C, as --error-at, with C from 0 "
                       "to 100 °C. Repeatable, or a list."),
        QStringLiteral("ADDR:CH:C"));
    const QCommandLineOption controlFileOption(QStringLiteral("control-file"),
        QStringLiteral("A file read again about every 100 ms while running: when its content, T or T1,T2 in °C "
                       "as --true-temp, changes, the bath steps there. A missing file is ignored, and so is a bad "
                       "content (with a line on stderr under --verbose). Without --true-temp the bath starts at "
                       "the file's value, or 25.0 °C. Replace the file whole (rename a new one over it)."),
        QStringLiteral("PATH"));
    const QCommandLineOption verboseOption(QStringLiteral("verbose"),
        QStringLiteral("Log every received frame and every write to stderr."));
    // The parser knows only what is registered here. An option that is defined above but left out
    // of this list is refused as unknown.
    parser.addOptions({baudOption, addressOption, parityOption, stopBitsOption, missingOption, faultOption, faultAtOption,
                       gapOption, delayOption, comOption, powerCycleOption, tcpOption, modbusTcpOption, answerStationOption,
                       lateShareOption, twiceShareOption, gluePreviousOption, strayShareOption, distinctOption,
                       trueTempOption, settleOption, errorAtOption, noiseOption, noiseAtOption, controlFileOption,
                       verboseOption});
    // Buffered: text shows up on a flush or when the stream is destroyed. The early returns rely
    // on the destructor, while the callbacks that run inside the event loop flush for themselves.
    QTextStream err(stderr);
    // Every bad command line exits with 2, an unknown option as well as a bad value.
    if (!parser.parse(app.arguments())) {
        err << "kv37sim: " << parser.errorText() << "\n";
        return 2;
    }
    // showHelp() and showVersion() end the process, so nothing after them runs. They come before
    // the value checks, so --help works even next to a bad value.
    if (parser.isSet(helpOption))
        parser.showHelp(0);
    if (parser.isSet(versionOption))
        parser.showVersion();

    const bool verbose = parser.isSet(verboseOption);
    int baud = 0;
    int gap = 0;
    int delay = 0;
    // 0 stands for no COM name, which the range 1 to 100 leaves free.
    int com = 0;
    // -1 stands for no timed power cycle, since 0 is a valid time.
    int powerCycleAt = -1;
    SimServer::Fault fault = SimServer::Fault::None;
    SimFraming framing;
    if (!parseNumber(parser, baudOption, 1, 1000000, &baud)) {
        err << "kv37sim: invalid --baud\n";
        return 2;
    }
    // The framing collected here, speed, parity and stop bits, is what each module on the line
    // starts with.
    framing.baud = baud;
    if (!parityFromName(parser.value(parityOption), &framing.parity)) {
        err << "kv37sim: --parity must be none, odd or even\n";
        return 2;
    }
    if (!parseNumber(parser, stopBitsOption, 1, 2, &framing.stopBits)) {
        err << "kv37sim: --stop-bits must be 1 or 2\n";
        return 2;
    }
    if (parser.isSet(powerCycleOption) && !parseNumber(parser, powerCycleOption, 0, 86400000, &powerCycleAt)) {
        err << "kv37sim: --power-cycle-at must be 0 to 86400000 ms\n";
        return 2;
    }
    // These manners are independent of --fault and can be combined with it and with each other.
    // For the shares, SimLine draws a number from 0 to 99 and acts when it is below the share: 0
    // never acts, 100 always does, and 30 acts on the draws 0 to 29.
    SimLine::FieldManners field;
    field.gluePrevious = parser.isSet(gluePreviousOption);
    if (!parseNumber(parser, lateShareOption, 0, 100, &field.lateShare)
        || !parseNumber(parser, twiceShareOption, 0, 100, &field.twiceShare)
        || !parseNumber(parser, strayShareOption, 0, 100, &field.strayShare)) {
        err << "kv37sim: --late-share, --twice-share and --stray-share must be 0 to 100\n";
        return 2;
    }
    // Compared exactly, so "Own" is refused, although parity and fault names ignore case.
    const QString answerStation = parser.value(answerStationOption);
    if (answerStation != QLatin1String("own") && answerStation != QLatin1String("asked")) {
        err << "kv37sim: --answer-station must be own or asked\n";
        return 2;
    }
    QVector<quint8> addresses;
    // The bounds 1 and 247 keep the values within quint8. No address at all is treated as bad
    // input, as the line would otherwise fall back to a single module at address 1.
    for (int address : parseNumberRanges(parser.value(addressOption), 1, 247))
        addresses << quint8(address);
    if (addresses.isEmpty()) {
        err << "kv37sim: --address must be 1 to 247, or a list such as 1,2,5-7\n";
        return 2;
    }
    QVector<quint16> missing;
    if (parser.isSet(missingOption)) {
        // Empty items are not skipped here: "01B9,,0021" or a trailing comma fails the conversion
        // and ends the run with an error.
        for (const QString &text : parser.value(missingOption).split(QLatin1Char(','))) {
            bool ok = false;
            // Base 16, so "0021" is register 33. The limit of 0xFFFF is tested on the wider type,
            // before the cast could cut off high bits.
            const uint reg = text.trimmed().toUInt(&ok, 16);
            if (!ok || reg > 0xFFFF) {
                err << "kv37sim: --missing takes registers in hex, such as 01B9,0021\n";
                return 2;
            }
            missing << quint16(reg);
        }
    }
    if (!SimServer::faultFromName(parser.value(faultOption), &fault)) {
        err << "kv37sim: --fault must be one of " << SimServer::faultNames() << "\n";
        return 2;
    }
    // Address -> mode; "sensor" is a module's own.
    QList<QPair<quint8, QString>> faultsAt;
    // The name is stored rather than the mode, because "sensor" has no Fault value. It is checked
    // now, so that errors come before anything starts, and turned into a mode again once the
    // modules exist.
    for (const QString &value : parser.values(faultAtOption)) {
        for (const QString &item : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QStringList parts = item.trimmed().split(QLatin1Char(':'));
            bool ok = false;
            const int address = parts.value(0).toInt(&ok);
            SimServer::Fault mode = SimServer::Fault::None;
            // Lower case from here on, so the exact comparisons with "sensor", here and when the
            // faults are applied, hold for "Sensor" too.
            const QString name = parts.value(1).trimmed().toLower();
            if (parts.size() != 2 || !ok || !addresses.contains(quint8(address))
                || (name != QLatin1String("sensor") && !SimServer::faultFromName(name, &mode))) {
                err << "kv37sim: --fault-at takes ADDR:MODE, an address of --address and a mode of --fault or "
                       "sensor, not \"" << item << "\"\n";
                return 2;
            }
            faultsAt << qMakePair(quint8(address), name);
        }
    }
    if (!parseNumber(parser, gapOption, 0, 60000, &gap)) {
        err << "kv37sim: invalid --gap\n";
        return 2;
    }
    if (!parseNumber(parser, delayOption, 0, 60000, &delay)) {
        err << "kv37sim: invalid --delay\n";
        return 2;
    }
    // The console numbers ports 1 to 100.
    if (parser.isSet(comOption) && !parseNumber(parser, comOption, 1, 100, &com)) {
        err << "kv37sim: --com must be 1 to 100\n";
        return 2;
    }

    // The bath, only when asked for: without it the channels drift as always.
    const bool bathOn = parser.isSet(trueTempOption) || parser.isSet(controlFileOption) || parser.isSet(errorAtOption)
                        || parser.isSet(noiseOption) || parser.isSet(noiseAtOption) || parser.isSet(settleOption);
    // The start temperature comes from --true-temp if given, else from a readable control file,
    // else it is 25.0 °C. One value, as in "--true-temp 40", sets both channels.
    double startCelsius[2] = {25.0, 25.0};
    if (parser.isSet(trueTempOption)
        && !SimBath::parseTemperatures(parser.value(trueTempOption), &startCelsius[0], &startCelsius[1])) {
        err << "kv37sim: --true-temp takes T or T1,T2, in °C from " << SimBath::kMinCelsius << " to "
            << SimBath::kMaxCelsius << "\n";
        return 2;
    }
    int settleMs = 0;
    if (!parseNumber(parser, settleOption, 0, 86400000, &settleMs)) {
        err << "kv37sim: --settle-ms must be 0 to 86400000 ms\n";
        return 2;
    }
    double noise = 0.0;
    if (!parseReal(parser.value(noiseOption), 0.0, 100.0, &noise)) {
        err << "kv37sim: --noise must be 0 to 100 (°C)\n";
        return 2;
    }
    // Kept as lists until the modules exist. If the same channel is named twice, both entries are
    // applied in order and the later one is what stays.
    QList<ChannelValue> errorsAt;
    QList<ChannelValue> noisesAt;
    QString badItem;
    if (!parseChannelValues(parser.values(errorAtOption), addresses, -100.0, 100.0, &errorsAt, &badItem)) {
        err << "kv37sim: --error-at takes ADDR:CH:C, an address of --address, channel 1 or 2 and -100 to 100 "
               "°C, not \"" << badItem << "\"\n";
        return 2;
    }
    if (!parseChannelValues(parser.values(noiseAtOption), addresses, 0.0, 100.0, &noisesAt, &badItem)) {
        err << "kv37sim: --noise-at takes ADDR:CH:C, an address of --address, channel 1 or 2 and 0 to 100 "
               "°C, not \"" << badItem << "\"\n";
        return 2;
    }
    // From here on an empty path means that there is no control file, so an option given with an
    // empty value has to be refused.
    const QString controlPath = parser.value(controlFileOption);
    if (parser.isSet(controlFileOption) && controlPath.isEmpty()) {
        err << "kv37sim: --control-file needs a path\n";
        return 2;
    }
    // What the control file held when last read: only a change steps the bath.
    std::optional<QByteArray> controlSeen;
    if (!controlPath.isEmpty()) {
        // Remembered even when --true-temp decides the start. The content found now then counts as
        // seen, and the bath keeps the --true-temp value until the file changes.
        controlSeen = readControlFile(controlPath);
        double ch1 = 0.0;
        double ch2 = 0.0;
        if (!parser.isSet(trueTempOption) && controlSeen) {
            // Parsed into ch1 and ch2 first, so a bad content leaves the 25.0 °C in place. It is
            // no reason to stop, unlike a bad --true-temp.
            if (SimBath::parseTemperatures(QString::fromUtf8(*controlSeen), &ch1, &ch2)) {
                startCelsius[0] = ch1;
                startCelsius[1] = ch2;
            } else if (verbose) {
                err << "control file: ignored \"" << QString::fromUtf8(controlSeen->trimmed()) << "\"\n";
            }
        }
    }

    if (parser.isSet(tcpOption) && parser.isSet(modbusTcpOption)) {
        err << "kv37sim: give --tcp or --modbus-tcp, not both\n";
        return 2;
    }
    const bool network = parser.isSet(tcpOption) || parser.isSet(modbusTcpOption);
    int tcpPort = 0;
    // After the check above just one of the two options is set, so a single port variable serves
    // both. Neither has a default, hence the test of network first.
    if (network && !parseNumber(parser, parser.isSet(tcpOption) ? tcpOption : modbusTcpOption, 0, 65535, &tcpPort)) {
        err << "kv37sim: the TCP port must be 0 to 65535\n";
        return 2;
    }

    // One line logic; the transport is the pseudo-terminal or a gateway.
    std::unique_ptr<SimServer> pty;
    std::unique_ptr<SimTcpServer> gateway;
    // Not an owner: it points into whichever of pty and gateway gets created, and just one of them
    // does. Code below tells the transports apart by testing these pointers.
    SimLine *line = nullptr;
    QString error;
    QString portName;
    if (network) {
        gateway = std::make_unique<SimTcpServer>(parser.isSet(tcpOption) ? SimTcpServer::Framing::Rtu
                                                                          : SimTcpServer::Framing::Mbap,
                                                 framing, addresses);
        line = &gateway->line();
    } else {
        pty = std::make_unique<SimServer>(framing, addresses);
        line = &pty->line();
    }
    // moduleAt() returns null for an address that has no module, and the result is used unchecked
    // here and below. That holds because the addresses come from the list the transport was built
    // with, and --fault-at, --error-at and --noise-at accept only members of it.
    for (quint8 address : addresses) {
        for (quint16 reg : missing)
            line->moduleAt(address)->removeRegister(reg);
    }
    // Must come before the faults of single modules: setFault() decides for all modules whether
    // they keep writes, and setModuleFault() then changes that for one. The other way round,
    // "5:ignorewrite" would be undone by a line fault of none.
    line->setFault(fault);
    line->setFieldManners(field);
    for (quint8 address : addresses) {
        line->moduleAt(address)->setAnswerAsked(answerStation == QLatin1String("asked"));
        if (parser.isSet(distinctOption))
            line->moduleAt(address)->setDistinctValues();
    }
    // A broken sensor is a value in the register of channel 1 and not a fault of the replies, so
    // it takes a path of its own. The other names set a fault that SimLine applies when that
    // module is the first to answer a request.
    for (const auto &faultAt : std::as_const(faultsAt)) {
        SimServer::Fault mode = SimServer::Fault::None;
        if (faultAt.second == QLatin1String("sensor"))
            line->moduleAt(faultAt.first)->setRegister(0x0028, quint16(kSensorFault));
        else if (SimServer::faultFromName(faultAt.second, &mode))
            line->setModuleFault(faultAt.first, mode);
    }
    // Besides --fault split and late, these two bound the random shares: a copy from --twice-share
    // follows after 0 to gap ms plus its wire time, and --late-share adds 0 to delay ms.
    line->setSplitGapMs(gap);
    line->setLateMs(delay);
    // One bath shared by all modules, so they see the same true temperature. main() keeps a
    // reference as well, for the steps that the control file asks for.
    std::shared_ptr<SimBath> bath;
    if (bathOn) {
        bath = std::make_shared<SimBath>(startCelsius[0], startCelsius[1]);
        bath->setSettleMs(settleMs);
        line->setBath(bath);
        for (quint8 address : addresses) {
            // The general noise goes in first, then --noise-at replaces it where given: with
            // "--noise 0.1 --noise-at 3:1:0.5", channel 1 of module 3 gets 0.5 and the other
            // channels keep 0.1.
            for (int channel : {1, 2})
                line->moduleAt(address)->setSensorNoise(channel, noise);
        }
        for (const ChannelValue &e : std::as_const(errorsAt))
            line->moduleAt(e.address)->setSensorError(e.channel, e.value);
        for (const ChannelValue &n : std::as_const(noisesAt))
            line->moduleAt(n.address)->setSensorNoise(n.channel, n.value);
    }
    // All settings are in place by now, so the first request already meets the configured modules.
    if (gateway ? !gateway->start(quint16(tcpPort), &error) : !pty->start(&error)) {
        err << "kv37sim: " << error << "\n";
        return 1;
    }
    // Asked for after the start, because with port 0 the real port is not known earlier.
    portName = gateway ? gateway->address() : pty->slavePath();
    std::printf("%s\n", qPrintable(portName));
    // Into a pipe, stdout is buffered in blocks. Without the flush, a script waiting for the first
    // line to learn the path would hang.
    std::fflush(stdout);

    if (verbose) {
        // The lambdas hold err by reference. It is declared before the transports and so is
        // destroyed after them, and no signal of theirs can find it gone.
        QObject::connect(line, &SimLine::frameReceived, [&err](const QByteArray &frame) {
            err << "<- " << GetHEXString(frame) << "\n";
            err.flush();
        });
        QObject::connect(line, &SimLine::bytesIgnored, [&err](const QByteArray &bytes, const QString &framing) {
            err << "ignored " << bytes.size() << " byte(s): the line runs at " << framing << "\n";
            err.flush();
        });
        // Logs at most 64 bytes of a burst, followed by " ...", so that --fault flood does not
        // fill the log. It is connected to the transport and not to the line, whose transmit
        // signal comes before it.
        const auto logSent = [&err](const QByteArray &bytes) {
            err << "-> " << GetHEXString(bytes.left(64)) << (bytes.size() > 64 ? " ..." : "") << "\n";
            err.flush();
        };
        if (gateway)
            QObject::connect(gateway.get(), &SimTcpServer::bytesSent, logSent);
        else
            QObject::connect(pty.get(), &SimServer::bytesSent, logSent);
    }

    const QString comKey = QStringLiteral("Ports/COM%1").arg(com);
    if (com > 0) {
        // Written once the port name is known. sync() puts the entry into the file now, where a
        // console in another process can find it; the end of main() removes the same key.
        QSettings settings = consoleSettings();
        settings.setValue(comKey, portName);
        settings.sync();
    }

    // Signals only write a byte; the event loop ends the run so the mapping gets removed.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        err << "kv37sim: pipe failed\n";
        return 1;
    }
    // Shared by SIGUSR1 and --power-cycle-at, so both do the same. SimLine cycles every module on
    // the line and drops a request received only in part.
    const auto powerCycle = [line, &err, verbose] {
        line->powerCycle();
        if (verbose) {
            err << "power cycle: " << line->module().framing().text() << ", address " << line->module().address()
                << "; listening at 9600 8N1 for " << Kv37Module::kResetWindowMs << " ms\n";
            err.flush();
        }
    };
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&app, &powerCycle] {
        char byte = 0;
        // Reads until the pipe is empty, because several signals may have come before the loop got
        // here. The bytes "ppq" cycle the power twice and then quit; whatever follows a quit is
        // left unread.
        while (::read(signalPipe[0], &byte, 1) == 1) {
            if (byte != 'p') {
                app.quit();
                return;
            }
            powerCycle();
        }
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Lets system calls that a signal interrupts start again, where the system supports it,
    // instead of failing with EINTR. A signal that arrives before exec() is not lost: its byte
    // waits in the pipe.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGUSR1, &action, nullptr);
    // Counted from here, shortly before the event loop starts.
    if (powerCycleAt >= 0)
        QTimer::singleShot(powerCycleAt, &app, powerCycle);

    QTimer controlTimer;
    if (!controlPath.isEmpty()) {
        // Captures by reference, which holds because main()'s variables outlive exec(), and the
        // timer fires only within it. The bath is never null here: a control file alone is enough
        // to create it.
        QObject::connect(&controlTimer, &QTimer::timeout, &app, [&] {
            const std::optional<QByteArray> content = readControlFile(controlPath);
            // A file that is gone for a moment leaves controlSeen alone, so putting the same
            // content back causes no step. A file that first appears during the run differs from
            // nullopt and is taken.
            if (!content || content == controlSeen)
                return;
            // Stored before parsing, so a bad content is reported once and not again on each poll.
            controlSeen = content;
            double ch1 = 0.0;
            double ch2 = 0.0;
            if (!SimBath::parseTemperatures(QString::fromUtf8(*content), &ch1, &ch2)) {
                if (verbose) {
                    err << "control file: ignored \"" << QString::fromUtf8(content->trimmed()) << "\"\n";
                    err.flush();
                }
                return;
            }
            // The same values again (the file rewritten) must not start the settling over.
            if (ch1 == bath->targetCelsius(1) && ch2 == bath->targetCelsius(2))
                return;
            // Steps both channels together, even if only one value changed; the unchanged one runs
            // on toward the target it had.
            bath->step(ch1, ch2);
            if (verbose) {
                err << "bath: channel 1 " << ch1 << ", channel 2 " << ch2 << " °C, settling over "
                    << bath->settleMs() << " ms\n";
                err.flush();
            }
        });
        controlTimer.start(100);
    }

    // Returns after app.quit(), which SIGINT and SIGTERM lead to, so the clean-up below runs on
    // Ctrl-C as well.
    app.exec();

    if (pty)
        pty->closePty();
    // Takes away the entry made at the start, so the console is not left with a COM name for a
    // device that no longer exists.
    if (com > 0) {
        QSettings settings = consoleSettings();
        settings.remove(comKey);
        settings.sync();
    }
    return 0;
}
