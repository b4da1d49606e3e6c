#include "flood_peer.h"
#include "kv37sim.h"
#include "program_run.h"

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

    // What the program said on stderr, when start() was told to keep it.
    QString err()
    {
        m_err += QString::fromLocal8Bit(process.readAllStandardError());
        return m_err;
    }
    QString m_err;

    // noPorts: every COM number is mapped to a device that does not exist, so
    // that the machine's own serial ports get none and the port list is empty.
    void start(const QString &device, const QStringList &extra = {}, bool keepStderr = false, bool noPorts = false)
    {
        QSettings settings(home.filePath("kv37console/kv37console.conf"), QSettings::IniFormat);
        for (int n = 2; noPorts && n <= 100; ++n)
            settings.setValue(QStringLiteral("Ports/COM%1").arg(n), QStringLiteral("/dev/ttyUSB-kv37-absent%1").arg(n));
        settings.setValue("Ports/COM1", device);
        settings.sync();
        record = home.filePath("night.csv");
        QProcessEnvironment env = watchedEnvironment();
        env.insert("XDG_CONFIG_HOME", home.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(keepStderr ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
        QStringList arguments{"--port", "COM1", "--monitor", "--interval", "1", "--record", record};
        if (extra.contains("--record"))
            arguments = arguments.mid(0, 5);
        process.start(QStringLiteral(KV37CONSOLE_PATH), arguments + extra);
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
    void recordThatIsNotAFileIsRefused();
    void floodKeepsMemoryBounded_data();
    void floodKeepsMemoryBounded();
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

void TestUnattended::floodKeepsMemoryBounded_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("gateway mapped as COM1") << int(FloodPeer::Kind::Tcp);
    QTest::newRow("pseudo-terminal") << int(FloodPeer::Kind::Pty);
}

// Random bytes as fast as the line carries them: the monitoring goes on
// recording its rows, and what it keeps of the input stays bounded.
void TestUnattended::floodKeepsMemoryBounded()
{
    QFETCH(int, kind);
    FloodPeer peer{FloodPeer::Kind(kind)};
    QVERIFY(!peer.address().isEmpty());
    Console console;
    console.start(peer.address());
    QTRY_VERIFY_WITH_TIMEOUT(rowsOf(console.record).size() >= 5, kRowsDeadlineMs);
    QCOMPARE(console.process.state(), QProcess::Running);
    const qint64 peak = peakKiBOf(console.process.processId());
    QVERIFY2(peak > 0 && peak < memoryLimitKiB(), qPrintable(QStringLiteral("%1 KiB").arg(peak)));
    QVERIFY(peer.sent() > 0);
    qInfo("peak %lld KiB after %lld bytes flooded", peak, peer.sent());
}

void TestUnattended::portThatDoesNotOpenStartsNothing()
{
    Console console;
    console.start(QStringLiteral("/dev/ttyUSB-kv37-absent"), {}, true, true);
    // No modal box holds the start when no port at all is listed (as a user
    // outside the dialout group sees it): the reason and the refusal are said
    // on stderr, and the window stays for the technician to read why; nothing
    // is recorded.
    QTRY_VERIFY_WITH_TIMEOUT(console.err().contains("kv37console: COM1 did not open"), kRowsDeadlineMs);
    QVERIFY2(console.err().contains(QStringLiteral("kv37console: 未发现串口!")), qPrintable(console.err()));
    QTest::qWait(1000);
    QCOMPARE(console.process.state(), QProcess::Running);
    QVERIFY(!QFile::exists(console.record));
}

void TestUnattended::recordThatIsNotAFileIsRefused()
{
    SimServer sim(9600);
    QVERIFY(sim.start());
    Console console;
    console.start(sim.slavePath(), {"--record", "/dev/full"}, true);
    QTRY_VERIFY_WITH_TIMEOUT(console.err().contains(QStringLiteral("不是普通文件")), kRowsDeadlineMs);
    QVERIFY(console.err().contains("/dev/full"));
    QTest::qWait(1000);
    QCOMPARE(console.process.state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(TestUnattended)
#include "tst_unattended.moc"
