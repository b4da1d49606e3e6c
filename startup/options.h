#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "language.h"
#include "mqtt_target.h"
#include "plant_file.h"

// Exit status of kv37console, listed in --help and the manual page.
enum ConsoleExit : int {
    ConsoleExitOk = 0,     // the window was closed, or help or version shown
    ConsoleExitUsage = 2,  // the command line was not understood; nothing started
};

// What the command line asks of kv37console. It is read before any window
// exists, so that --help and --version work without a display.
struct ConsoleOptions {
    enum class Action { Run, ShowHelp, ShowVersion, Fail };
    Action action = Action::Run;
    QString text;  // help or version for stdout, or the error for stderr

    // Unattended start: open this port ("COM3") at once, and with monitor
    // also poll every intervalSeconds, recording to recordPath if given, or
    // with busAddresses watch those modules in the bus view.
    QString port;
    bool monitor = false;
    int intervalSeconds = 1;
    QString recordPath;
    // With --bus: the bus view reads these addresses ("1-32") instead.
    QString busAddresses;
    // With --plant: the bus view watches the lines of this plant file, read
    // with the options, each on its own thread.
    QString plantPath;
    QList<PlantLine> plantLines;
    // With --mqtt: every reading of the bus view goes to this broker as well,
    // its credentials loaded from --mqtt-auth or the environment.
    std::optional<MqttTarget> mqtt;
    // With --lang: the language for this start, instead of the one stored.
    std::optional<Language> language;
};

// arguments as the program got them, the program's path first.
ConsoleOptions parseConsoleOptions(const QStringList &arguments);
