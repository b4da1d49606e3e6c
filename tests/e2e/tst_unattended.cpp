#include "kv37sim.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Real time waits for a condition only; these are deadlines, not expectations.
constexpr int kRowsDeadlineMs = 40000;

// The record's rows, without the header.
QStringList rowsOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    if (!lines.isEmpty())
        lines.removeFirst();
    return lines;
}

// kv37console started as a technician would leave it logging overnight,
// the virtual module mapped as COM1 in a settings home of its own.
struct Console {
    QTemporaryDir home;
    QProcess process;
    QString record;

    void start(const QString &device, const QStringList &extra = {})
    {
        QSettings settings(home.filePath("kv37console/kv37console.conf"), QSettings::IniFormat);
        settings.setValue("Ports/COM1", device);
        settings.sync();
        record = home.filePath("night.csv");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", home.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(KV37CONSOLE_PATH),
                      QStringList{"--port", "COM1", "--monitor", "--interval", "1", "--record", record} + extra);
    }
    ~Console()
    {
        // Killed, as a power cut would: every finished row is already on the disk.
        process.kill();
        process.waitForFinished(5000);
    }
};

} // namespace

class TestUnattended : public QObject
{
    Q_OBJECT

private slots:
    void logsTheModuleWithoutAClick();
    void silentModuleGivesNoReplyRows();
    void portThatDoesNotOpenStartsNothing();
};

void TestUnattended::logsTheModuleWithoutAClick()
{
    SimServer sim(9600);
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    Console console;
    console.start(sim.slavePath());
    QTRY_VERIFY_WITH_TIMEOUT(rowsOf(console.record).size() >= 8, kRowsDeadlineMs);
    QCOMPARE(console.process.state(), QProcess::Running);

    for (const QString &row : rowsOf(console.record)) {
        const QStringList cells = row.split(',');
        QCOMPARE(cells.size(), 5);
        QVERIFY2(cells.at(0).contains(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$")),
                 qPrintable(row));
        QCOMPARE(cells.at(4), QStringLiteral("ok"));
        // The virtual module drifts by at most 1.5 °C around 25.3 and 31.7.
        QVERIFY2(qAbs(cells.at(1).toDouble() - 25.3) <= 1.6, qPrintable(row));
        QVERIFY2(qAbs(cells.at(2).toDouble() - 31.7) <= 1.6, qPrintable(row));
        QVERIFY(cells.at(3).isEmpty());
    }
}

void TestUnattended::silentModuleGivesNoReplyRows()
{
    SimServer sim(9600);
    sim.setFault(SimServer::Fault::Silent);
    QVERIFY(sim.start());
    Console console;
    console.start(sim.slavePath());
    // A row a second keeps coming while nothing answers: the program does not hang.
    QTRY_VERIFY_WITH_TIMEOUT(rowsOf(console.record).size() >= 5, kRowsDeadlineMs);
    QCOMPARE(console.process.state(), QProcess::Running);
    for (const QString &row : rowsOf(console.record))
        QVERIFY2(row.endsWith(QStringLiteral(",,,,no reply")), qPrintable(row));
}

void TestUnattended::portThatDoesNotOpenStartsNothing()
{
    Console console;
    console.start(QStringLiteral("/dev/ttyUSB-kv37-absent"));
    // The window stays for the technician to read why; nothing is recorded.
    QTest::qWait(3000);
    QCOMPARE(console.process.state(), QProcess::Running);
    QVERIFY(!QFile::exists(console.record));
}

QTEST_GUILESS_MAIN(TestUnattended)
#include "tst_unattended.moc"
