#include "main_window.h"
#include "qt_sio.h"
#include "splash.h"

#include <QApplication>
#include <QFileInfo>
#include <QSettings>
#include <memory>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    initKv37Resources();

    // The settings live under the executable's base name.
    const QString name = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, name, name);
    QtSioBackend sio([&settings] {
        settings.sync();  // another program (kv37sim) may have mapped a port
        return systemPortTable(settings);
    });

    std::unique_ptr<frmMain> mainWindow;
    auto showMain = [&] {
        if (!mainWindow)
            mainWindow = std::make_unique<frmMain>(sio, systemTickCount, settings, modalMessageBox(nullptr));
        mainWindow->show();
    };
    StartupState startup;
    startup.SplashTimerAllowed = true;
    frmSplash splash(startup, showMain);
    splash.show();
    return app.exec();
}
