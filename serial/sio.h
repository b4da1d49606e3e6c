#pragma once

#include <QByteArray>
#include <QList>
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
    // Why a network gateway port did not open, or ended.
    SioBadAddress = -8,    // the mapping is no gateway address that can be read
    SioHostNotFound = -9,  // the gateway's name does not resolve
    SioConnRefused = -10,  // nothing listens at the gateway's port
    SioTimedOut = -11,     // no answer to the connection within the deadline
    SioUnreachable = -12,  // no route to the gateway's network
    SioClosed = -13,       // the gateway closed the connection
    SioBadName = -14,      // the name holds a control character or is longer than a path can be
};

// What a transport tells beside the bytes: a gateway that could not be
// reached or went away, or a reply it sent that did not fit the request and
// was dropped. The words for a person are made by each front.
struct SioNotice {
    enum class Kind {
        ConnectFailed,    // reason: why
        ConnectionLost,   // reason: why
        WrongTransaction, // got: the reply's transaction id, wanted: the request's
        LateTransaction,  // an earlier request's reply, come late: got its id, wanted the request's
        WrongUnit,        // got: the reply's unit id, wanted: the request's
        WrongProtocol,    // got: the protocol id (not 0)
        BadLength,        // got: the header's length field
        Unasked,          // a reply while no request waits (late, or a second one)
    };
    Kind kind = Kind::ConnectFailed;
    int port = 0;
    int reason = 0;
    int got = 0;       // for ConnectionLost: the bytes the connection had carried
    int wanted = 0;
    QByteArray bytes;     // what was dropped

    // Whether it dropped a reply that came for the request that waits:
    // bytes that came but formed no answer.
    bool rejectsReply() const
    {
        return kind == Kind::WrongTransaction || kind == Kind::WrongUnit || kind == Kind::WrongProtocol
            || kind == Kind::BadLength;
    }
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

// What a backend keeps of a port's input not yet read. A flood waits in the
// system's buffers (a gateway is slowed by TCP), not in our memory.
constexpr int kSioReadLimit = 64 * 1024;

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

// Whether a port name, device path or gateway address can name a port at
// all: no control character, no longer than a path may be. Checked before
// anything opens it.
bool isSanePortName(const QString &name);
// A name as a message prints it: control characters escaped (\x00) and
// the middle of a long one left out.
QString printablePortName(const QString &name);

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

    // For network gateways; a serial port answers as below.
    // Whether the port is a gateway, where speed, parity and stop bits do not apply.
    virtual bool isNetworkPort(int port) { Q_UNUSED(port); return false; }
    // Blocks until the port's connection is made (SioOk) or why not. A
    // window never calls it: it sees a failed connection as a lost port.
    virtual int waitForOpen(int port, int timeoutMs) { Q_UNUSED(port); Q_UNUSED(timeoutMs); return SioOk; }
    // Takes what the transport had to tell about a port since the last call.
    virtual QList<SioNotice> takeNotices(int port) { Q_UNUSED(port); return {}; }
    // The port table was just changed (a mapping written): read it anew at the next call.
    virtual void portTableChanged() {}
};

// Maps COM numbers to device names (see README: "Port numbers").
using PortTable = QMap<int, QString>;
using PortTableSource = std::function<PortTable()>;
