#pragma once

#include "main_window.h"
#include "qt_sio.h"

#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <sys/resource.h>

// The console as the program builds it, on the Qt SerialPort backend, over a
// port table of the caller's, with settings in a folder of its own and the
// message boxes recorded.
struct ConsoleRig {
    QTemporaryDir dir;
    QSettings settings{dir.filePath(QStringLiteral("kv37console.conf")), QSettings::IniFormat};
    PortTable ports;  // what the backend sees; change it to map a COM number anew
    QtSioBackend sio{[this] { return ports; }};
    QStringList messages;
    std::unique_ptr<frmMain> window;

    explicit ConsoleRig(PortTable table = {})
        : ports(std::move(table))
        , window(std::make_unique<frmMain>(sio, systemTickCount, settings,
                                           [this](const QString &text, const QString &, MessageIcon) {
                                               messages << text;
                                           }))
    {
    }

    template<typename T = QWidget>
    T *control(const char *name) const { return window->control<T>(QString::fromLatin1(name)); }
    QPlainTextEdit &monitor() const { return *control<QPlainTextEdit>("txtMonitor"); }
    QString log() const { return monitor().toPlainText(); }
    void click(const char *name) { QTest::mouseClick(control<QPushButton>(name), Qt::LeftButton); }

    // Selects COMn in the port list and clicks the open button.
    bool open(int port)
    {
        auto *list = control<QComboBox>("ComboPort");
        const int index = list->findText(QStringLiteral("COM%1").arg(port));
        if (index < 0)
            return false;
        list->setCurrentIndex(index);
        click("cmdOpenPort");
        return window->comm().PortOpen();
    }
};

// This process's CPU time (user + system) in milliseconds.
inline double cpuMs()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval &t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}
