#include "kv37sim.h"

#include "codec.h"
#include "kv37_version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSettings>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

QSettings consoleSettings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope,
                     QStringLiteral("kv37console"), QStringLiteral("kv37console"));
}

bool parseNumber(const QCommandLineParser &parser, const QCommandLineOption &option, int min, int max, int *value)
{
    bool ok = false;
    *value = parser.value(option).toInt(&ok);
    return ok && *value >= min && *value <= max;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kv37sim"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kKv37Version));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Virtual KV37 module on a pseudo-terminal. Prints the device path to open on its first line,\n"
        "then answers Modbus RTU requests (functions 03, 06, 10) until Ctrl-C or SIGTERM."));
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
    const QCommandLineOption gapOption(QStringLiteral("gap"),
        QStringLiteral("Gap between the two halves of a reply with --fault split, in ms (default 200)."),
        QStringLiteral("MS"), QStringLiteral("200"));
    const QCommandLineOption delayOption(QStringLiteral("delay"),
        QStringLiteral("How much later each reply comes with --fault late, in ms (default 150)."),
        QStringLiteral("MS"), QStringLiteral("150"));
    const QCommandLineOption comOption(QStringLiteral("com"),
        QStringLiteral("Register the device as COM<N> for the console while running."), QStringLiteral("N"));
    const QCommandLineOption verboseOption(QStringLiteral("verbose"),
        QStringLiteral("Log every received frame and every write to stderr."));
    parser.addOptions({baudOption, addressOption, missingOption, faultOption, gapOption, delayOption, comOption,
                       verboseOption});
    QTextStream err(stderr);
    // Every bad command line exits with 2, an unknown option as well as a bad value.
    if (!parser.parse(app.arguments())) {
        err << "kv37sim: " << parser.errorText() << "\n";
        return 2;
    }
    if (parser.isSet(helpOption))
        parser.showHelp(0);
    if (parser.isSet(versionOption))
        parser.showVersion();

    int baud = 0;
    int gap = 0;
    int delay = 0;
    int com = 0;
    SimServer::Fault fault = SimServer::Fault::None;
    if (!parseNumber(parser, baudOption, 1, 1000000, &baud)) {
        err << "kv37sim: invalid --baud\n";
        return 2;
    }
    QVector<quint8> addresses;
    for (int address : parseNumberRanges(parser.value(addressOption), 1, 247))
        addresses << quint8(address);
    if (addresses.isEmpty()) {
        err << "kv37sim: --address must be 1 to 247, or a list such as 1,2,5-7\n";
        return 2;
    }
    QVector<quint16> missing;
    if (parser.isSet(missingOption)) {
        for (const QString &text : parser.value(missingOption).split(QLatin1Char(','))) {
            bool ok = false;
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

    SimServer server(baud, addresses);
    for (quint8 address : addresses) {
        for (quint16 reg : missing)
            server.moduleAt(address)->removeRegister(reg);
    }
    server.setFault(fault);
    server.setSplitGapMs(gap);
    server.setLateMs(delay);
    QString error;
    if (!server.start(&error)) {
        err << "kv37sim: " << error << "\n";
        return 1;
    }
    std::printf("%s\n", qPrintable(server.slavePath()));
    std::fflush(stdout);

    if (parser.isSet(verboseOption)) {
        QObject::connect(&server, &SimServer::frameReceived, [&err](const QByteArray &frame) {
            err << "<- " << GetHEXString(frame) << "\n";
            err.flush();
        });
        QObject::connect(&server, &SimServer::bytesSent, [&err](const QByteArray &bytes) {
            err << "-> " << GetHEXString(bytes.left(64)) << (bytes.size() > 64 ? " ..." : "") << "\n";
            err.flush();
        });
    }

    const QString comKey = QStringLiteral("Ports/COM%1").arg(com);
    if (com > 0) {
        QSettings settings = consoleSettings();
        settings.setValue(comKey, server.slavePath());
        settings.sync();
    }

    // Signals only write a byte; the event loop ends the run so the mapping gets removed.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        err << "kv37sim: pipe failed\n";
        return 1;
    }
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    app.exec();

    server.closePty();
    if (com > 0) {
        QSettings settings = consoleSettings();
        settings.remove(comKey);
        settings.sync();
    }
    return 0;
}
