// kv37ctl verify and calibrate against a rack of virtual modules in a bath on
// a pseudo-terminal: errors of -3 to +3 °C, a broken sensor, a module that
// never answers and one that acknowledges writes without keeping them. The
// certificates are read back as text and compared with the run's record.

#include "kv37sim.h"
#include "program_run.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

// A limit for runs that hang, not an expected duration: it bounds each kv37ctl run and the wait
// for the prompt.
constexpr int kDeadlineMs = 240000;
// The calibration passes its reference as the literal 25.0, so a change here must be made there
// too, or every error found shifts by the difference.
constexpr double kBath = 25.0;
constexpr int kBroken = 5;
constexpr int kSilent = 11;
constexpr int kForgetful = 17;

// fmod keeps the result from -3.0 to just under +3.0. Address 1 channel 1 gives 0.53 + 2.9 = 3.43,
// so +0.43; channel 2 gives 6.33, which wraps to 0.33, so -2.67.
double errorOf(int address, int channel)
{
    // -3.0 to +3.0 across the rack, each channel its own.
    return -3.0 + std::fmod(address * 0.53 + channel * 2.9, 6.0);
}

// The rule the runs use: short, so that a rack is done in seconds.
const QStringList kQuickRule{"--stable-for", "2", "--stable-within", "0.1", "--samples", "3", "--settle-limit", "40"};

// The bath is shared with the simulated line, so a test can move it while the server runs. The
// frames received are kept so that a test can prove what was not sent.
struct Rack {
    std::shared_ptr<SimBath> bath = std::make_shared<SimBath>(kBath, kBath);
    SimServer sim;
    QList<QByteArray> frames;

    // Starting the server is left to the test, which can then set faults and registers before the
    // first request arrives.
    explicit Rack(const QVector<quint8> &addresses)
        : sim(9600, addresses)
    {
        sim.line().setBath(bath);
        for (quint8 a : addresses) {
            for (int channel : {1, 2}) {
                sim.moduleAt(a)->setSensorError(channel, errorOf(a, channel));
                sim.moduleAt(a)->setSensorNoise(channel, 0.03);
            }
        }
        // The lambda holds this object's address, so a Rack must stay where it was built.
        QObject::connect(&sim, &SimServer::frameReceived, [this](const QByteArray &f) { frames << f; });
    }

    // Counts the requests that write registers, by the Modbus function code in the byte after the
    // station address: 0x06 writes one register, 0x10 several. The size test comes first because
    // at(1) needs two bytes.
    int writes() const
    {
        int n = 0;
        for (const QByteArray &f : frames)
            n += f.size() > 1 && (quint8(f.at(1)) == 0x06 || quint8(f.at(1)) == 0x10) ? 1 : 0;
        return n;
    }
    // Reads the virtual module directly, so no frame is added. Channel 1 is at 0x01F4 and channel
    // 2 at 0x01F5, in signed tenths of a degree: 0xFFE5 is -27, or -2.7 °C.
    int offsetOf(int address, int channel) { return int(qint16(sim.moduleAt(quint8(address))->registerValue(quint16(0x01F4 + channel - 1)))); }
};

Run kv37ctl(const QStringList &arguments)
{
    return runProgram(QStringLiteral(KV37CTL_PATH), arguments, kDeadlineMs);
}

// Skips the header line and the empty piece after the last newline. Fields are cut at every comma,
// so they must not contain one. An unreadable file gives no rows, which the callers' row counts
// then catch.
QList<QStringList> csvRows(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QStringList> rows;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        if (!lines.at(i).isEmpty())
            rows << QString::fromUtf8(lines.at(i)).split(QLatin1Char(','));
    }
    return rows;
}

// The final "-" sends the text to standard output. If pdftotext fails to start, the result is
// empty and the caller's search for the operator's name fails.
QString pdfText(const QString &path)
{
    QProcess p;
    p.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), path, QStringLiteral("-")});
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Columns of the summary record.
enum Column { Address, Id, Channel, Point, FoundRef, FoundMean, FoundSpread, FoundError, FoundPass, OldOffset, NewOffset,
              // These values index the split CSV row, so their order must stay that of the file's
              // columns.
              LeftRef, LeftMean, LeftSpread, LeftError, LeftPass, Result };

} // namespace

// Each test builds its own Rack, so offsets, faults and recorded frames do not carry over from one
// to the next.
class TestCalibrateEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void rackOf32Calibrated();
    void verifyAgainstAReferenceChannelWritesNothing();
    void twoPointsStoppedAtThePromptAndResumed();
    void badPlansSendNothing_data();
    void badPlansSendNothing();
};

// A failure here makes Qt Test skip the test functions, so a missing tool is not mistaken for
// certificates with missing text.
void TestCalibrateEndToEnd::initTestCase()
{
    if (QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())
        QFAIL("pdftotext (poppler-utils) is needed to read the certificates back");
}

// Calibrates the whole rack in one run, then checks the output, the summary, the modules'
// registers and the certificates against one another.
void TestCalibrateEndToEnd::rackOf32Calibrated()
{
    QVector<quint8> addresses;
    for (int a = 1; a <= 32; ++a)
        addresses << quint8(a);
    Rack rack(addresses);
    // The raw register is set to a negative value, stored as two's complement, which the run must
    // report as a sensor fault on channel 1.
    rack.sim.moduleAt(kBroken)->setRegister(0x0028, quint16(qint16(-2048)));
    rack.sim.line().setModuleFault(kSilent, SimLine::Fault::Silent);
    rack.sim.line().setModuleFault(kForgetful, SimLine::Fault::IgnoreWrite);
    QString error;
    QVERIFY2(rack.sim.start(&error), qPrintable(error));
    QTemporaryDir dir;
    const QString report = dir.filePath(QStringLiteral("report"));

    const Run run = kv37ctl(QStringList{"--port", rack.sim.slavePath(), "--address", "1-32", "calibrate", "--reference",
                                        "25.0", "--operator", "Li Wei", "--instrument", "PT100 ref SN 4711", "--report",
                                        report} + kQuickRule);
    // The silent module decides the exit status, although the same run also meets a broken sensor
    // and an adjustment that did not hold.
    QCOMPARE(run.status, 3);  // a module did not answer
    QVERIFY2(run.out.contains(QStringLiteral("address %1 id -: no reply").arg(kSilent)), qPrintable(run.out));
    QVERIFY(run.out.contains(QRegularExpression(QStringLiteral("address %1 id \\d+ ch1 .*sensor fault").arg(kBroken))));
    QVERIFY(run.out.contains(QRegularExpression(QStringLiteral("address %1 id \\d+ ch1 .*adjustment had no effect, restored").arg(kForgetful))));

    const QList<QStringList> rows = csvRows(QDir(report).filePath(QStringLiteral("summary.csv")));
    // Modules that could not be calibrated keep their rows too, so the count is 64 whatever the
    // faults.
    QCOMPARE(rows.size(), 32 * 2);
    for (const QStringList &row : rows) {
        const int address = row.at(Address).toInt();
        const QString what = row.join(QLatin1Char(','));
        if (address == kSilent || address == kBroken)
            continue;
        // The forgetful module is exempt because its error stays: channel 1 is off by +2.91 °C and
        // no offset is kept.
        QVERIFY2(row.at(LeftPass) == QLatin1String("pass") || address == kForgetful, qPrintable(what));
        if (address == kForgetful) {
            QCOMPARE(row.at(NewOffset), QStringLiteral("0.0"));
            QCOMPARE(rack.offsetOf(address, row.at(Channel).toInt()), 0);
            continue;
        }
        QVERIFY2(qAbs(row.at(LeftError).toDouble()) <= 0.1 + 1e-9, qPrintable(what));
        // The register holds what the record says was written.
        QCOMPARE(rack.offsetOf(address, row.at(Channel).toInt()), qRound(row.at(NewOffset).toDouble() * 10));
    }
    // The broken sensor's module is named and not written, though its other channel reads.
    QCOMPARE(rack.offsetOf(kBroken, 2), 0);

    const QStringList certificates = QDir(report).entryList({QStringLiteral("certificate_*.pdf")});
    // 32 modules less the silent one and the broken one; the forgetful one still gets a
    // certificate.
    QCOMPARE(certificates.size(), 30);
    for (const QStringList &row : rows) {
        const int address = row.at(Address).toInt();
        if (address == kSilent || address == kBroken)
            continue;
        const QString name = QStringLiteral("certificate_addr%1_id%2.pdf").arg(address).arg(row.at(Id));
        QVERIFY2(certificates.contains(name), qPrintable(name));
        const QString text = pdfText(QDir(report).filePath(name));
        QVERIFY(text.contains(QStringLiteral("Li Wei")));
        QVERIFY(text.contains(QStringLiteral("PT100 ref SN 4711")));
        // The record's own text is searched for, so certificate and CSV must print each figure
        // with the same digits. A module has two rows, so its certificate is read once for each
        // channel.
        for (Column c : {FoundMean, FoundSpread, FoundError, LeftMean, LeftError, OldOffset, NewOffset, Id}) {
            QVERIFY2(text.contains(row.at(c)),
                     qPrintable(QStringLiteral("%1: %2 missing from\n%3").arg(name, row.at(c), text)));
        }
    }
}

void TestCalibrateEndToEnd::verifyAgainstAReferenceChannelWritesNothing()
{
    QVector<quint8> addresses;
    for (int a = 1; a <= 8; ++a)
        addresses << quint8(a);
    Rack rack(addresses);
    // Replaces the error the Rack gave this channel. The reference now reads 0.3 °C high, and
    // every error found against it comes out 0.3 lower: address 1 channel 1 shows about 0.13
    // instead of 0.43.
    rack.sim.moduleAt(8)->setSensorError(1, 0.3);
    QString error;
    QVERIFY2(rack.sim.start(&error), qPrintable(error));
    QTemporaryDir dir;
    const Run run = kv37ctl(QStringList{"--port", rack.sim.slavePath(), "--address", "1-7", "verify", "--reference",
                                        "8:1", "--report", dir.path()} + kQuickRule);
    QCOMPARE(run.status, 7);  // errors of up to 3 °C
    QCOMPARE(rack.writes(), 0);
    const QList<QStringList> rows = csvRows(QDir(dir.path()).filePath(QStringLiteral("summary.csv")));
    QCOMPARE(rows.size(), 7 * 2);
    for (const QStringList &row : rows) {
        QVERIFY(qAbs(row.at(FoundRef).toDouble() - (kBath + 0.3)) <= 0.1);
        const double expected = errorOf(row.at(Address).toInt(), row.at(Channel).toInt()) - 0.3;
        // Wider than the limit on the reference alone, since the noise of both module and
        // reference enters the difference.
        QVERIFY2(qAbs(row.at(FoundError).toDouble() - expected) <= 0.15, qPrintable(row.join(QLatin1Char(','))));
        // No --tolerance is given, so this expects the program's default of 0.5 °C.
        QCOMPARE(row.at(FoundPass), qAbs(row.at(FoundError).toDouble()) <= 0.5 ? QStringLiteral("pass") : QStringLiteral("fail"));
        QVERIFY(row.at(LeftMean).isEmpty());
    }
    QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("certificate_*.pdf")}).size(), 7);
}

// Uses QProcess directly because the test must act while the program is still waiting at its
// prompt.
void TestCalibrateEndToEnd::twoPointsStoppedAtThePromptAndResumed()
{
    Rack rack({1, 2, 3});
    QString error;
    QVERIFY2(rack.sim.start(&error), qPrintable(error));
    QTemporaryDir dir;

    // Stopped while it waits for the technician to move the bath on.
    QProcess first;
    first.start(QStringLiteral(KV37CTL_PATH), QStringList{"--port", rack.sim.slavePath(), "--address", "1-3", "verify",
                                                         "--reference", "25", "--reference", "60", "--report", dir.path()}
                                                 + kQuickRule);
    QString err;
    // Each read returns only new bytes, so they are gathered in err; the prompt may arrive in
    // pieces. The wait also runs the event loop that serves the virtual modules.
    QTRY_VERIFY_WITH_TIMEOUT((err += QString::fromUtf8(first.readAllStandardError())).contains(QStringLiteral("press Enter")),
                             kDeadlineMs);
    ::kill(pid_t(first.processId()), SIGINT);
    QTRY_COMPARE_WITH_TIMEOUT(first.state(), QProcess::NotRunning, 30000);
    // 128 plus 2, the number of SIGINT, as shells report an interrupted program.
    QCOMPARE(first.exitCode(), 130);
    err += QString::fromUtf8(first.readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral("--resume")), qPrintable(err));

    // Does the technician's part before the resume, so that the second point finds the bath at 60
    // °C.
    rack.bath->step(60, 60);
    // Neither addresses nor references are given: run.json holds the plan, and options beside it
    // are refused, as badPlansSendNothing checks.
    const Run resumed = kv37ctl({"--port", rack.sim.slavePath(), "verify", "--resume",
                                 QDir(dir.path()).filePath(QStringLiteral("run.json")), "--report", dir.path()});
    QVERIFY2(resumed.status == 0 || resumed.status == 7, qPrintable(resumed.err));
    const QList<QStringList> rows = csvRows(QDir(dir.path()).filePath(QStringLiteral("summary.csv")));
    // Three modules, two channels, two points: the first point's rows must survive the
    // interruption.
    QCOMPARE(rows.size(), 3 * 2 * 2);
    for (const QStringList &row : rows) {
        const double expected = errorOf(row.at(Address).toInt(), row.at(Channel).toInt());
        QCOMPARE(row.at(FoundRef), row.at(Point) == QLatin1String("1") ? QStringLiteral("25.00") : QStringLiteral("60.00"));
        // The 1e-9 keeps a difference of exactly 0.1 from failing through floating-point rounding.
        QVERIFY2(qAbs(row.at(FoundError).toDouble() - expected) <= 0.1 + 1e-9, qPrintable(row.join(QLatin1Char(','))));
    }
}

// Each row pairs arguments with a fragment of the error expected on standard error; the test
// itself adds the port.
void TestCalibrateEndToEnd::badPlansSendNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("no reference") << QStringList{"--address", "1-3", "verify"} << "needs a reference";
    QTest::newRow("no modules") << QStringList{"calibrate", "--reference", "25"} << "needs the modules";
    QTest::newRow("reference among them") << QStringList{"--address", "1-3", "verify", "--reference", "2:1"} << "is the reference";
    QTest::newRow("bad channel") << QStringList{"--address", "1", "verify", "--reference", "25", "--channels", "3"} << "--channels";
    QTest::newRow("adjust at no point") << QStringList{"--address", "1", "calibrate", "--reference", "25", "--adjust-at", "30"} << "--adjust-at";
    QTest::newRow("adjust in a check") << QStringList{"--address", "1", "verify", "--reference", "25", "--adjust-at", "25"} << "belongs to calibrate";
    // The test creates no run.json, so the clash with --address must be what gets reported, not
    // the absent file.
    QTest::newRow("plan beside a resume") << QStringList{"--address", "1", "verify", "--resume", "run.json"} << "holds the plan";
    QTest::newRow("no tolerance") << QStringList{"--address", "1", "verify", "--reference", "25", "--tolerance", "0"} << "--tolerance";
}

void TestCalibrateEndToEnd::badPlansSendNothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    // The server really runs, since only then would a frame sent by mistake be recorded.
    Rack rack({1, 2, 3});
    QString error;
    QVERIFY2(rack.sim.start(&error), qPrintable(error));
    const Run run = kv37ctl(QStringList{"--port", rack.sim.slavePath()} + arguments);
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    // Lets the event loop deliver bytes still waiting on the pseudo-terminal; checked at once, the
    // list could be empty too early.
    QTest::qWait(50);
    QVERIFY(rack.frames.isEmpty());
}

// No display is needed, but the application object still provides the event loop the virtual
// modules depend on.
QTEST_GUILESS_MAIN(TestCalibrateEndToEnd)
#include "tst_calibrate_e2e.moc"
