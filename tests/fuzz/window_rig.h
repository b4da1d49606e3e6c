#pragma once

// The main window as the program builds it, over the scripted fake backend
// and the fake clock, with COM1 open and the message boxes recorded: for the
// fuzz targets that drive the window the way a technician does.

#include "controls.h"
#include "fake_console_rig.h"
#include "fuzz_support.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <cstring>

// The application, on the offscreen platform. It is never destroyed: torn
// down among the exit handlers it would outlive Qt's own globals.
inline void startOffscreenApplication()
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "kv37fuzz";
    static char *argv[] = {name, nullptr};
    static QApplication *app = new QApplication(argc, argv);
    Q_UNUSED(app);
}

// Sensor type codes by list position, as the module defines them.
constexpr int kSensorCodes[] = {0x00, 0x01, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x1E};

struct WindowRig : FakeConsoleRig {
    WindowRig()
    {
        control<QComboBox>("ComboPort")->setCurrentIndex(0);
        click("cmdOpenPort");
        FUZZ_CHECK(window->comm().PortOpen(), QStringLiteral("the fake COM1 did not open"));
        FUZZ_CHECK(control<QLineEdit>("Slaveaddr")->text() == QStringLiteral("0"), QStringLiteral("station not 0"));
    }

    // The application and one window for the whole run, never destroyed.
    static WindowRig *start()
    {
        checkOracle();
        startOffscreenApplication();
        return new WindowRig;
    }

    template<typename T = QWidget>
    T *control(const char *name) const
    {
        T *w = FakeConsoleRig::control<T>(name);
        FUZZ_CHECK(w, QStringLiteral("no control %1").arg(QLatin1String(name)));
        return w;
    }
    void click(const char *name) { control<QPushButton>(name)->click(); }

    // A clean start for one input: posted events handled, the records and
    // the monitor emptied (the window keeps every other state between inputs).
    void beginInput()
    {
        QCoreApplication::processEvents();
        messages.clear();
        sio.forgetCalls();
        click("Command23");
    }

    // Each chunk is read by one poll tick, 50 ms after the last.
    void readChunks(const QList<QByteArray> &chunks)
    {
        for (const QByteArray &chunk : chunks)
            pollTick(sio, clock, window->comm(), chunk);
    }

    // The ticks go on until the silence ends a frame and Timer1 starts.
    void waitForSilence()
    {
        for (int i = 0; i < 3 && !window->engine().Timer1.isActive(); ++i)
            pollTick(clock, window->comm());
    }

    // The chunks arrive, the silence ends the frame, and Timer1 runs out.
    void receive(const QList<QByteArray> &chunks)
    {
        readChunks(chunks);
        waitForSilence();
        if (window->engine().Timer1.isActive())
            window->engine().Timer1_Timer();
    }

    // Every text box's text and every list's state, by name.
    QMap<QString, QString> fields() const
    {
        QMap<QString, QString> out;
        for (int i = 0; i < kControlCount; ++i) {
            const ControlRow &row = kControls[i];
            const QString name = QString::fromUtf8(row.name);
            if (row.kind == ControlKind::Edit)
                out.insert(name, control<QLineEdit>(row.name)->text());
            else if (row.kind == ControlKind::List || row.kind == ControlKind::EditableList)
                out.insert(name, listState(*control<QComboBox>(row.name)));
        }
        return out;
    }

    // The row of the control table that builds the named control.
    static const ControlRow &row(const char *name)
    {
        for (int i = 0; i < kControlCount; ++i) {
            if (std::strcmp(kControls[i].name, name) == 0)
                return kControls[i];
        }
        fuzzFail("row(name)", QStringLiteral("no control %1 in the table").arg(QLatin1String(name)));
    }

    // A list's items as they are, joined the way the control table writes them.
    static QString items(const QComboBox &box)
    {
        QStringList out;
        for (int i = 0; i < box.count(); ++i)
            out << box.itemText(i);
        return out.join(QLatin1Char('|'));
    }

    static QString listState(const QComboBox &box) { return listState(box, box.currentIndex(), box.currentText()); }

    // A list's state with the given selection and shown text, its items as they are.
    static QString listState(const QComboBox &box, int position, const QString &shown)
    {
        return QStringLiteral("[%1] \"%2\" of %3").arg(position).arg(shown, items(box));
    }
};

inline QString describeFields(const QMap<QString, QString> &expected, const QMap<QString, QString> &got)
{
    QString out;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (got.value(it.key()) != it.value())
            out += QStringLiteral("\n  %1: expected %2, got %3").arg(it.key(), it.value(), got.value(it.key()));
    }
    return out;
}
