/*
 * Runs CsvRecord against real files in a fresh temporary folder for each test and compares what
 * ends up there, as lines or as raw bytes. row() builds the readings, and linesOf() and bytesOf()
 * read the result back through a second file handle, so they see only what has reached the file,
 * even while the record is still open. Full disks are simulated by handing the record a
 * FillingDisk as its write function; the other records use their default writer. Slots ending in
 * _data fill a table, and the slot with the same name without the suffix runs once for each row of
 * it.
 */
#include "csv_record.h"

#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Builds a reading at one fixed local time, so the expected text of a row depends only on the
// values passed and the local UTC offset. An empty optional stands for a value that was not read,
// and modulePolled is true only when a module value is given.
PollRow row(std::optional<double> ch1, std::optional<double> ch2, std::optional<double> module, const char *status)
{
    PollRow r;
    r.time = QDateTime(QDate(2026, 12, 13), QTime(20, 45, 1, 250));
    r.ch1 = ch1;
    r.ch2 = ch2;
    r.module = module;
    r.modulePolled = bool(module);
    r.status = QString::fromLatin1(status);
    return r;
}

// Text mode turns CRLF into LF, and SkipEmptyParts drops the empty piece after the last line
// break, so a header and two rows give 3. A file that cannot be opened gives an empty list.
QStringList linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// The local offset as the record writes it, e.g. +01:00.
QString offsetText()
{
    // Takes the offset at the same instant as row(), since daylight saving may give another date a
    // different one. The sign is written apart and the parts use absolute values: -210 minutes
    // gives -03:30.
    const int offset = QDateTime(QDate(2026, 12, 13), QTime(20, 45, 1, 250)).offsetFromUtc() / 60;
    return QStringLiteral("%1%2:%3")
        .arg(offset < 0 ? '-' : '+')
        .arg(qAbs(offset) / 60, 2, 10, QLatin1Char('0'))
        .arg(qAbs(offset) % 60, 2, 10, QLatin1Char('0'));
}

// Reads without text translation, so sizes and line breaks can be compared byte for byte. A file
// that cannot be opened reads as empty.
QByteArray bytesOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns void because QVERIFY and QCOMPARE leave the function with a plain return on failure. The
// file is closed on return, so its bytes are written out before a record opens it.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// A disk with room for `room` more bytes: then it writes what fits and fails with ENOSPC.
struct FillingDisk {
    qint64 room;
    // With room for 10 and a header of 33 bytes, it writes 10, leaves room at 0 and returns 10.
    // The part that fitted stays in the file, so the caller has to remove it. errno is set last,
    // after the file call that could change it.
    qint64 operator()(QFile &file, const QByteArray &bytes)
    {
        const qint64 fits = qMin<qint64>(room, bytes.size());
        const qint64 written = fits > 0 ? file.write(bytes.left(int(fits))) : 0;
        room -= written;
        if (written < bytes.size())
            errno = ENOSPC;
        return written;
    }
};

const QByteArray kHeaderLine = "time,ch1_c,ch2_c,module_c,status\n";

} // namespace

class TestCsvRecord : public QObject
{
    Q_OBJECT

private slots:
    void rows_data();
    void rows();
    void eachRowIsOnDiskAsItEnds();
    void existingFile_data();
    void existingFile();
    void fileThatCannotBeCreated();
    void rowIsWholeOrNotAtAll_data();
    void rowIsWholeOrNotAtAll();
    void continuingCutsAnIncompleteRow_data();
    void continuingCutsAnIncompleteRow();
    void refusesWhatIsNotAFile_data();
    void refusesWhatIsNotAFile();
    void headerThatDoesNotFitLeavesNoFile();
    void defaultName();
    void busRecord();
};

void TestCsvRecord::rows_data()
{
    QTest::addColumn<PollRow>("row");
    QTest::addColumn<QString>("fields"); // after the time
    QTest::newRow("good, with module") << row(25.3, -1.5, 24.8, "ok") << ",25.3,-1.5,24.8,ok";
    QTest::newRow("whole degrees keep a decimal") << row(25.0, 100.0, std::nullopt, "ok") << ",25.0,100.0,,ok";
    QTest::newRow("no reply") << row(std::nullopt, std::nullopt, std::nullopt, "no reply") << ",,,,no reply";
    QTest::newRow("bad crc") << row(std::nullopt, std::nullopt, std::nullopt, "bad crc") << ",,,,bad crc";
    QTest::newRow("exception") << row(std::nullopt, std::nullopt, std::nullopt, "exception 02") << ",,,,exception 02";
    QTest::newRow("skipped") << row(std::nullopt, std::nullopt, std::nullopt, "skipped") << ",,,,skipped";
    QTest::newRow("module missed") << row(25.3, 31.7, std::nullopt, "no reply") << ",25.3,31.7,,no reply";
}

void TestCsvRecord::rows()
{
    // This local hides the helper row() for the rest of the function.
    QFETCH(PollRow, row);
    QFETCH(QString, fields);
    QTemporaryDir dir;
    const QString path = dir.filePath("r.csv");
    CsvRecord record;
    QVERIFY(record.open(path, CsvRecord::Mode::CreateNew));
    QVERIFY(record.append(row));
    record.close();
    QCOMPARE(linesOf(path),
             (QStringList{"time,ch1_c,ch2_c,module_c,status", "2026-12-13T20:45:01.250" + offsetText() + fields}));
}

void TestCsvRecord::eachRowIsOnDiskAsItEnds()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("r.csv");
    CsvRecord record;
    QVERIFY(record.open(path, CsvRecord::Mode::CreateNew));
    // The header is in the file as soon as open() returns, before any row.
    QCOMPARE(linesOf(path).size(), 1);
    for (int i = 1; i <= 3; ++i) {
        QVERIFY(record.append(row(25.3, 31.7, std::nullopt, "ok")));
        QCOMPARE(linesOf(path).size(), 1 + i);  // read back while the record is open
    }
    // Counts data rows only; the file has 4 lines by now, with the header.
    QCOMPARE(record.rows(), 3);
}

void TestCsvRecord::existingFile_data()
{
    // The mode travels as int, which needs no metatype declaration, and is cast back in the test.
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("before");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<int>("linesAfter"); // after one row
    const QString ours = "time,ch1_c,ch2_c,module_c,status\n2026-01-01T00:00:00.000+00:00,1.0,2.0,,ok\n";
    QTest::newRow("new only refuses") << int(CsvRecord::Mode::CreateNew) << ours << false << 2;
    QTest::newRow("overwrite when agreed") << int(CsvRecord::Mode::Overwrite) << ours << true << 2;
    QTest::newRow("goes on with ours") << int(CsvRecord::Mode::AppendOrCreate) << ours << true << 3;
    QTest::newRow("not ours is refused") << int(CsvRecord::Mode::AppendOrCreate) << "a,b\n1,2\n" << false << 2;
}

void TestCsvRecord::existingFile()
{
    QFETCH(int, mode);
    QFETCH(QString, before);
    QFETCH(bool, opens);
    QFETCH(int, linesAfter);
    QTemporaryDir dir;
    const QString path = dir.filePath("r.csv");
    {
        // The inner block closes the file, so its bytes are written out before the record opens
        // the same path.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(before.toUtf8());
    }
    CsvRecord record;
    QCOMPARE(record.open(path, CsvRecord::Mode(mode)), opens);
    // A record that failed to open must refuse rows as well, not just report the failed open.
    if (opens)
        QVERIFY(record.append(row(25.3, 31.7, std::nullopt, "ok")));
    else
        QVERIFY(!record.append(row(25.3, 31.7, std::nullopt, "ok")));
    record.close();
    // linesOf() drops the final line break, so it is added again below before comparing with the
    // original text.
    const QStringList lines = linesOf(path);
    QCOMPARE(lines.size(), linesAfter);
    if (!opens)
        QCOMPARE(lines.join('\n') + '\n', before);  // untouched
}

void TestCsvRecord::fileThatCannotBeCreated()
{
    QTemporaryDir dir;
    CsvRecord record;
    QVERIFY(!record.open(dir.filePath("no/such/folder/r.csv"), CsvRecord::Mode::CreateNew));
    QCOMPARE(record.error(), CsvRecord::Error::CannotOpen);
    QVERIFY(!record.errorString().isEmpty());
    QVERIFY(!record.isOpen());
#ifdef Q_OS_UNIX
    // The mode bits set below would not stop root, and the open would succeed.
    if (::geteuid() == 0)
        return;  // root ignores file permissions
#else
    return;  // Windows has no folder that its owner cannot write to by mode bits
#endif
    // The execute bit stays so that paths inside the folder can still be looked up; only creating
    // a file in it is denied.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner);
    QVERIFY(!record.open(dir.filePath("r.csv"), CsvRecord::Mode::CreateNew));
    QCOMPARE(record.error(), CsvRecord::Error::CannotOpen);
    // Restores write access before dir goes out of scope and removes the folder.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The disk fills up at every byte of the second row.
void TestCsvRecord::rowIsWholeOrNotAtAll_data()
{
    QTest::addColumn<int>("room");  // bytes of the second row that still fit
    // formatRow() leaves out the line break, hence the 1. The row is 29 bytes of time and 18 of
    // fields, 48 with the break, so room runs from 0 to 47; at 47 only the line break is missing.
    const int rowBytes = int(CsvRecord::formatRow(row(25.3, 31.7, 24.8, "ok")).size()) + 1;
    for (int room = 0; room < rowBytes; ++room)
        QTest::addRow("%d of %d bytes", room, rowBytes) << room;
}

void TestCsvRecord::rowIsWholeOrNotAtAll()
{
    QFETCH(int, room);
    QTemporaryDir dir;
    const QString path = dir.filePath("r.csv");
    const QByteArray first = CsvRecord::formatRow(row(25.3, 31.7, 24.8, "ok")).toUtf8() + '\n';
    // The budget covers the header and the first row exactly, plus room bytes. With room 5 that is
    // 33 + 48 + 5 = 86, so the second append writes 5 bytes and fails, and the file must end up at
    // 81 bytes again.
    CsvRecord record(CsvRecord::readingColumns(), FillingDisk{kHeaderLine.size() + first.size() + room});
    QVERIFY(record.open(path, CsvRecord::Mode::CreateNew));
    QVERIFY(record.append(row(25.3, 31.7, 24.8, "ok")));
    // Has the same length as the row measured for the table, so each room value falls short of it.
    // The different first value tells its bytes from those of the first row.
    QVERIFY(!record.append(row(59.6, 31.7, 24.8, "ok")));
    QCOMPARE(record.error(), CsvRecord::Error::CannotWrite);
    QCOMPARE(record.errorCode(), ENOSPC);
    QCOMPARE(record.errorString(), QStringLiteral("no space left on the device"));
    QCOMPARE(record.errorStringChinese(), QStringLiteral("磁盘空间已满"));
    // A failed write closes the record, and the failed row is not counted.
    QVERIFY(!record.isOpen());
    QCOMPARE(record.rows(), 1);
    QCOMPARE(bytesOf(path), kHeaderLine + first);

    // Room again: the record goes on after its last complete row.
    CsvRecord later;
    QVERIFY(later.open(path, CsvRecord::Mode::AppendOrCreate));
    // Zero shows that the failed append had already taken its partial row out, leaving nothing for
    // the next open to cut.
    QCOMPARE(later.cutBytes(), qint64(0));
    QVERIFY(later.append(row(std::nullopt, std::nullopt, std::nullopt, "no reply")));
    QCOMPARE(bytesOf(path), kHeaderLine + first + CsvRecord::formatRow(row({}, {}, {}, "no reply")).toUtf8() + '\n');
}

void TestCsvRecord::continuingCutsAnIncompleteRow_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("kept");  // what is left before the new row
    QTest::addColumn<int>("cut");          // bytes cut away, and said so
    const QByteArray complete = "2026-12-14T02:05:40.100+01:00,25.3,31.7,,ok\n";
    QTest::newRow("complete") << kHeaderLine + complete << kHeaderLine + complete << 0;
    QTest::newRow("last row cut short") << kHeaderLine + complete + "2026-12-14T02:05:41.1" << kHeaderLine + complete
                                        << 21;
    // All fields are there, but without the line break the row counts as incomplete and its 43
    // bytes are cut.
    QTest::newRow("last row without its line break")
        << kHeaderLine + complete + "2026-12-14T02:05:41.100+01:00,59.6,31.7,,ok" << kHeaderLine + complete << 43;
    QTest::newRow("first row cut short") << kHeaderLine + "2026-12-14T02:05" << kHeaderLine << 16;
    QTest::newRow("header alone") << kHeaderLine << kHeaderLine << 0;
    // The 9 bytes are the start of a valid header, so the file is taken as a record: they are cut
    // and the full header is written in their place.
    QTest::newRow("header cut short") << kHeaderLine.left(9) << kHeaderLine << 9;
    // Nothing is cut, yet the header has to be written before the first row.
    QTest::newRow("empty file") << QByteArray() << kHeaderLine << 0;
}

void TestCsvRecord::continuingCutsAnIncompleteRow()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, kept);
    QFETCH(int, cut);
    QTemporaryDir dir;
    const QString path = dir.filePath("r.csv");
    writeFile(path, before);
    CsvRecord record;
    QVERIFY(record.open(path, CsvRecord::Mode::AppendOrCreate));
    QCOMPARE(record.cutBytes(), qint64(cut));
    QVERIFY(record.append(row(25.3, 31.7, std::nullopt, "ok")));
    record.close();
    const QByteArray after = bytesOf(path);
    QCOMPARE(after, kept + CsvRecord::formatRow(row(25.3, 31.7, std::nullopt, "ok")).toUtf8() + '\n');
    // Skips the header and the empty piece after the last line break. With 3 line breaks, split()
    // gives 4 pieces and mid(1, 2) takes the two rows. Four commas each means no new row was glued
    // to the remains of an old one.
    for (const QByteArray &line : after.split('\n').mid(1, after.count('\n') - 1))
        QCOMPARE(line.count(','), 4);
}

void TestCsvRecord::refusesWhatIsNotAFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("mode");
    for (const char *kind : {"device", "fifo", "folder"}) {
        QTest::addRow("%s, continued", kind) << kind << int(CsvRecord::Mode::AppendOrCreate);
        QTest::addRow("%s, replaced", kind) << kind << int(CsvRecord::Mode::Overwrite);
    }
#ifdef Q_OS_WIN
    // Windows opens COM1 in any folder, whatever the extension.
    QTest::addRow("device name, replaced") << "device name" << int(CsvRecord::Mode::Overwrite);
#endif
    QTest::addRow("long line, no record") << "long line" << int(CsvRecord::Mode::AppendOrCreate);
}

// Refused before any open(): a FIFO would block there, /dev/full would take the header and fail.
void TestCsvRecord::refusesWhatIsNotAFile()
{
    QFETCH(QString, kind);
    QFETCH(int, mode);
    QTemporaryDir dir;
    QString path = dir.filePath("r.csv");
    if (kind == "device") {
#ifdef Q_OS_WIN
        path = "NUL";
#else
        path = "/dev/full";
        if (!QFile::exists(path))
            QSKIP("needs /dev/full");
#endif
    } else if (kind == "device name") {
        path = dir.filePath("COM1.csv");
    } else if (kind == "fifo") {
#ifdef Q_OS_UNIX
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
#else
        QSKIP("Windows has no FIFO in its file system");
#endif
    } else if (kind == "folder") {
        // A folder takes the place of the file name itself, so the path exists but is no regular
        // file.
        QVERIFY(QDir(dir.path()).mkdir("r.csv"));
    } else {
        // A header, then a last line longer than any row: no record of ours, whatever it is.
        writeFile(path, kHeaderLine + QByteArray(10000, 'x'));
    }
    CsvRecord record;
    QVERIFY(!record.open(path, CsvRecord::Mode(mode)));
    QVERIFY(!record.isOpen());
    // The long line is in a regular file, so it is refused for its content; the other kinds are
    // refused for what they are.
    QCOMPARE(record.error(), kind == "long line" ? CsvRecord::Error::NotARecord : CsvRecord::Error::NotAFile);
    // An incomplete last row would be cut, but this file must keep all its 10033 bytes, as it is
    // not taken for a record.
    if (kind == "long line")
        QCOMPARE(bytesOf(path).size(), kHeaderLine.size() + 10000);
}

void TestCsvRecord::headerThatDoesNotFitLeavesNoFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("r.csv");
    // Only 10 of the header's 33 bytes fit, so open() fails after it has created the file and must
    // remove it again.
    CsvRecord record(CsvRecord::readingColumns(), FillingDisk{10});
    QVERIFY(!record.open(path, CsvRecord::Mode::CreateNew));
    QCOMPARE(record.errorString(), QStringLiteral("no space left on the device"));
    QVERIFY(!QFile::exists(path));
}

void TestCsvRecord::defaultName()
{
    // Single-digit parts are padded with zeros: day 3 becomes 03 and 7:05:09 becomes 070509.
    QCOMPARE(CsvRecord::defaultFileName(QDateTime(QDate(2026, 12, 3), QTime(7, 5, 9))),
             QStringLiteral("kv37-20261203-070509.csv"));
}


// One row a reading of one module, its address after the time; a bus record
// is continued as one and a record of one module is not taken for one. Rows
// written with a sync interval are in the file at once all the same.
void TestCsvRecord::busRecord()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("bus.csv");
    {
        CsvRecord record(CsvRecord::busColumns());
        record.setSyncIntervalMs(60000);
        QVERIFY(record.open(path, CsvRecord::Mode::CreateNew));
        QVERIFY(record.append(17, row(42.3, 48.7, 41.8, "ok")));
        QVERIFY(record.append(3, row(std::nullopt, std::nullopt, std::nullopt, "no reply")));
        // Read while the record is open and well within the 60 seconds of the interval: the header
        // and both rows are already visible to another handle.
        QCOMPARE(linesOf(path).size(), 3);
    }
    const QString time = "2026-12-13T20:45:01.250" + offsetText();
    // Rows stand in the order they were appended, not sorted by address: 17 comes before 3.
    QCOMPARE(linesOf(path), (QStringList{"time,address,ch1_c,ch2_c,module_c,status", time + ",17,42.3,48.7,41.8,ok",
                                         time + ",3,,,,no reply"}));

    // Continuing needs the same columns as the header in the file, so this record is built with
    // busColumns() too.
    CsvRecord again(CsvRecord::busColumns());
    QVERIFY(again.open(path, CsvRecord::Mode::AppendOrCreate));
    QVERIFY(again.append(4, row(29.3, 35.7, std::nullopt, "sensor fault")));
    again.close();
    QCOMPARE(linesOf(path).size(), 4);
    QCOMPARE(linesOf(path).last(), time + ",4,29.3,35.7,,sensor fault");

    CsvRecord single;
    QVERIFY(!single.open(path, CsvRecord::Mode::AppendOrCreate));
    QCOMPARE(single.error(), CsvRecord::Error::NotARecord);
    // The opposite case: a header without the address column is refused by a bus record, even with
    // no rows after it.
    CsvRecord bus(CsvRecord::busColumns());
    const QString plain = dir.filePath("plain.csv");
    writeFile(plain, kHeaderLine);
    QVERIFY(!bus.open(plain, CsvRecord::Mode::AppendOrCreate));
    QCOMPARE(bus.error(), CsvRecord::Error::NotARecord);
}

// Runs the slots without creating an application object. The moc include below is needed because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_APPLESS_MAIN(TestCsvRecord)
#include "tst_csv_record.moc"
