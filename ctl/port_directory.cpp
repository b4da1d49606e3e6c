/*
 * Translates between port names and the numbers the serial backend opens. A COM name keeps its own
 * number, while a device path takes a number from 101 up by its place in a list that grows as
 * paths are first seen. Once a COM name or the console's list has been asked for, a flag makes the
 * port table take in the system's ports as well, read afresh from the console's settings. The
 * search for the last port uses the same numbering, then compares devices.
 */
#include "port_directory.h"

#include "comm.h"
#include "ctl_options.h"
#include "qt_sio.h"

PortDirectory::PortDirectory(QSettings &consoleSettings)
    : m_settings(consoleSettings)
{
}

int PortDirectory::numberOf(const QString &name)
{
    const int com = comNumber(name);
    if (com > 0) {
        m_consoleNumbers = true;
        return com;
    }
    int index = int(m_devices.indexOf(name));
    if (index < 0) {
        m_devices << name;
        index = int(m_devices.size()) - 1;
    }
    // Paths are only ever appended, so a number stays valid once given: the first path is 101, the
    // second 102, and asking for the first again gives 101.
    return kFirstDeviceNumber + index;
}

QString PortDirectory::nameOf(int number) const
{
    // value() gives an empty name for a number past the end of the list.
    if (number >= kFirstDeviceNumber)
        return m_devices.value(number - kFirstDeviceNumber);
    return QStringLiteral("COM%1").arg(number);
}

PortTable PortDirectory::table()
{
    PortTable ports;
    if (m_consoleNumbers) {
        m_settings.sync();  // kv37sim --com may have mapped a port since we started
        ports = systemPortTable(m_settings);
    }
    for (int i = 0; i < m_devices.size(); ++i)
        ports.insert(kFirstDeviceNumber + i, m_devices.at(i));
    return ports;
}

QVector<int> PortDirectory::consoleList(SioBackend &sio)
{
    m_consoleNumbers = true;
    cComm comm(sio, systemTickCount);
    QVector<qint32> list;
    const int count = comm.GetComPortList(list);
    return QVector<int>(list.begin(), list.begin() + count);
}

PortDirectory::LastPort PortDirectory::consoleLastPort(SioBackend &sio, int *number, QString *error)
{
    m_settings.sync();
    const OpenedPort opened = storedOpenedPort(m_settings);
    const int com = comNumber(opened.name);
    if (com <= 0) {
        if (m_settings.contains(QStringLiteral("Config/ComPort"))) {
            *error = QStringLiteral("no --port given, and the console keeps only the position of its last port in its "
                                    "port list, which may be another port today: give --port COMn or a device");
            return LastPort::OnlyPosition;
        }
        *error = QStringLiteral("no --port given, and the console has no last opened port: give --port COMn or a device");
        return LastPort::NoneKept;
    }
    *number = numberOf(opened.name);
    // numberOf() has set m_consoleNumbers by now, so a table built from here on includes the
    // system's ports.
    const QString device = sio.portInfo(*number).device;
    // A last port stored without its device cannot be checked, so it counts as moved.
    if (opened.device.isEmpty() || device != opened.device) {
        const QString was = portLabel(nameOf(*number), opened.device);
        *error = device.isEmpty()
                     ? QStringLiteral("no --port given, and the console's last opened port, %1, is not there now: "
                                      "give --port COMn or a device").arg(was)
                     : QStringLiteral("no --port given, and the console's last opened port was %1, but %2 is now %3: "
                                      "give --port COMn or a device").arg(was, nameOf(*number), device);
        return LastPort::Moved;
    }
    return LastPort::Found;
}
