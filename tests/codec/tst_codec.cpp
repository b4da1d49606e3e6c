#include "codec.h"

#include <QtTest>

class TestCodec : public QObject
{
    Q_OBJECT

private slots:
    void crcCheckValue();
    void appendCrc_data();
    void appendCrc();
    void checkCrc_data();
    void checkCrc();
    void hexText_data();
    void hexText();
    void intList();
};

void TestCodec::crcCheckValue()
{
    uint8_t lo = 0, hi = 0;
    GetCRC(QByteArrayLiteral("123456789"), 9, lo, hi);
    QCOMPARE(lo, uint8_t(0x37));
    QCOMPARE(hi, uint8_t(0x4B));
    GetCRC(QByteArray(), 0, lo, hi);
    QCOMPARE(lo, uint8_t(0xFF));
    QCOMPARE(hi, uint8_t(0xFF));
}

void TestCodec::appendCrc_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("frame");
    QTest::newRow("probe") << "00 03 00 00 00 05" << "00 03 00 00 00 05 84 18";
    QTest::newRow("read ch1") << "00 03 00 28 00 01" << "00 03 00 28 00 01 05 D3";
    QTest::newRow("write type") << "00 06 00 07 00 10" << "00 06 00 07 00 10 38 16";
    QTest::newRow("read 5") << "00 03 00 05 00 01" << "00 03 00 05 00 01 95 DA";
}

void TestCodec::appendCrc()
{
    QFETCH(QString, request);
    QFETCH(QString, frame);
    ByteBuffer bytes = GetByteArrForHexString(request);
    AppendCRC(bytes);
    QCOMPARE(GetHEXString(bytes), frame);
    QVERIFY(CheckCRC(bytes, int16_t(bytes.size())));
}

void TestCodec::checkCrc_data()
{
    QTest::addColumn<QString>("frame");
    QTest::addColumn<int>("nums");
    QTest::addColumn<bool>("ok");
    QTest::newRow("good") << "00 03 00 28 00 01 05 D3" << 8 << true;
    QTest::newRow("last byte wrong") << "00 03 00 28 00 01 05 D4" << 8 << false;
    QTest::newRow("two bytes") << "FF FF" << 2 << false;
    QTest::newRow("prefix of longer buffer") << "00 03 00 28 00 01 05 D3 77" << 8 << true;
    QTest::newRow("count beyond buffer") << "00 03 00 28 00 01 05 D3" << 9 << false;
}

void TestCodec::checkCrc()
{
    QFETCH(QString, frame);
    QFETCH(int, nums);
    QFETCH(bool, ok);
    QCOMPARE(CheckCRC(GetByteArrForHexString(frame), int16_t(nums)), ok);
}

void TestCodec::hexText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("canonical");
    QTest::newRow("upper case, two digits") << "00 03 AB" << QByteArray("\x00\x03\xAB", 3) << "00 03 AB";
    QTest::newRow("blanks at both ends") << " 00 06 00 07 00 10 " << QByteArray("\x00\x06\x00\x07\x00\x10", 6)
                                         << "00 06 00 07 00 10";
    QTest::newRow("one digit, lower case") << "5 ab" << QByteArray("\x05\xAB", 2) << "05 AB";
}

void TestCodec::hexText()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, canonical);
    QCOMPARE(GetByteArrForHexString(text, " "), bytes);
    QCOMPARE(GetHEXString(bytes), canonical);
    QCOMPARE(GetHEXString(ByteBuffer()), QString());
}

void TestCodec::intList()
{
    const QVector<qint32> speeds = initArr_Long("300,600,1200,2400,4800,9600,19200,38400,56000,57600,115200");
    QCOMPARE(speeds.size(), 11);
    QCOMPARE(speeds.first(), 300);
    QCOMPARE(speeds.last(), 115200);
}

QTEST_APPLESS_MAIN(TestCodec)
#include "tst_codec.moc"
