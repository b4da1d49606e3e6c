#pragma once

#include "fake_sio.h"
#include "main_window.h"

#include <QPlainTextEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <memory>

// The main window as the program builds it, over the scripted fake backend
// (COM1 present, nothing open yet) and the fake clock, with settings in a
// folder of its own and the message boxes recorded.
struct FakeConsoleRig {
    QTemporaryDir dir;
    QSettings settings{dir.filePath(QStringLiteral("kv37console.conf")), QSettings::IniFormat};
    FakeSio sio;
    FakeClock clock;
    QStringList messages;
    std::unique_ptr<frmMain> window;

    FakeConsoleRig()
    {
        sio.present = {1};
        window = std::make_unique<frmMain>(sio, clock.source(), settings,
                                           [this](const QString &text, const QString &, MessageIcon) {
                                               messages << text;
                                           });
    }

    template<typename T = QWidget>
    T *control(const char *name) const { return window->control<T>(QString::fromLatin1(name)); }
    QString log() const { return control<QPlainTextEdit>("txtMonitor")->toPlainText(); }
};
