#include "csv_record.h"

#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

namespace {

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
    const int offset = QDateTime(QDate(2026, 12, 13), QTime(20, 45, 1, 250)).offsetFromUtc() / 60;
    return QStringLiteral("%1%2:%3")
        .arg(offset < 0 ? '-' : '+')
        .arg(qAbs(offset) / 60, 2, 10, QLatin1Char('0'))
        .arg(qAbs(offset) % 60, 2, 10, QLatin1Char('0'));
}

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
    void fullDiskStopsAndKeepsWhatWasWritten();
    void defaultName();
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
    QCOMPARE(linesOf(path).size(), 1);
    for (int i = 1; i <= 3; ++i) {
        QVERIFY(record.append(row(25.3, 31.7, std::nullopt, "ok")));
        QCOMPARE(linesOf(path).size(), 1 + i);  // read back while the record is open
    }
    QCOMPARE(record.rows(), 3);
}

void TestCsvRecord::existingFile_data()
{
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
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(before.toUtf8());
    }
    CsvRecord record;
    QCOMPARE(record.open(path, CsvRecord::Mode(mode)), opens);
    if (opens)
        QVERIFY(record.append(row(25.3, 31.7, std::nullopt, "ok")));
    else
        QVERIFY(!record.append(row(25.3, 31.7, std::nullopt, "ok")));
    record.close();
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
    if (::geteuid() == 0)
        return;  // root ignores file permissions
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner);
    QVERIFY(!record.open(dir.filePath("r.csv"), CsvRecord::Mode::CreateNew));
    QCOMPARE(record.error(), CsvRecord::Error::CannotOpen);
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void TestCsvRecord::fullDiskStopsAndKeepsWhatWasWritten()
{
    // /dev/full takes the open and refuses every write: a full disk.
    if (!QFile::exists("/dev/full"))
        QSKIP("needs /dev/full");
    CsvRecord record;
    QVERIFY(!record.open("/dev/full", CsvRecord::Mode::Overwrite));
    QCOMPARE(record.error(), CsvRecord::Error::CannotWrite);
    QVERIFY(!record.isOpen());
    QVERIFY(!record.append(row(25.3, 31.7, std::nullopt, "ok")));
}

void TestCsvRecord::defaultName()
{
    QCOMPARE(CsvRecord::defaultFileName(QDateTime(QDate(2026, 12, 3), QTime(7, 5, 9))),
             QStringLiteral("kv37-20261203-070509.csv"));
}

QTEST_APPLESS_MAIN(TestCsvRecord)
#include "tst_csv_record.moc"
