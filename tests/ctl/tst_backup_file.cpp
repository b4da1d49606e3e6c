#include "backup_file.h"

#include <QtTest>

namespace {

QByteArray backup(const QByteArray &settings, const QByteArray &version = "1")
{
    return R"({"format": "kv37ctl backup", "version": )" + version + R"(, "settings": )" + settings + "}";
}

} // namespace

class TestBackupFile : public QObject
{
    Q_OBJECT

private slots:
    void refusedBeforeAnythingIsSent_data();
    void refusedBeforeAnythingIsSent();
    void takenInTheRegisterOrder();
    void doubledKeys_data();
    void doubledKeys();
};

void TestBackupFile::refusedBeforeAnythingIsSent_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("error");
    QTest::newRow("a setting twice") << backup(R"({"offset1": 1.5, "offset1": -3.0})") << "\"settings.offset1\" is named twice";
    QTest::newRow("settings twice") << QByteArray(R"({"format": "kv37ctl backup", "version": 1, "settings": {"offset1": 1.5},
                                                 "settings": {"offset1": -3.0}})")
                                    << "\"settings\" is named twice";
    QTest::newRow("one setting in two spellings") << backup(R"({"offset1": 1.5, "offset\u0031": 1.5})")
                                                   << "\"settings.offset1\" is named twice";
    QTest::newRow("version 1.9") << backup(R"({"offset1": 1.5})", "1.9") << "its version 1.9 is not a whole number";
    QTest::newRow("version as text") << backup(R"({"offset1": 1.5})", "\"1\"") << "its \"version\" is not a number";
    QTest::newRow("version 2") << backup(R"({"offset1": 1.5})", "2") << "a backup of version 2, which this kv37ctl does not know";
    QTest::newRow("NaN") << backup(R"({"out1-high": 100, "offset1": NaN})") << "(the value of \"offset1\")";
    QTest::newRow("1e309") << backup(R"({"offset2": 1e309})") << "(the value of \"offset2\")";
    QTest::newRow("not JSON") << QByteArray("hello") << "not a kv37ctl backup";
    QTest::newRow("another format") << QByteArray(R"({"format": "x", "settings": {}})") << "not a kv37ctl backup";
    QTest::newRow("no settings") << backup("{}") << "the backup holds no settings";
    QTest::newRow("unknown") << backup(R"({"colour": 1})") << "unknown setting \"colour\"";
    QTest::newRow("too large") << QByteArray(BackupFile::kLargestBytes + 1, ' ') << "larger than any kv37ctl backup";
}

void TestBackupFile::refusedBeforeAnythingIsSent()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, error);
    const BackupFile::Plan plan = BackupFile::read(content);
    QVERIFY(!plan.ok());
    QVERIFY2(plan.error.contains(error), qPrintable(plan.error));
    QVERIFY(plan.steps.isEmpty());
}

void TestBackupFile::takenInTheRegisterOrder()
{
    // Nested objects may repeat keys of the level above: that is no doubling.
    const BackupFile::Plan plan = BackupFile::read(backup(R"({"offset2": -3.0, "offset1": 1.5})"));
    QVERIFY2(plan.ok(), qPrintable(plan.error));
    QCOMPARE(plan.steps.size(), 2);
    QVERIFY(plan.steps.at(0).setting < plan.steps.at(1).setting);
    QVERIFY(plan.notes.join(' ').contains("the backup holds no value for"));
}

void TestBackupFile::doubledKeys_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("doubled");
    QTest::newRow("none") << QByteArray(R"({"a": {"a": 1}, "b": [{"a": 1}, {"a": 2}]})") << "";
    QTest::newRow("top") << QByteArray(R"({"a": 1, "b": "a", "a": 2})") << "a";
    QTest::newRow("nested") << QByteArray(R"({"x": {"y": {"k": 1, "k": 2}}})") << "x.y.k";
    QTest::newRow("in an array") << QByteArray(R"({"list": [{"k": 1, "k": 1}]})") << "list.k";
    QTest::newRow("escaped quote in a key") << QByteArray(R"({"a\"b": 1, "a\"b": 2})") << "a\"b";
    QTest::newRow("a value that looks like a key") << QByteArray(R"({"a": "k", "k": 1})") << "";
    QTest::newRow("cut short") << QByteArray(R"({"a": {"b": 1, "b)") << "a.b";
}

void TestBackupFile::doubledKeys()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, doubled);
    QCOMPARE(BackupFile::doubledKey(json), doubled);
}

QTEST_GUILESS_MAIN(TestBackupFile)
#include "tst_backup_file.moc"
