#include "kv37_version.h"
#include "kv37ctl.h"
#include "system_sio.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSettings>
#include <QTextStream>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#ifdef Q_OS_UNIX
#include <unistd.h>
#elif defined(Q_OS_WIN)
#include <io.h>
#endif

namespace {

int runCtl(QCoreApplication &app)
{
    QCoreApplication::setApplicationName(QStringLiteral("kv37ctl"));
    QTextStream out(stdout);
    QTextStream err(stderr);

    const ParsedArguments parsed = parseCtlArguments(app.arguments());
    switch (parsed.action) {
    case ParsedArguments::Help:
        out << ctlHelpText();
        return ExitDone;
    case ParsedArguments::Version:
        out << "kv37ctl " << kKv37Version << '\n';
        return ExitDone;
    case ParsedArguments::Error:
        err << "kv37ctl: " << parsed.message << '\n';
        return ExitUsage;
    case ParsedArguments::Run:
        break;
    }

    // The console's own store: its port mappings and its last opened port.
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("kv37console"),
                       QStringLiteral("kv37console"));
    PortDirectory ports(settings);
    const std::unique_ptr<SystemSio> sio = makeSystemSio([&ports] { return ports.table(); });
    // Ctrl-C ends the long runs after their current step, the short ones at once.
    std::optional<StopSignal> stop;
    const QStringList longRuns{QStringLiteral("watch"), QStringLiteral("scan"), QStringLiteral("doctor"),
                               QStringLiteral("rescue"), QStringLiteral("verify"), QStringLiteral("calibrate")};
    if (longRuns.contains(parsed.options.command))
        stop.emplace();
    Kv37Ctl ctl(parsed.options, *sio, ports, stop ? &*stop : nullptr, out, err);
#ifdef Q_OS_UNIX
    ctl.setLiveProgress(::isatty(STDERR_FILENO) == 1);
#elif defined(Q_OS_WIN)
    ctl.setLiveProgress(::_isatty(::_fileno(stderr)) != 0);
#endif
    return ctl.run();
}

} // namespace

// The certificates of verify and calibrate are laid out with Qt's fonts,
// which need a GUI application; no window is shown, so no display either.
static bool writesCertificates(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "verify") == 0 || qstrcmp(argv[i], "calibrate") == 0)
            return true;
    }
    return false;
}

int main(int argc, char *argv[])
{
    std::unique_ptr<QCoreApplication> app;
    if (writesCertificates(argc, argv)) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    const int status = runCtl(*app);
    // The port is closed, the settings written and the output flushed when
    // runCtl returns: tearing down Qt's globals as well only costs a script
    // that calls kv37ctl in a loop a few milliseconds a call.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
