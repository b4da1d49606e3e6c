#include "qt_sio.h"
#include "gateway.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <algorithm>

#ifdef Q_OS_UNIX
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

int deviceRank(const QString &name)
{
    if (name.startsWith(QLatin1String("ttyUSB")) || name.startsWith(QLatin1String("ttyACM")))
        return 0;
    return 1;
}

// ttyUSB2 before ttyUSB10: compare the stem, then the number.
bool deviceLess(const QString &pathA, const QString &pathB)
{
    static const QRegularExpression split(QStringLiteral("^(.*?)(\\d*)$"));
    const QString a = pathA.section(QLatin1Char('/'), -1);
    const QString b = pathB.section(QLatin1Char('/'), -1);
    const int ra = deviceRank(a);
    const int rb = deviceRank(b);
    if (ra != rb)
        return ra < rb;
    const auto ma = split.match(a);
    const auto mb = split.match(b);
    if (ma.captured(1) != mb.captured(1))
        return ma.captured(1) < mb.captured(1);
    return ma.captured(2).toInt() < mb.captured(2).toInt();
}

// Qt reports a refused permission and a device held by another program
// alike; the file system tells them apart.
int openFailure(const QString &device, QSerialPort::SerialPortError error)
{
#ifdef Q_OS_UNIX
    const QByteArray path = QFile::encodeName(device);
    struct stat info {};
    if (::stat(path.constData(), &info) != 0)
        return errno == EACCES ? SioDenied : SioNoDevice;
    if (!S_ISCHR(info.st_mode))
        return SioNotSerial;
    if (::access(path.constData(), R_OK | W_OK) != 0)
        return errno == EACCES ? SioDenied : SioRefused;
    switch (error) {
    case QSerialPort::PermissionError:
        return SioBusy;
    case QSerialPort::DeviceNotFoundError:
        return SioNoDevice;
    case QSerialPort::OpenError:
        return SioRefused;
    default:
        break;
    }
    // Qt opened it but could not read its line settings: not a terminal.
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        const bool terminal = ::isatty(fd);
        ::close(fd);
        if (!terminal)
            return SioNotSerial;
    }
    return SioRefused;
#else
    Q_UNUSED(device);
    switch (error) {
    case QSerialPort::DeviceNotFoundError: return SioNoDevice;
    case QSerialPort::PermissionError: return SioBusy;  // Windows says "access denied" for a port in use
    default: return SioRefused;
    }
#endif
}

// Qt sets the parity bit for sending but leaves received bytes unchecked:
// without the input check a byte of the wrong parity passes as data. A
// pseudo-terminal also drops the parity-enable bit and keeps only this check
// and the odd bit, so they are what tells the other side the parity.
bool checkInputParity(QSerialPort &serial, QSerialPort::Parity parity)
{
#ifdef Q_OS_UNIX
    const int fd = int(serial.handle());
    termios tio {};
    if (::tcgetattr(fd, &tio) != 0)
        return false;
    tio.c_iflag &= ~tcflag_t(INPCK);
    tio.c_cflag &= ~tcflag_t(PARODD);
    if (parity != QSerialPort::NoParity)
        tio.c_iflag |= INPCK;
    if (parity == QSerialPort::OddParity)
        tio.c_cflag |= PARODD;
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
#else
    Q_UNUSED(serial);
    Q_UNUSED(parity);
    return true;
#endif
}

} // namespace

PortTable buildPortTable(const QSettings &settings, const QStringList &available)
{
    PortTable table;
    static const QRegularExpression key(QStringLiteral("^Ports/COM(\\d+)$"));
    for (const QString &k : settings.allKeys()) {
        const auto m = key.match(k);
        const int n = m.hasMatch() ? m.captured(1).toInt() : 0;
        const QString device = settings.value(k).toString();
        if (n < 1 || n > 100 || device.isEmpty())
            continue;
#ifdef Q_OS_WIN
        // The system names its ports itself: only a network gateway is kept under a
        // number, a malformed one too, so that opening it can say what is wrong.
        if (!GatewayAddress::isGatewayName(device))
            continue;
#endif
        table.insert(n, device);
    }
#ifdef Q_OS_WIN
    static const QRegularExpression com(QStringLiteral("^COM(\\d+)$"), QRegularExpression::CaseInsensitiveOption);
    for (const QString &name : available) {
        const auto m = com.match(name);
        const int n = m.hasMatch() ? m.captured(1).toInt() : 0;
        if (n >= 1 && n <= 100 && !table.contains(n))
            table.insert(n, QStringLiteral("COM%1").arg(n));
    }
#else
    QStringList devices = available;
    std::sort(devices.begin(), devices.end(), deviceLess);
    const QList<QString> taken = table.values();
    int n = 1;
    for (const QString &device : devices) {
        if (taken.contains(device))
            continue;
        while (table.contains(n))
            ++n;
        if (n > 100)
            break;
        table.insert(n, device);
    }
#endif
    return table;
}

PortTable systemPortTable(const QSettings &settings)
{
    QStringList devices;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
#ifdef Q_OS_WIN
        devices << info.portName();  // "COM3", where its location is \\.\COM3
#else
        devices << info.systemLocation();
#endif
    }
    return buildPortTable(settings, devices);
}

namespace {
const char kOpenedPortKey[] = "Config/OpenedPort";
}

void storeOpenedPort(QSettings &settings, const QString &name, const QString &device)
{
    settings.setValue(QLatin1String(kOpenedPortKey), QStringList{name, device});
    settings.sync();
}

OpenedPort storedOpenedPort(const QSettings &settings)
{
    const QStringList value = settings.value(QLatin1String(kOpenedPortKey)).toStringList();
    return value.size() == 2 ? OpenedPort{value.at(0), value.at(1)} : OpenedPort{};
}

QtSioBackend::QtSioBackend(PortTableSource ports, QObject *parent)
    : QObject(parent)
    , m_ports(std::move(ports))
{
}

QtSioBackend::~QtSioBackend() = default;

QString QtSioBackend::deviceOf(int port)
{
    // A port list walks 100 numbers at once: list the devices once for it.
    if (!m_tableAge.isValid() || m_tableAge.elapsed() > 1000) {
        m_table = m_ports ? m_ports() : PortTable();
        m_tableAge.start();
    }
    return m_table.value(port);
}

SioPortInfo QtSioBackend::portInfo(int port)
{
    SioPortInfo result;
    result.device = deviceOf(port);
    if (result.device.isEmpty())
        return result;
    // Filled for a whole port list at once: ask the system once for it.
    if (!m_infosAge.isValid() || m_infosAge.elapsed() > 1000) {
        m_infos = QSerialPortInfo::availablePorts();
        m_infosAge.start();
    }
    // A mapping may name a link such as /dev/serial/by-id/...: compare what it points to.
    const QString target = QFileInfo(result.device).canonicalFilePath();
    auto names = [&](const QSerialPortInfo &info) {
        if (info.systemLocation() == result.device || info.portName() == result.device)
            return true;
        return !target.isEmpty() && QFileInfo(info.systemLocation()).canonicalFilePath() == target;
    };
    for (const QSerialPortInfo &info : std::as_const(m_infos)) {
        if (!names(info))
            continue;
        result.manufacturer = info.manufacturer();
        result.product = info.description();
        result.serialNumber = info.serialNumber();
        break;
    }
    return result;
}

QtSioBackend::Port *QtSioBackend::openPort(int port)
{
    auto it = m_open.find(port);
    if (it == m_open.end() || it->second.gone || !it->second.serial->isOpen())
        return nullptr;
    return &it->second;
}

int QtSioBackend::sio_open(int port)
{
    if (m_open.count(port))
        return SioRefused;
    const QString device = deviceOf(port);
    if (device.isEmpty())
        return SioNoPort;
    if (!isSanePortName(device))
        return SioBadName;
    auto serial = std::make_unique<QSerialPort>();
    serial->setPortName(device);
    serial->setReadBufferSize(kSioReadLimit);
    if (!serial->open(QIODevice::ReadWrite))
        return openFailure(device, serial->error());
    connect(serial.get(), &QSerialPort::errorOccurred, this,
            [this, port](QSerialPort::SerialPortError error) { onError(port, error); });
    m_open[port].serial = std::move(serial);
    return SioOk;
}

int QtSioBackend::sio_close(int port)
{
    auto it = m_open.find(port);
    if (it == m_open.end())
        return SioNoPort;
    QSerialPort *serial = it->second.serial.release();
    serial->disconnect(this);
    serial->close();
    // Close may run inside the port's own signal: free it later.
    serial->deleteLater();
    m_open.erase(it);
    return SioOk;
}

void QtSioBackend::onError(int port, QSerialPort::SerialPortError error)
{
    if (error != QSerialPort::ReadError && error != QSerialPort::WriteError
        && error != QSerialPort::ResourceError)
        return;
    auto it = m_open.find(port);
    if (it == m_open.end() || it->second.gone)
        return;
    // A vanished device makes Qt repeat the error at full speed: stop it now.
    it->second.gone = true;
    it->second.serial->close();
}

int QtSioBackend::sio_ioctl(int port, int baudCode, int mode)
{
    Port *p = openPort(port);
    if (!p)
        return SioNoPort;
    const qint32 baud = sioSpeedOfCode(baudCode);
    if (baud <= 0)
        return SioRefused;
    QSerialPort::Parity parity;
    switch (mode & 0x38) {
    case SioParityNone: parity = QSerialPort::NoParity; break;
    case SioParityOdd: parity = QSerialPort::OddParity; break;
    case SioParityEven: parity = QSerialPort::EvenParity; break;
    default: return SioRefused;
    }
    const auto dataBits = QSerialPort::DataBits(5 + (mode & 3));
    const auto stopBits = (mode & SioStop2) ? QSerialPort::TwoStop : QSerialPort::OneStop;
    QSerialPort &s = *p->serial;
    const bool ok = s.setBaudRate(baud) && s.setDataBits(dataBits) && parityResult(s, s.setParity(parity))
        && s.setStopBits(stopBits) && checkInputParity(s, parity);
    return ok ? SioOk : SioRefused;
}

bool QtSioBackend::parityResult(QSerialPort &serial, bool ok)
{
    if (ok)
        return true;
#ifdef Q_OS_UNIX
    // A pseudo-terminal drops the parity-enable bit and the C library calls
    // that a failure; the input check set after it still says the parity.
    char name[128];
    if (::ttyname_r(int(serial.handle()), name, sizeof name) == 0 && qstrncmp(name, "/dev/pts/", 9) == 0) {
        serial.clearError();
        return true;
    }
#endif
    return false;
}

int QtSioBackend::sio_flowctrl(int port, int mode)
{
    Port *p = openPort(port);
    if (!p)
        return SioNoPort;
    QSerialPort::FlowControl flow = QSerialPort::NoFlowControl;
    if (mode & SioFlowRtsCts)
        flow = QSerialPort::HardwareControl;
    else if (mode & SioFlowXonXoff)
        flow = QSerialPort::SoftwareControl;
    return p->serial->setFlowControl(flow) ? SioOk : SioRefused;
}

bool QtSioBackend::modemLineResult(QSerialPort &serial, bool ok)
{
    if (ok)
        return true;
#ifdef Q_OS_UNIX
    // A pseudo-terminal has no modem lines: there is nothing to set, which is not a failure.
    int lines = 0;
    if (::ioctl(int(serial.handle()), TIOCMGET, &lines) == -1 && errno == ENOTTY) {
        serial.clearError();
        return true;
    }
#endif
    return false;
}

int QtSioBackend::sio_DTR(int port, int state)
{
    Port *p = openPort(port);
    if (!p)
        return SioNoPort;
    return modemLineResult(*p->serial, p->serial->setDataTerminalReady(state != 0)) ? SioOk : SioRefused;
}

int QtSioBackend::sio_RTS(int port, int state)
{
    Port *p = openPort(port);
    if (!p)
        return SioNoPort;
    return modemLineResult(*p->serial, p->serial->setRequestToSend(state != 0)) ? SioOk : SioRefused;
}

int QtSioBackend::sio_read(int port, char *buffer, int length)
{
    auto it = m_open.find(port);
    if (it == m_open.end())
        return SioNoPort;
    if (it->second.gone)
        return SioGone;
    return int(it->second.serial->read(buffer, length));
}

int QtSioBackend::sio_write(int port, const char *data, int length)
{
    auto it = m_open.find(port);
    if (it == m_open.end())
        return SioNoPort;
    Port &p = it->second;
    if (p.gone)
        return SioGone;
    const qint64 queued = p.serial->write(data, length);
    if (queued < 0)
        return p.gone ? SioGone : SioRefused;
    // waitForBytesWritten returns after the first chunk: wait for all of it.
    QElapsedTimer clock;
    clock.start();
    const qint64 limit = qMax<qint64>(p.writeTimeoutMs, 1);
    while (!p.gone && p.serial->bytesToWrite() > 0 && clock.elapsed() < limit)
        p.serial->waitForBytesWritten(int(limit - clock.elapsed()));
    if (p.gone)
        return SioGone;
    return int(queued - p.serial->bytesToWrite());
}

qint32 QtSioBackend::sio_getbaud(int port)
{
    Port *p = openPort(port);
    return p ? p->serial->baudRate() : SioNoPort;
}

int QtSioBackend::sio_GetWriteTimeouts(int port, quint32 &timeoutMs)
{
    auto it = m_open.find(port);
    if (it == m_open.end())
        return SioNoPort;
    timeoutMs = it->second.writeTimeoutMs;
    return SioOk;
}

int QtSioBackend::sio_SetWriteTimeouts(int port, quint32 timeoutMs)
{
    auto it = m_open.find(port);
    if (it == m_open.end())
        return SioNoPort;
    it->second.writeTimeoutMs = timeoutMs;
    return SioOk;
}

bool QtSioBackend::waitForReadable(int port, int timeoutMs)
{
    auto it = m_open.find(port);
    if (it == m_open.end())
        return false;
    Port &p = it->second;
    // A vanished device: let sio_read say so at once.
    if (p.gone || p.serial->bytesAvailable() > 0)
        return true;
    // Without an event loop only this moves the system's bytes into Qt's buffer.
    return p.serial->waitForReadyRead(qMax(timeoutMs, 0)) || p.gone;
}
