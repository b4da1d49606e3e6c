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
    return kFirstDeviceNumber + index;
}

QString PortDirectory::nameOf(int number) const
{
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

int PortDirectory::consoleLastPort(SioBackend &sio, QString *error)
{
    bool ok = false;
    const int position = m_settings.value(QStringLiteral("Config/ComPort")).toString().toInt(&ok);
    if (!ok || position < 1) {
        *error = QStringLiteral("no --port given, and the console has no last opened port: give --port COMn or a device");
        return 0;
    }
    const QVector<int> list = consoleList(sio);
    if (position > list.size()) {
        *error = QStringLiteral("no --port given, and the console's last opened port (item %1 of its port list) "
                                "is not there now: give --port COMn or a device").arg(position);
        return 0;
    }
    return list.at(position - 1);
}
