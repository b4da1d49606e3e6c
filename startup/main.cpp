#include "bus_window.h"
#include "main_window.h"
#include "monitor_window.h"
#include "options.h"
#include "system_sio.h"
#include "splash.h"

#include <QApplication>
#include <QFileInfo>
#include <QSettings>
#include <cstdio>
#include <memory>

int main(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // Before QApplication, which needs a display.
    const ConsoleOptions options = parseConsoleOptions(arguments);
    switch (options.action) {
    case ConsoleOptions::Action::ShowHelp:
    case ConsoleOptions::Action::ShowVersion:
        std::fputs(options.text.toLocal8Bit().constData(), stdout);
        return ConsoleExitOk;
    case ConsoleOptions::Action::Fail:
        std::fputs(options.text.toLocal8Bit().constData(), stderr);
        return ConsoleExitUsage;
    case ConsoleOptions::Action::Run:
        break;
    }

    QApplication app(argc, argv);
    // Lets the desktop match the window to its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("kv37console"));
    initKv37Resources();

    // The settings live under the executable's base name.
    const QString name = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, name, name);
    const Language language = options.language.value_or(storedLanguage(settings));
    if (!installLanguage(language))
        std::fprintf(stderr, "kv37console: the English translation could not be loaded; the console speaks Chinese\n");
    const std::unique_ptr<SystemSio> sio = makeSystemSio([&settings] {
        settings.sync();  // another program (kv37sim) may have mapped a port
        return systemPortTable(settings);
    });

    // A plant's devices and gateways, numbered above the console's COM1 to COM100.
    PortTable plantPorts;
    QVector<int> plantNumbers;
    for (const PlantLine &line : options.plantLines)
        plantNumbers << plantPortNumber(line.port, &plantPorts);

    // The doctor's worker thread gets a backend of its own, over the port table as it is now:
    // the settings object belongs to this thread.
    const WorkerLineFactory workerLines = [&settings, plantPorts] {
        settings.sync();
        PortTable table = systemPortTable(settings);
        table.insert(plantPorts);
        return WorkerLine{makeSystemSio([table] { return table; }), systemTickCount};
    };

    std::unique_ptr<frmMain> mainWindow;
    auto showMain = [&] {
        if (!mainWindow) {
            mainWindow = std::make_unique<frmMain>(*sio, systemTickCount, settings, modalMessageBox(nullptr));
            mainWindow->setWorkerLineFactory(workerLines);
        }
        mainWindow->show();
    };

    // An unattended start (a PC left logging) goes straight to work, without the splash.
    if (!options.port.isEmpty() || !options.plantLines.isEmpty()) {
        // Nobody is there to close a modal box: what the window would say in one
        // at its start goes to stderr and to the monitor box, and the start goes on.
        // Later messages answer the technician's own clicks, in boxes as always.
        QStringList early;
        bool starting = true;
        const MessageFn modal = modalMessageBox(nullptr);
        auto message = [&early, &starting, modal](const QString &text, const QString &title, MessageIcon icon) {
            if (!starting) {
                modal(text, title, icon);
                return;
            }
            early << text.trimmed();
            std::fprintf(stderr, "kv37console: %s\n", text.trimmed().toLocal8Bit().constData());
        };
        mainWindow = std::make_unique<frmMain>(*sio, systemTickCount, settings, message);
        mainWindow->setWorkerLineFactory(workerLines);
        for (const QString &text : std::as_const(early))
            mainWindow->engine().AppendMonitor(text);
        showMain();
        // Said on stderr as well: the monitor box is behind the bus view.
        const auto tellFailure = [&mainWindow](const QString &reason) {
            std::fprintf(stderr, "kv37console: %s\n", reason.trimmed().toLocal8Bit().constData());
            mainWindow->engine().AppendMonitor(reason.trimmed());
        };
        const auto publish = [&options](frmBus *bus) {
            QString why;
            if (bus && options.mqtt && !bus->startPublishing(*options.mqtt, &why))
                std::fprintf(stderr, "kv37console: %s\n", why.toLocal8Bit().constData());
        };
        if (!options.plantLines.isEmpty()) {
            mainWindow->openPlant(options.plantLines, plantNumbers);
            frmBus *bus = mainWindow->busWindow();
            if (bus) {
                QObject::connect(bus, &frmBus::runFailed, mainWindow.get(), tellFailure);
                // Each change once: a line that stays away is tried again quietly.
                QObject::connect(bus, &frmBus::lineChanged, mainWindow.get(),
                                 [tellFailure](const QString &name, bool up, const QString &reason) {
                                     if (!up)
                                         tellFailure(name + QStringLiteral(": ") + reason);
                                 });
            }
            publish(bus);
            QString why;
            if (!bus || !bus->startAll(options.recordPath, &why))
                std::fprintf(stderr, "kv37console: %s\n", why.toLocal8Bit().constData());
        } else if (!mainWindow->openPortNamed(options.port)) {
            std::fprintf(stderr, "kv37console: %s did not open; nothing started (the monitor box says why)\n",
                         qPrintable(options.port));
        } else if (!options.busAddresses.isEmpty()) {
            mainWindow->cmdBus_Click();
            if (frmBus *bus = mainWindow->busWindow()) {
                // The line is opened by the bus view's thread: a failure there comes later.
                QObject::connect(bus, &frmBus::runFailed, mainWindow.get(), tellFailure);
            }
            publish(mainWindow->busWindow());
            QString why;
            if (!mainWindow->busWindow()
                || !mainWindow->busWindow()->startUnattended(options.busAddresses, options.recordPath, &why))
                std::fprintf(stderr, "kv37console: %s\n", why.toLocal8Bit().constData());
        } else if (options.monitor) {
            mainWindow->cmdMonitor_Click();
            QString why;
            if (!mainWindow->monitorWindow()->startUnattended(options.intervalSeconds, options.recordPath, &why))
                std::fprintf(stderr, "kv37console: %s\n", why.toLocal8Bit().constData());
        }
        starting = false;
        return app.exec();
    }

    StartupState startup;
    startup.SplashTimerAllowed = true;
    frmSplash splash(startup, showMain);
    splash.show();
    return app.exec();
}
