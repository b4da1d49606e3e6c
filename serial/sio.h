#pragma once

#include <QMap>
#include <QString>
#include <cstdint>
#include <functional>

// Our serial library layer: the eleven calls the port object is written
// against, with plain integer results. Two backends implement it: Qt
// SerialPort for real lines and a scripted fake for tests.

// Results shared by the calls. 0 is success; reads return a byte count.
enum SioResult : int {
    SioOk = 0,
    SioNoPort = -1,   // port number unknown or not open
    SioRefused = -2,  // the device refused the open or a setting
    SioGone = -3,     // the device vanished; the port was closed
    // Why sio_open failed, where the system says.
    SioDenied = -4,   // no permission to open the device
    SioBusy = -5,     // another program holds the device
    SioNoDevice = -6, // the device path does not exist (unplugged)
    SioNotSerial = -7, // the path is no serial device
};

// Mode bits of sio_ioctl: data bits | stop bits | parity.
enum SioMode : int {
    SioBits5 = 0, SioBits6 = 1, SioBits7 = 2, SioBits8 = 3,
    SioStop1 = 0, SioStop2 = 4,
    SioParityNone = 0, SioParityOdd = 8, SioParityEven = 24,
};

// Flow control bits of sio_flowctrl.
enum SioFlow : int {
    SioFlowNone = 0,
    SioFlowRtsCts = 3,
    SioFlowXonXoff = 12,
};

// Speed codes, in table order: speed in bit/s -> code.
struct SioSpeed {
    const char *speed;
    int code;
};
extern const SioSpeed kSioSpeeds[20];

// Speed in bit/s of a code, or -1.
qint32 sioSpeedOfCode(int code);

// What the system knows about the device behind a port; empty where it knows nothing.
struct SioPortInfo {
    QString device;        // e.g. /dev/ttyUSB0
    QString manufacturer;  // the adapter's maker
    QString product;
    QString serialNumber;
};

// A port as messages name it: "COM3 (/dev/ttyUSB0)", or the name alone
// where the device is unknown or the same name.
QString portLabel(const QString &portName, const QString &device);

class SioBackend
{
public:
    virtual ~SioBackend() = default;

    // Beside the eleven calls: names the device behind a port number, so that
    // the window can tell the technician which adapter a port is.
    virtual SioPortInfo portInfo(int port) { Q_UNUSED(port); return {}; }

    virtual int sio_open(int port) = 0;
    virtual int sio_close(int port) = 0;
    virtual int sio_ioctl(int port, int baudCode, int mode) = 0;
    virtual int sio_flowctrl(int port, int mode) = 0;
    virtual int sio_DTR(int port, int state) = 0;
    virtual int sio_RTS(int port, int state) = 0;
    virtual int sio_read(int port, char *buffer, int length) = 0;
    virtual int sio_write(int port, const char *data, int length) = 0;
    virtual qint32 sio_getbaud(int port) = 0;
    virtual int sio_GetWriteTimeouts(int port, quint32 &timeoutMs) = 0;
    virtual int sio_SetWriteTimeouts(int port, quint32 timeoutMs) = 0;

    // Not one of the library's calls: blocks until received bytes wait for
    // sio_read, or timeoutMs has passed (false). A program without an event
    // loop waits for a reply with it instead of polling. The fallback only
    // naps a millisecond and lets the caller read to see.
    virtual bool waitForReadable(int port, int timeoutMs);
};

// Maps COM numbers to device names (see README: "Port numbers").
using PortTable = QMap<int, QString>;
using PortTableSource = std::function<PortTable()>;
