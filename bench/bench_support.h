#pragma once

#include "main_window.h"
#include "qt_sio.h"

#include <QApplication>
#include <QComboBox>
#include <QCommandLineParser>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextStream>
#include <algorithm>
#include <memory>
#include <sys/resource.h>

// Figures go to stdout as they come: a long run shows its progress.
inline QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// Before the QApplication: the benchmarks need no display.
inline void useOffscreenPlatform()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

// This process's CPU time (user + system) in milliseconds.
inline double cpuMs()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval &t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

inline long maxRssKb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The main window as the program builds it, on the Qt SerialPort backend,
// with settings in a folder of its own and message boxes recorded.
struct ConsoleRig {
    QTemporaryDir dir;
    QSettings settings{dir.filePath(QStringLiteral("kv37console.conf")), QSettings::IniFormat};
    PortTable ports;
    QtSioBackend sio{[this] { return ports; }};
    QStringList messages;
    std::unique_ptr<frmMain> window;

    explicit ConsoleRig(PortTable table = {})
        : ports(std::move(table))
    {
        window = std::make_unique<frmMain>(sio, systemTickCount, settings,
                                           [this](const QString &text, const QString &, MessageIcon) {
                                               messages << text;
                                           });
        window->show();
    }

    QPlainTextEdit &monitor() { return *window->control<QPlainTextEdit>(QStringLiteral("txtMonitor")); }

    // Selects COMn in the port list and clicks the open button.
    bool open(int port)
    {
        auto *list = window->control<QComboBox>(QStringLiteral("ComboPort"));
        const int index = list->findText(QStringLiteral("COM%1").arg(port));
        if (index < 0)
            return false;
        list->setCurrentIndex(index);
        window->cmdOpenPort_Click();
        return window->comm().PortOpen();
    }
};

inline double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2;
}
