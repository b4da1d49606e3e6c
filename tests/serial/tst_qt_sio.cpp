/*
 * Opens serial ports through QtSioBackend and compares the result codes, the port details and the
 * terminal settings that reach the device. Pseudo-terminals take the place of real hardware: the
 * backend finds the slave's path under a port number in the table, while the test holds the
 * master. The table comes from a callback, and each test hands over its own copy.
 */
#include "qt_sio.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A pseudo-terminal whose slave side stands in for a serial device.
struct Pty {
    int master = -1;
    // Stays empty when a step of the setup fails, so a test checks it before using the path.
    QString slave;
    Pty()
    {
        // O_NOCTTY keeps the terminal from becoming the controlling one of the test process.
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        char name[128];
        // The order counts: the slave cannot be opened before grantpt and unlockpt have run on the
        // master.
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0
            && ::ptsname_r(master, name, sizeof name) == 0)
            slave = QString::fromLocal8Bit(name);
    }
    ~Pty()
    {
        // Closing the master hangs up the slave, so the Pty has to outlive the use of the port.
        if (master >= 0)
            ::close(master);
    }
};

} // namespace

class TestQtSio : public QObject
{
    Q_OBJECT

private slots:
    void openFailureReasons_data();
    void openFailureReasons();
    void deviceHeldByAnother();
    void deviceWithoutPermission();
    void portInfoNamesTheDevice();
    void lineSettingsReachTheDevice_data();
    void lineSettingsReachTheDevice();
};

void TestQtSio::openFailureReasons_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<int>("result");
    QTest::newRow("unplugged") << "/dev/ttyUSB-kv37-absent" << int(SioNoDevice);
    QTest::newRow("a plain file") << "FILE" << int(SioNotSerial);
    QTest::newRow("a device that is no terminal") << "/dev/null" << int(SioNotSerial);
    QTest::newRow("no device mapped to the number") << QString() << int(SioNoPort);
}

void TestQtSio::openFailureReasons()
{
    QFETCH(QString, device);
    QFETCH(int, result);
    QTemporaryDir dir;
    // A row cannot know the temporary path, so FILE is swapped for a file made here. It is closed
    // at the end of the block, before the port is opened.
    if (device == QLatin1String("FILE")) {
        device = dir.filePath(QStringLiteral("ttyFAKE"));
        QFile file(device);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    PortTable table;
    // Without a device the table stays empty and number 1 gives SioNoPort, unlike a mapped path
    // that does not exist, which gives SioNoDevice.
    if (!device.isEmpty())
        table.insert(1, device);
    QtSioBackend sio([table] { return table; });
    QCOMPARE(sio.sio_open(1), result);
}

void TestQtSio::deviceHeldByAnother()
{
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    const PortTable table{{1, pty.slave}};
    QtSioBackend first([table] { return table; });
    QtSioBackend second([table] { return table; });
    QCOMPARE(first.sio_open(1), int(SioOk));
    QCOMPARE(second.sio_open(1), int(SioBusy));
    // The second backend failed only because the first held the device; closing must release it.
    first.sio_close(1);
    QCOMPARE(second.sio_open(1), int(SioOk));
}

void TestQtSio::deviceWithoutPermission()
{
    if (::geteuid() == 0)
        QSKIP("runs as root, whom file permissions do not stop; run the tests as another user to check this");
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    // Mode 0 shuts out the owner too, so the user running the test is refused.
    QVERIFY(::chmod(QFile::encodeName(pty.slave).constData(), 0) == 0);
    const PortTable table{{1, pty.slave}};
    QtSioBackend sio([table] { return table; });
    QCOMPARE(sio.sio_open(1), int(SioDenied));
}

void TestQtSio::portInfoNamesTheDevice()
{
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    const PortTable table{{4, pty.slave}};
    QtSioBackend sio([table] { return table; });
    const SioPortInfo mapped = sio.portInfo(4);
    QCOMPARE(mapped.device, pty.slave);
    // A pseudo-terminal has no maker, product or serial number.
    QVERIFY(mapped.manufacturer.isEmpty() && mapped.product.isEmpty() && mapped.serialNumber.isEmpty());
    QCOMPARE(sio.portInfo(5).device, QString());
}

// A pseudo-terminal drops the parity-enable bit but keeps the input parity
// check and the odd bit: the other side reads the parity from those, and a
// real line needs the check to hold bytes of the wrong parity back.
void TestQtSio::lineSettingsReachTheDevice_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("check");
    QTest::addColumn<bool>("odd");
    QTest::addColumn<bool>("twoStops");
    QTest::newRow("8N1") << int(SioBits8 | SioStop1 | SioParityNone) << false << false << false;
    QTest::newRow("8E1") << int(SioBits8 | SioStop1 | SioParityEven) << true << false << false;
    QTest::newRow("8O2") << int(SioBits8 | SioStop2 | SioParityOdd) << true << true << true;
    QTest::newRow("8N2") << int(SioBits8 | SioStop2 | SioParityNone) << false << false << true;
}

void TestQtSio::lineSettingsReachTheDevice()
{
    QFETCH(int, mode);
    QFETCH(bool, check);
    QFETCH(bool, odd);
    QFETCH(bool, twoStops);
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    const PortTable table{{1, pty.slave}};
    QtSioBackend sio([table] { return table; });
    QCOMPARE(sio.sio_open(1), int(SioOk));
    // On a fresh port, and again after another parity: a later setting must clear what an earlier one set.
    for (int before : {-1, int(SioBits8 | SioParityOdd | SioStop2)}) {
        // The first pass sets nothing beforehand. In the second, 8O2 has switched on the check,
        // the odd bit and two stop bits, and 8N1 must then clear all three.
        if (before >= 0)
            QCOMPARE(sio.sio_ioctl(1, 10, before), int(SioOk));
        QCOMPARE(sio.sio_ioctl(1, 10, mode), int(SioOk));
        termios tio {};
        QCOMPARE(::tcgetattr(pty.master, &tio), 0);  // the master reads the slave's settings
        QCOMPARE(bool(tio.c_iflag & INPCK), check);
        QCOMPARE(bool(tio.c_cflag & PARODD), odd);
        QCOMPARE(bool(tio.c_cflag & CSTOPB), twoStops);
        // Speed code 10 has to arrive as 4800 baud.
        QCOMPARE(::cfgetospeed(&tio), speed_t(B4800));
    }
    sio.sio_close(1);
}

QTEST_GUILESS_MAIN(TestQtSio)
#include "tst_qt_sio.moc"
