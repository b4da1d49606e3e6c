#pragma once

#include "sio.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <map>
#include <memory>

class QSettings;

// COM number -> device. Entries of the "Ports" section ("COM<n>" = device
// path) win; the remaining numbers go, in a stable order with USB and ACM
// adapters first, to the devices that Qt lists. On Windows COMn is the
// system's COMn where it exists, and the section keeps only network gateways.
PortTable buildPortTable(const QSettings &settings, const QStringList &available);
PortTable systemPortTable(const QSettings &settings);

// The port the console opened last, by name and the device that name stood
// for then ("Config/OpenedPort", beside the list position "Config/ComPort"):
// a program that takes it up later can see whether the name still names it.
struct OpenedPort {
    QString name;    // "COM3"
    QString device;  // "/dev/ttyUSB0"; empty where the system did not say
};
void storeOpenedPort(QSettings &settings, const QString &name, const QString &device);
// Empty names when none is stored.
OpenedPort storedOpenedPort(const QSettings &settings);

// The sio layer over Qt SerialPort.
class QtSioBackend : public QObject, public SioBackend
{
    Q_OBJECT

public:
    explicit QtSioBackend(PortTableSource ports, QObject *parent = nullptr);
    ~QtSioBackend() override;

    int sio_open(int port) override;
    int sio_close(int port) override;
    int sio_ioctl(int port, int baudCode, int mode) override;
    int sio_flowctrl(int port, int mode) override;
    int sio_DTR(int port, int state) override;
    int sio_RTS(int port, int state) override;
    int sio_read(int port, char *buffer, int length) override;
    int sio_write(int port, const char *data, int length) override;
    qint32 sio_getbaud(int port) override;
    int sio_GetWriteTimeouts(int port, quint32 &timeoutMs) override;
    int sio_SetWriteTimeouts(int port, quint32 timeoutMs) override;
    bool waitForReadable(int port, int timeoutMs) override;

    QString deviceOf(int port);
    SioPortInfo portInfo(int port) override;
    void portTableChanged() override { m_tableAge.invalidate(); }

private:
    struct Port {
        std::unique_ptr<QSerialPort> serial;
        quint32 writeTimeoutMs = 0;
        bool gone = false;
    };

    Port *openPort(int port);
    bool modemLineResult(QSerialPort &serial, bool ok);
    bool parityResult(QSerialPort &serial, bool ok);
    void onError(int port, QSerialPort::SerialPortError error);

    PortTableSource m_ports;
    PortTable m_table;
    QElapsedTimer m_tableAge;
    QList<QSerialPortInfo> m_infos;
    QElapsedTimer m_infosAge;
    std::map<int, Port> m_open;
};
