/*
 * Feeds whole ini texts to readPlantFile and checks either the parsed lines or the error message,
 * and separately checks the names that lineNameOfPort makes from port texts. write() stores a text
 * in the shared temporary directory, and the test passes the returned path to the parser. Good
 * input must give all values, with defaults for keys left out; bad input must give no result and a
 * message that leads with the path and names what is at fault.
 */
#include "plant_file.h"

#include <QTemporaryDir>
#include <QtTest>

class TestPlantFile : public QObject
{
    Q_OBJECT

private slots:
    void goodFile();
    void badFiles_data();
    void badFiles();
    void lineNames_data();
    void lineNames();

private:
    QString write(const QByteArray &content);
    QTemporaryDir m_dir;
    int m_files = 0;
};

// Returns the path of the new file, or an empty string if it cannot be opened. The counter goes up
// before use, giving plant1.ini, plant2.ini and so on, so a data row does not overwrite the text
// of an earlier one.
QString TestPlantFile::write(const QByteArray &content)
{
    const QString path = m_dir.filePath(QStringLiteral("plant%1.ini").arg(++m_files));
    // Closed by its destructor when write() returns, so the content is flushed before the parser
    // opens the path.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write(content);
    return path;
}

void TestPlantFile::goodFile()
{
    const QString path = write("; burn-in room 2\n"
                               "[chamber1]\nport = COM3\nbaud = 115200\naddresses = 1-32\n\n"
                               "[chamber-2]\nport = /dev/ttyUSB1\nparity = even\nstop-bits = 2\naddresses = 1,2,5-7\n\n"
                               "[gw]\nport = modbus-tcp://192.168.1.50\naddresses = 9\n");
    QString error;
    const std::optional<QList<PlantLine>> lines = readPlantFile(path, &error);
    QVERIFY2(lines, qPrintable(error));
    QCOMPARE(lines->size(), 3);
    // Looking lines up by name keeps the checks independent of the order in which the parser
    // returns them.
    QMap<QString, PlantLine> byName;
    for (const PlantLine &l : *lines)
        byName.insert(l.name, l);
    // value() gives a default PlantLine for a missing name, so a lost section shows up as a failed
    // comparison.
    const PlantLine &one = byName.value(QStringLiteral("chamber1"));
    QCOMPARE(one.port, QStringLiteral("COM3"));
    QCOMPARE(one.framing.baud, 115200);
    QCOMPARE(one.framing.parity, LineFraming::Parity::None);
    // Ranges include both ends: 1-32 is 32 addresses.
    QCOMPARE(one.addresses.size(), 32);
    const PlantLine &two = byName.value(QStringLiteral("chamber-2"));
    // This section sets no baud, so 9600 is the default.
    QCOMPARE(two.framing.baud, 9600);
    QCOMPARE(two.framing.parity, LineFraming::Parity::Even);
    QCOMPARE(two.framing.stopBits, 2);
    QCOMPARE(two.addresses, (QVector<int>{1, 2, 5, 6, 7}));
    QCOMPARE(byName.value(QStringLiteral("gw")).addresses, QVector<int>{9});
}

void TestPlantFile::badFiles_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("named");  // what the message must name

    QTest::newRow("unknown key") << QByteArray("[a]\nport=COM1\naddresses=1\nspeed=9600\n") << "line \"a\": unknown key \"speed\"";
    QTest::newRow("no port") << QByteArray("[a]\naddresses=1\n") << "line \"a\": no port";
    QTest::newRow("no addresses") << QByteArray("[a]\nport=COM1\n") << "line \"a\": addresses";
    // Modbus unit addresses end at 247, so 248 is the first one out of range.
    QTest::newRow("address 248") << QByteArray("[a]\nport=COM1\naddresses=248\n") << "line \"a\": addresses \"248\"";
    QTest::newRow("bad speed") << QByteArray("[a]\nport=COM1\nbaud=12345\naddresses=1\n") << "baud \"12345\"";
    QTest::newRow("bad parity") << QByteArray("[a]\nport=COM1\nparity=mark\naddresses=1\n") << "parity \"mark\"";
    QTest::newRow("1.5 stop bits") << QByteArray("[a]\nport=COM1\nstop-bits=1.5\naddresses=1\n") << "stop-bits \"1.5\"";
    // COM1 and com1 count as the same port: the comparison ignores case.
    QTest::newRow("port twice") << QByteArray("[a]\nport=COM1\naddresses=1\n[b]\nport=com1\naddresses=2\n") << "named by another line";
    QTest::newRow("no line") << QByteArray("; nothing\n") << "no line";
    QTest::newRow("key outside a line") << QByteArray("port=COM1\n[a]\nport=COM2\naddresses=1\n") << "outside any line";
    QTest::newRow("name with a space") << QByteArray("[a b]\nport=COM1\naddresses=1\n") << "name";
}

void TestPlantFile::badFiles()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, named);
    const QString path = write(content);
    QString error;
    QVERIFY(!readPlantFile(path, &error));
    QVERIFY2(error.startsWith(path + QStringLiteral(": ")), qPrintable(error));
    QVERIFY2(error.contains(named), qPrintable(error));
}

void TestPlantFile::lineNames_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("name");
    QTest::newRow("COM") << "COM3" << "COM3";
    QTest::newRow("device") << "/dev/ttyUSB0" << "ttyUSB0";
    QTest::newRow("gateway") << "modbus-tcp://192.168.1.50:502" << "192.168.1.50_502";
    // Brackets vanish and a run of separators becomes one underscore: "::" and "]:" each leave a
    // single one.
    QTest::newRow("IPv6 gateway") << "tcp://[fe80::1]:4001" << "fe80_1_4001";
}

void TestPlantFile::lineNames()
{
    QFETCH(QString, port);
    QFETCH(QString, name);
    QCOMPARE(lineNameOfPort(port), name);
    // A name made from a port must also pass the check for line names.
    QVERIFY(isLineName(lineNameOfPort(port)));
}

QTEST_GUILESS_MAIN(TestPlantFile)
#include "tst_plant_file.moc"
