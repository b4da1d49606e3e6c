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
    // The port the console opened last (its list position in "Config/ComPort"),
    // or 0 with the reason in *error.
    int consoleLastPort(SioBackend &sio, QString *error);

private:
    static constexpr int kFirstDeviceNumber = 101;

    QSettings &m_settings;
    QStringList m_devices;
    bool m_consoleNumbers = false;
};
