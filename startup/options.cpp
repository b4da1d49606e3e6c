#include "options.h"

#include "kv37_version.h"

#include <QCommandLineParser>
#include <QFileInfo>

namespace {

// Options that QApplication takes from the command line itself: accepted
// here so that they still reach it, and left out of the help.
struct QtOption {
    const char *name;
    const char *valueName;  // nullptr for a flag
};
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
    "in the window; see the manual page for the port numbers and the settings file.";

const char kExitStatus[] =
    "\nExit status:\n"
    "  0  the window was closed, or help or version shown\n"
    "  2  the command line was not understood\n";

} // namespace

ConsoleOptions parseConsoleOptions(const QStringList &arguments)
{
    const QString program = arguments.isEmpty() || arguments.first().isEmpty()
        ? QStringLiteral("kv37console")
        : QFileInfo(arguments.first()).fileName();

    QCommandLineParser parser;
    // Qt's own options come with one dash (-platform xcb): read "-name" as a long option.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QString::fromUtf8(kDescription));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help"), QStringLiteral("?")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    parser.addOptions({help, version});
    for (const QtOption &qt : kQtOptions) {
        QCommandLineOption option(QString::fromLatin1(qt.name), QString(),
                                  qt.valueName ? QString::fromLatin1(qt.valueName) : QString());
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    ConsoleOptions result;
    const bool parsed = parser.parse(arguments);
    QString error = parser.errorText();
    if (parsed && !parser.positionalArguments().isEmpty())
        error = QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().first());
    if (!parsed || !error.isEmpty()) {
        result.action = ConsoleOptions::Action::Fail;
        result.text = QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n").arg(program, error);
    } else if (parser.isSet(help)) {
        result.action = ConsoleOptions::Action::ShowHelp;
        // Without an application object Qt cannot name the program: write the usage line here.
        QString text = parser.helpText();
        text = QStringLiteral("Usage: %1 [options]").arg(program) + text.mid(text.indexOf(QLatin1Char('\n')));
        result.text = text + QString::fromUtf8(kExitStatus);
    } else if (parser.isSet(version)) {
        result.action = ConsoleOptions::Action::ShowVersion;
        result.text = QStringLiteral("%1 %2\n").arg(program, QString::fromLatin1(kKv37Version));
    }
    return result;
}
