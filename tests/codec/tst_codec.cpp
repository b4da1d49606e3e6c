/*
 * Checks the codec functions that turn text into bytes and numbers, add and verify a frame's two
 * check bytes, and judge a reply against its request. Most tests are tables: a _data slot fills
 * the rows, and the slot of the same name fetches one row per run. Frames are written as hex text
 * and parsed by GetByteArrForHexString, so a fault there shows up in the CRC and reply tests too.
 * No state passes between tests.
 */
#include "codec.h"

#include <QtTest>

// QtTest finds the tests as private slots and pairs a table with its test by the _data suffix, so
// both names must change together. Q_OBJECT in a .cpp file is why the .moc is included at the end.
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
    void decimalNumbers_data();
    void decimalNumbers();
    void numberRanges_data();
    void numberRanges();
    void replyCheck_data();
    void replyCheck();
};

void TestCodec::crcCheckValue()
{
    uint8_t lo = 0, hi = 0;
    // The usual CRC-16/MODBUS check: "123456789" gives 0x4B37, so lo is 0x37 and hi is 0x4B.
    GetCRC(QByteArrayLiteral("123456789"), 9, lo, hi);
    QCOMPARE(lo, uint8_t(0x37));
    QCOMPARE(hi, uint8_t(0x4B));
    // With no bytes to work on, the CRC stays at its starting value, 0xFFFF.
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
    // AppendCRC changes the buffer in place: the six request bytes become eight.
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
    // FF FF is the CRC of no data, so these two bytes would match as a frame with an empty body; a
    // count of 2 must still be refused.
    QTest::newRow("two bytes") << "FF FF" << 2 << false;
    // Only the first nums bytes are judged; the trailing 77 is ignored.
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
    // The explicit length is needed: the data starts with a zero byte, which would otherwise end
    // the literal.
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
    // The last value, 115200, doesn't fit in 16 bits, so the elements must stay 32 bits wide.
    const QVector<qint32> speeds = initArr_Long("300,600,1200,2400,4800,9600,19200,38400,56000,57600,115200");
    QCOMPARE(speeds.size(), 11);
    QCOMPARE(speeds.first(), 300);
    QCOMPARE(speeds.last(), 115200);
}

void TestCodec::decimalNumbers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<double>("value");
    QTest::newRow("blanks around") << " -1.25 " << true << -1.25;
    QTest::newRow("exponent") << "1e2" << true << 100.0;
    QTest::newRow("leading point") << ".5" << true << 0.5;
    // Refused outright, not read as 1 up to the comma.
    QTest::newRow("decimal comma") << "1,5" << false << 0.0;
    QTest::newRow("hex") << "0x10" << false << 0.0;
    QTest::newRow("empty") << "" << false << 0.0;
    QTest::newRow("infinity") << "inf" << false << 0.0;
    QTest::newRow("not a number") << "nan" << false << 0.0;
    // A double ends near 1.8e308; overflow must count as a refusal, not as infinity.
    QTest::newRow("beyond double") << "1e400" << false << 0.0;
}

void TestCodec::decimalNumbers()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(double, value);
    const std::optional<double> x = decimalNumber(text);
    QCOMPARE(x.has_value(), ok);
    // A refused text leaves the optional empty, and it must not be dereferenced; the 0.0 in those
    // rows is only a filler.
    if (ok)
        QCOMPARE(*x, value);
}

void TestCodec::numberRanges_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVector<int>>("numbers"); // empty: refused
    QTest::newRow("list and range") << "1,2,5-7" << QVector<int>{1, 2, 5, 6, 7};
    // 9 comes first, 3-4 adds 3 and 4, and the last 3 is already there.
    QTest::newRow("order kept, repeats dropped") << "9,3-4,3" << QVector<int>{9, 3, 4};
    QTest::newRow("blanks") << " 1 - 3 " << QVector<int>{1, 2, 3};
    QTest::newRow("whole span") << "1-247" << [] { QVector<int> v; for (int n = 1; n <= 247; ++n) v << n; return v; }();
    // One number out of range refuses the whole text; 1 to 3 are not kept.
    QTest::newRow("below min") << "0-3" << QVector<int>();
    QTest::newRow("above max") << "247,248" << QVector<int>();
    QTest::newRow("backwards") << "7-5" << QVector<int>();
    QTest::newRow("empty piece") << "1,,2" << QVector<int>();
    QTest::newRow("negative") << "-1" << QVector<int>();
    QTest::newRow("not a number") << "a" << QVector<int>();
    QTest::newRow("empty") << "" << QVector<int>();
}

void TestCodec::numberRanges()
{
    QFETCH(QString, text);
    QFETCH(QVector<int>, numbers);
    QCOMPARE(parseNumberRanges(text, 1, 247), numbers);
}

void TestCodec::replyCheck_data()
{
    QTest::addColumn<QString>("request"); // without check bytes
    QTest::addColumn<QString>("reply");   // without check bytes
    QTest::addColumn<int>("check");
    // Held as int, a type QTest can store in a column and print on a mismatch.
    const int fits = int(ReplyCheck::Fits);
    const int wrongLength = int(ReplyCheck::WrongLength);
    const int wrongFunction = int(ReplyCheck::WrongFunction);
    QTest::newRow("read of one") << "00 03 00 28 00 01" << "01 03 02 00 FD" << fits;
    // Two registers take 2 * 2 = 4 data bytes, hence the count 04. The address differs (00 asked,
    // 01 answered) and the reply still fits.
    QTest::newRow("read of two") << "00 03 00 28 00 02" << "01 03 04 00 FD 01 3D" << fits;
    // The function matches, but the third byte, 00, stands where a count of 02 is due.
    QTest::newRow("echo of a read") << "00 03 00 28 00 01" << "00 03 00 28 00 01" << wrongLength;
    QTest::newRow("one register for two") << "00 03 00 28 00 02" << "01 03 02 00 FD" << wrongLength;
    QTest::newRow("count says more than the frame") << "00 03 00 28 00 01" << "01 03 04 00 FD" << wrongLength;
    QTest::newRow("frame longer than its count") << "00 03 00 28 00 01" << "01 03 02 00 FD 00" << wrongLength;
    // The function is judged before the length, so the impossible count FF doesn't decide the
    // result.
    QTest::newRow("function 0x63, count 0xFF") << "00 03 00 09 00 01" << "01 63 FF 00 02" << wrongFunction;
    QTest::newRow("a write's reply to a read") << "00 03 00 07 00 01" << "00 06 00 07 00 10" << wrongFunction;
    // An exception carries the request's function with the top bit set: 0x03 + 0x80 = 0x83. In the
    // same way 0x86 below belongs to function 06.
    QTest::newRow("exception") << "00 03 00 28 00 01" << "01 83 02" << int(ReplyCheck::Exception);
    QTest::newRow("exception, long") << "00 03 00 28 00 02" << "01 83 04 00 FD 00 FD" << wrongLength;
    QTest::newRow("exception of another function") << "00 03 00 28 00 01" << "01 86 02" << wrongFunction;
    QTest::newRow("write echoed") << "00 06 00 07 00 10" << "00 06 00 07 00 10" << fits;
    QTest::newRow("write, short") << "00 06 00 07 00 10" << "00 06 00 07" << wrongLength;
    // The reply to function 10 repeats only the start address and register count, not the data, so
    // it is shorter than its request.
    QTest::newRow("write of several") << "00 10 01 F4 00 02 04 00 0C FF F1" << "01 10 01 F4 00 02" << fits;
}

void TestCodec::replyCheck()
{
    QFETCH(QString, request);
    QFETCH(QString, reply);
    QFETCH(int, check);
    ByteBuffer sent = GetByteArrForHexString(request);
    // Both frames get valid check bytes first, so the row's verdict comes from their content
    // alone.
    AppendCRC(sent);
    ByteBuffer received = GetByteArrForHexString(reply);
    AppendCRC(received);
    QCOMPARE(int(CheckReply(sent, received)), check);

    // Any byte changed spoils the check bytes, whatever the frame said.
    received[received.size() - 1] = char(received.at(received.size() - 1) ^ 0x01);
    // Rows that gave WrongLength or WrongFunction above must now give BadCrc, so the CRC has to be
    // judged before anything else.
    QCOMPARE(int(CheckReply(sent, received)), int(ReplyCheck::BadCrc));
    QCOMPARE(int(CheckReply(sent, received.left(3))), int(ReplyCheck::BadCrc));
}

QTEST_APPLESS_MAIN(TestCodec)
#include "tst_codec.moc"
