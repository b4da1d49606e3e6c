/*
 * Checks how buildPortTable() gives COM numbers to the devices of a machine, from stored settings
 * and a device list passed in, so no real port is touched. The expected tables differ by platform,
 * and only the rows for the one being built are compiled.
 */
#include "qt_sio.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

class TestPortTable : public QObject
{
    Q_OBJECT

private slots:
    void numbersDevices_data();
    void numbersDevices();
};

using Mapping = QMap<QString, QString>;

void TestPortTable::numbersDevices_data()
{
    QTest::addColumn<Mapping>("stored");
    QTest::addColumn<QStringList>("devices");
    QTest::addColumn<PortTable>("expected");
    const QStringList devices = {"/dev/ttyS0", "/dev/ttyUSB10", "/dev/ttyACM0", "/dev/ttyUSB2", "/dev/ttyS1"};
#ifndef Q_OS_WIN
    // Natural order compares 2 with 10 as numbers; compared as text, ttyUSB10 would come before
    // ttyUSB2.
    QTest::newRow("adapters first, in natural order")
        << Mapping() << devices
        << PortTable{{1, "/dev/ttyACM0"}, {2, "/dev/ttyUSB2"}, {3, "/dev/ttyUSB10"}, {4, "/dev/ttyS0"}, {5, "/dev/ttyS1"}};
    // COM2 is kept though its device is not in the list, and ttyUSB2 is not numbered twice.
    // Numbers 1 and 2 are taken, so the rest start at 3.
    QTest::newRow("stored entries win, others fill the gaps")
        << Mapping{{"Ports/COM2", "/dev/pts/7"}, {"Ports/COM1", "/dev/ttyUSB2"}, {"Config/ComPort", "1"}} << devices
        << PortTable{{1, "/dev/ttyUSB2"}, {2, "/dev/pts/7"}, {3, "/dev/ttyACM0"}, {4, "/dev/ttyUSB10"},
                     {5, "/dev/ttyS0"}, {6, "/dev/ttyS1"}};
    QTest::newRow("entries out of range or empty are ignored")
        << Mapping{{"Ports/COM0", "/dev/a"}, {"Ports/COM101", "/dev/b"}, {"Ports/COM7", ""}} << QStringList{"/dev/ttyUSB0"}
        << PortTable{{1, "/dev/ttyUSB0"}};
#else
    // Here the number comes from the name, so 2 stays free between 1 and 3.
    QTest::newRow("the system's own names, only those that exist")
        << Mapping() << QStringList{"COM3", "COM10", "COM1"} << PortTable{{1, "COM1"}, {3, "COM3"}, {10, "COM10"}};
    QTest::newRow("a stored device means nothing, a stored gateway wins")
        << Mapping{{"Ports/COM1", "/dev/ttyUSB2"}, {"Ports/COM3", "tcp://192.0.2.7:4001"}} << QStringList{"COM1", "COM3"}
        << PortTable{{1, "COM1"}, {3, "tcp://192.0.2.7:4001"}};
    QTest::newRow("names that are no COM number out of range are left out")
        << Mapping() << QStringList{"COM0", "COM101", "LPT1", "com4"} << PortTable{{4, "COM4"}};
#endif
}

void TestPortTable::numbersDevices()
{
    // QFETCH is a macro: the comma in QMap<QString, QString> would split its arguments, hence the
    // alias.
    QFETCH(Mapping, stored);
    QFETCH(QStringList, devices);
    QFETCH(PortTable, expected);
    QTemporaryDir dir;
    // Declared after dir, so it is destroyed first and writes its file while the directory still
    // exists.
    QSettings settings(dir.filePath("ports.conf"), QSettings::IniFormat);
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        settings.setValue(it.key(), it.value());
    QCOMPARE(buildPortTable(settings, devices), expected);
}

QTEST_GUILESS_MAIN(TestPortTable)
#include "tst_port_table.moc"
