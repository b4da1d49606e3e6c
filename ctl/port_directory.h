#pragma once

#include "sio.h"

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVector>

// Port names as kv37ctl takes them: "COM<n>" numbered as the console numbers
// ports (its "Ports" mappings included), or a device path, which gets a
// number above the console's 100.
class PortDirectory
{
public:
    explicit PortDirectory(QSettings &consoleSettings);

    // name: "COM1" to "COM100" or a device path.
    int numberOf(const QString &name);
    QString nameOf(int number) const;
    // What the sio backend opens. The system's ports are listed only once a
    // COM name or the console's list was asked for.
    PortTable table();

    // The ports the console's list holds: the COM numbers that open, in order.
    QVector<int> consoleList(SioBackend &sio);

    // The port the console opened last, while its name still names the
    // device it named then. Its position in the console's list is no
    // guide: with a port busy or gone, the same position is another port.
    enum class LastPort {
        Found,
        NoneKept,      // the console has opened no port
        OnlyPosition,  // only the list position of an older console is kept
        Moved,         // the name now names another device, or none
    };
    // The port's number in *number; for the others, the reason in *error.
    LastPort consoleLastPort(SioBackend &sio, int *number, QString *error);

private:
    static constexpr int kFirstDeviceNumber = 101;

    QSettings &m_settings;
    QStringList m_devices;
    bool m_consoleNumbers = false;
};
