/*
 * Checks the arithmetic and the stored record of a calibration without a bus: when a series of
 * readings counts as stable, how a measured error becomes an offset in tenths of a degree, which
 * reference texts are accepted and what a run file keeps. Table-driven tests take their rows from
 * the slot of the same name with _data, which Qt Test runs first, so the two names must match. The
 * stability and measure tests fill a CalibWindow through one helper; the file tests write a
 * temporary file and read it back through CalibRun::load().
 */
#include "calibration.h"

#include <QtTest>

namespace {

// Readings one second apart, from t = 0.
CalibWindow windowOf(const QList<double> &values, qint64 everyMs = 1000)
{
    // Each value is a round of its own, numbered by its index, so two windows built here can be
    // matched round by round.
    CalibWindow window;
    for (int i = 0; i < values.size(); ++i)
        window.add(i * everyMs, i, values.at(i));
    return window;
}

} // namespace

class TestCalibration : public QObject
{
    Q_OBJECT

private slots:
    void stability_data();
    void stability();
    void measureOfTheLastReadings();
    void correction_data();
    void correction();
    void reference_data();
    void reference();
    void runSurvivesItsFile();
    void badRunFilesAreRefused_data();
    void badRunFilesAreRefused();
};

void TestCalibration::stability_data()
{
    QTest::addColumn<QList<double>>("values");  // one a second
    QTest::addColumn<int>("forS");
    QTest::addColumn<int>("samples");
    QTest::addColumn<bool>("stable");

    // The spread of 0.1 equals the limit and still counts as steady; six readings span exactly the
    // 5 s asked for.
    QTest::newRow("steady long enough") << QList<double>{25.0, 25.1, 25.0, 25.1, 25.0, 25.1} << 5 << 3 << true;
    // Four readings span only 3 s, so a small spread alone is not enough.
    QTest::newRow("not yet long enough") << QList<double>{25.0, 25.1, 25.0, 25.1} << 5 << 3 << false;
    QTest::newRow("one reading off within the time") << QList<double>{25.0, 25.0, 25.0, 25.4, 25.0, 25.0} << 5 << 3 << false;
    // What came before the time does not count.
    QTest::newRow("off before the time") << QList<double>{20.0, 25.0, 25.0, 25.0, 25.0, 25.0, 25.0} << 5 << 3 << true;
    // Each step is 0.1, but the ends lie 0.5 apart: the limit holds over the whole time, not just
    // from one reading to the next.
    QTest::newRow("still moving") << QList<double>{24.5, 24.6, 24.7, 24.8, 24.9, 25.0} << 5 << 3 << false;
    // Fewer readings in the time than asked for: the window reaches further back.
    QTest::newRow("samples reach back to a jump") << QList<double>{20.0, 25.0, 25.0} << 1 << 3 << false;
    // The last second holds the readings at 1 s and 2 s; the one at 0 s is drawn in to make three.
    QTest::newRow("samples reach back, steady") << QList<double>{25.0, 25.0, 25.0} << 1 << 3 << true;
    QTest::newRow("no time asked") << QList<double>{25.0} << 0 << 1 << true;
}

void TestCalibration::stability()
{
    QFETCH(QList<double>, values);
    QFETCH(int, forS);
    QFETCH(int, samples);
    QFETCH(bool, stable);
    const CalibWindow window = windowOf(values);
    // The time of the last reading, since windowOf() starts at 0 and steps by 1000 ms: six values
    // end at 5000.
    const qint64 now = (values.size() - 1) * 1000;
    // steadyMs() goes no further than the time asked for: three steady readings span 2 s, but with
    // 1 s asked the check below expects 1000.
    QCOMPARE(window.stable(now, forS * 1000, 0.1, samples), stable);
    // Stable means steady for the whole time.
    if (stable && forS > 0)
        QCOMPARE(window.steadyMs(now, forS * 1000, 0.1), qint64(forS * 1000));
}

void TestCalibration::measureOfTheLastReadings()
{
    const CalibWindow window = windowOf({30.0, 25.0, 25.2, 25.4});
    QVector<int> rounds;
    // last() also hands out the rounds it used, so that a reference can be averaged over the very
    // same rounds.
    const CalibMeasure m = window.last(3, &rounds);
    QVERIFY(m.taken);
    QCOMPARE(m.count, 3);
    QVERIFY(qAbs(m.mean - 25.2) < 1e-9);
    // Deviations of -0.2, 0 and 0.2 give 0.08 / 2 = 0.04, whose root is 0.2; dividing by 3 would
    // give about 0.16.
    QVERIFY(qAbs(m.spread - 0.2) < 1e-9);  // sample standard deviation
    QCOMPARE(rounds, (QVector<int>{1, 2, 3}));

    const CalibWindow reference = windowOf({99.0, 24.9, 25.1, 25.0});
    // Round 0 with its 99.0 is not in the list and stays out of the mean; rounds the window does
    // not hold give no value rather than 0.
    QVERIFY(qAbs(*reference.meanOf(rounds) - 25.0) < 1e-9);
    QVERIFY(!reference.meanOf({7, 8}));
}

void TestCalibration::correction_data()
{
    QTest::addColumn<int>("oldTenths");
    QTest::addColumn<double>("errorC");
    QTest::addColumn<int>("newTenths");  // -999: nothing to correct
    QTest::addColumn<bool>("inRange");

    // The error is taken off the old offset and the result rounded to tenths: 0 - 7.3 gives -7,
    // and in the next row 0 + 29.6 gives 30.
    QTest::newRow("reads high") << 0 << 0.73 << -7 << true;
    QTest::newRow("reads low") << 0 << -2.96 << 30 << true;
    QTest::newRow("on top of an old offset") << 15 << 0.5 << 10 << true;
    QTest::newRow("a step exactly") << 0 << 0.1 << -1 << true;
    // Rounding alone would make 0.9 tenths a step of 1; an error under a full step must give no
    // new offset.
    QTest::newRow("less than a step") << 0 << 0.09 << -999 << true;
    QTest::newRow("less than a step below") << 0 << -0.06 << -999 << true;
    // -100 - 30 = -130 comes back as it is, not clamped; turning it down is up to inRange(), which
    // still accepts the -128 of the next row.
    QTest::newRow("beyond the range") << -100 << 3.0 << -130 << false;
    QTest::newRow("to the range's end") << -98 << 3.0 << -128 << true;
}

void TestCalibration::correction()
{
    QFETCH(int, oldTenths);
    QFETCH(double, errorC);
    QFETCH(int, newTenths);
    QFETCH(bool, inRange);
    const std::optional<int> corrected = CalibOffset::corrected(oldTenths, errorC);
    QCOMPARE(corrected.value_or(-999), newTenths);
    if (corrected)
        QCOMPARE(CalibOffset::inRange(*corrected), inRange);
}

void TestCalibration::reference_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("canonical");

    QTest::newRow("typed") << "25.03" << true << "25.03";
    // The canonical text drops the trailing zero, so equal references typed differently read the
    // same.
    QTest::newRow("below zero") << "-40.0" << true << "-40";
    QTest::newRow("channel") << "32:1" << true << "32:1";
    QTest::newRow("channel 2") << " 7:2 " << true << "7:2";
    QTest::newRow("no channel 3") << "7:3" << false << "";
    QTest::newRow("no address 0") << "0:1" << false << "";
    // Modbus station addresses end at 247.
    QTest::newRow("address too high") << "248:1" << false << "";
    QTest::newRow("words") << "warm" << false << "";
    QTest::newRow("not a number") << "nan" << false << "";
    QTest::newRow("beyond a channel") << "5000" << false << "";
}

void TestCalibration::reference()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(QString, canonical);
    QString error;
    const std::optional<CalibReference> r = CalibReference::parse(text, &error);
    QCOMPARE(bool(r), ok);
    if (r)
        QCOMPARE(r->text(), canonical);
    else
        QVERIFY(!error.isEmpty());
}

void TestCalibration::runSurvivesItsFile()
{
    CalibPlan plan;
    plan.addresses = {3, 4};
    plan.points = {*CalibReference::parse(QStringLiteral("25.5"), nullptr),
                   *CalibReference::parse(QStringLiteral("9:2"), nullptr)};
    // Set before start(): the test indexes left[1] below, and a run without adjustment has no left
    // measures.
    plan.adjust = true;
    plan.adjustPoint = 1;
    // The quotes need escaping in JSON, and the characters outside ASCII need the same encoding on
    // writing and reading.
    plan.operatorName = QStringLiteral("李工, \"night\"");
    CalibRun run = CalibRun::start(plan, QDateTime(QDate(2026, 12, 15), QTime(8, 30)));
    CalibModule &m = run.modules[0];
    m.id = 0xB6E3;
    m.stage = CalibStage::Adjusted;
    CalibChannel &c = m.channels[1];
    c.found[1] = CalibMeasure{true, CalibProblem::None, 26.23, 0.04, 25.5, 10};
    c.left[1] = CalibMeasure{true, CalibProblem::None, 25.52, 0.03, 25.49, 10};
    // A measure given up with a problem counts as settled though nothing was taken, unlike one
    // never tried.
    c.found[0].problem = CalibProblem::Unstable;
    c.oldOffset = -3;
    c.newOffset = -10;
    run.modules[1].noReply = true;
    run.adjustDone = true;

    const QString path = QDir(QDir::tempPath()).filePath(QStringLiteral("tst_calibration_run.json"));
    QString error;
    QVERIFY2(run.save(path, &error), qPrintable(error));
    const std::optional<CalibRun> back = CalibRun::load(path, &error);
    QVERIFY2(back, qPrintable(error));
    QFile::remove(path);

    // The record says the same of both.
    QCOMPARE(calibCsvRows(*back), calibCsvRows(run));
    QCOMPARE(back->plan.operatorName, plan.operatorName);
    QCOMPARE(back->plan.adjustPoint, 1);
    QVERIFY(back->adjustDone);
    // Channel 1 of the first module has no measure at either point, so the run stays incomplete
    // although adjustDone is set.
    QVERIFY(!back->complete());
    QCOMPARE(back->modules[0].stage, CalibStage::Adjusted);
    const CalibChannel &b = back->modules[0].channels[1];
    QCOMPARE(b.found[0].problem, CalibProblem::Unstable);
    QVERIFY(b.found[0].settled());
    QVERIFY(!back->modules[0].channels[0].found[1].settled());
    QCOMPARE(b.newOffset, std::optional<int>(-10));
    QVERIFY(back->modules[1].noReply);

    // A row of the record: the channel's point 2, error and offsets, quoted note for the module without reply.
    const QStringList rows = calibCsvRows(run);
    // Points count from 1 here, and offsets turn from tenths into degrees: index 1 is written as
    // 2, and -3 and -10 as -0.3 and -1.0. The error is mean less reference, 26.23 - 25.50 = +0.73.
    // 0xB6E3 is 46819.
    QVERIFY(rows.contains(QStringLiteral("3,46819,2,2,25.50,26.23,0.04,+0.73,fail,-0.3,-1.0,25.49,25.52,0.03,+0.03,pass,")));
    QVERIFY(rows.last().endsWith(QStringLiteral(",no reply")));
}

void TestCalibration::badRunFilesAreRefused_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("not json") << QByteArray("{ nope");
    QTest::newRow("another format") << QByteArray(R"({"format":"kv37-backup","version":1})");
    QTest::newRow("no points") << QByteArray(
        R"({"format":"kv37-calibration","version":1,"plan":{"addresses":[1],"channels":[1],"points":[],)"
        R"("tolerance_c":0.5,"stable_for_s":30,"stable_within_c":0.1,"samples":10,"settle_limit_s":600}})");
    QTest::newRow("channel 3") << QByteArray(
        R"({"format":"kv37-calibration","version":1,"plan":{"addresses":[1],"channels":[3],"points":["25"],)"
        R"("tolerance_c":0.5,"stable_for_s":30,"stable_within_c":0.1,"samples":10,"settle_limit_s":600}})");
    // 300 cut down to eight bits would be 44, a valid address, so the range has to be checked on
    // the full number.
    QTest::newRow("address 300") << QByteArray(
        R"({"format":"kv37-calibration","version":1,"plan":{"addresses":[300],"channels":[1],"points":["25"],)"
        R"("tolerance_c":0.5,"stable_for_s":30,"stable_within_c":0.1,"samples":10,"settle_limit_s":600}})");
    // Module 2 is under calibration and also the reference, so its error would be zero by
    // definition.
    QTest::newRow("checked against itself") << QByteArray(
        R"({"format":"kv37-calibration","version":1,"plan":{"addresses":[1,2],"channels":[1],"points":["2:1"],)"
        R"("tolerance_c":0.5,"stable_for_s":30,"stable_within_c":0.1,"samples":10,"settle_limit_s":600}})");
}

void TestCalibration::badRunFilesAreRefused()
{
    QFETCH(QByteArray, content);
    QTemporaryFile file;
    QVERIFY(file.open());
    file.write(content);
    // Closing flushes the content but leaves the file on disk until the object goes, so load() can
    // open it by name.
    file.close();
    QString error;
    QVERIFY(!CalibRun::load(file.fileName(), &error));
    QVERIFY(!error.isEmpty());
}

QTEST_GUILESS_MAIN(TestCalibration)
#include "tst_calibration.moc"
