// kv37ctl watch --plant: four lines of 32 virtual modules at 115200 bit/s at
// once, two on pseudo-terminals and two behind gateways of either kind. One
// adapter is unplugged mid-run: that line is marked down while the others
// go on reading, and no reading carries another module's values.

#include "kv37sim.h"
#include "program_run.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

constexpr int kModules = 32;
constexpr qint32 kBaud = 115200;

QVector<quint8> rack()
{
    QVector<quint8> addresses;
    for (int a = 1; a <= kModules; ++a)
        addresses << quint8(a);
    return addresses;
}

struct Reading {
    QDateTime time;
    QString line;
    int address = 0;
    double ch1 = 0;
};

QList<Reading> readingsOf(const QString &out)
{
    QList<Reading> readings;
    for (const QString &text : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList f = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // time line address ch1 V ch2 V module-temp V status
        if (f.size() < 10 || f.at(3) != QLatin1String("ch1") || f.at(9) != QLatin1String("ok"))
            continue;
        readings.append({QDateTime::fromString(f.at(0), Qt::ISODateWithMs), f.at(1), f.at(2).toInt(), f.at(4).toDouble()});
    }
    return readings;
}

} // namespace

class TestPlantEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void fourLinesOneUnplugged();
    void badPlantFileSendsNothing();
};

void TestPlantEndToEnd::fourLinesOneUnplugged()
{
    SimServer pty1(kBaud, rack());
    SimServer pty2(kBaud, rack());
    SimTcpServer rtu(SimTcpServer::Framing::Rtu, kBaud, rack());
    SimTcpServer mbap(SimTcpServer::Framing::Mbap, kBaud, rack());
    QString error;
    QVERIFY2(pty1.start(&error), qPrintable(error));
    QVERIFY2(pty2.start(&error), qPrintable(error));
    QVERIFY2(rtu.start(0, &error), qPrintable(error));
    QVERIFY2(mbap.start(0, &error), qPrintable(error));

    QTemporaryDir dir;
    const QString plant = dir.filePath(QStringLiteral("plant.ini"));
    QFile file(plant);
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QString ports[] = {pty1.slavePath(), pty2.slavePath(), rtu.address(), mbap.address()};
    for (int i = 0; i < 4; ++i)
        file.write(QStringLiteral("[chamber%1]\nport = %2\nbaud = %3\naddresses = 1-%4\n\n")
                       .arg(i + 1).arg(ports[i]).arg(kBaud).arg(kModules).toUtf8());
    file.close();
    const QString csv = dir.filePath(QStringLiteral("plant.csv"));

    QProcess ctl;
    ctl.start(QStringLiteral(KV37CTL_PATH), {"watch", "--plant", plant, "--interval", "0", "--csv", csv});
    QString out;
    QString err;
    const auto take = [&] {
        out += QString::fromUtf8(ctl.readAllStandardOutput());
        err += QString::fromUtf8(ctl.readAllStandardError());
    };
    // Every line reads before the unplugging.
    const auto readingsOfLine = [&](const QString &line) {
        take();
        int n = 0;
        for (const Reading &r : readingsOf(out))
            n += r.line == line ? 1 : 0;
        return n;
    };
    for (int i = 1; i <= 4; ++i)
        QTRY_VERIFY_WITH_TIMEOUT(readingsOfLine(QStringLiteral("chamber%1").arg(i)) >= 2 * kModules, 60000);

    const QDateTime unplugged = QDateTime::currentDateTime();
    pty2.closePty();
    QTRY_VERIFY_WITH_TIMEOUT((take(), err.contains(QStringLiteral("line chamber2 (%1) is down").arg(ports[1]))), 30000);
    const QDateTime marked = QDateTime::currentDateTime();
    // The others go on: a round of each after the mark.
    const auto readingsAfter = [&](const QString &line, const QDateTime &after) {
        take();
        int n = 0;
        for (const Reading &r : readingsOf(out))
            n += r.line == line && r.time > after ? 1 : 0;
        return n;
    };
    for (int i : {1, 3, 4})
        QTRY_VERIFY_WITH_TIMEOUT(readingsAfter(QStringLiteral("chamber%1").arg(i), marked) >= 2 * kModules, 60000);

    ::kill(pid_t(ctl.processId()), SIGINT);
    QTRY_COMPARE_WITH_TIMEOUT(ctl.state(), QProcess::NotRunning, 30000);
    take();
    QCOMPARE(ctl.exitStatus(), QProcess::NormalExit);
    QVERIFY2(err.contains(QStringLiteral("line chamber2:")) && err.contains(QStringLiteral("down at the end")), qPrintable(err));

    // Each reading is its own module's, whatever line it came from.
    const QList<Reading> readings = readingsOf(out);
    for (const Reading &r : readings) {
        const int expected = SimLine::busChannelTenths(quint8(r.address), 1);
        QVERIFY2(qAbs(qRound(r.ch1 * 10) - expected) <= SimLine::kBusDriftSpan,
                 qPrintable(QStringLiteral("%1 %2: %3").arg(r.line).arg(r.address).arg(r.ch1)));
    }
    // Nothing of the unplugged line after its mark, beyond what was on its way.
    QCOMPARE(readingsAfter(QStringLiteral("chamber2"), marked.addSecs(1)), 0);
    Q_UNUSED(unplugged);

    // One record for the plant, with the line beside the address.
    QFile record(csv);
    QVERIFY(record.open(QIODevice::ReadOnly));
    QCOMPARE(record.readLine().trimmed(), QByteArray("time,line,address,ch1_c,ch2_c,module_c,status"));
    QVERIFY(record.readLine().split(',').value(1).startsWith("chamber"));
}

void TestPlantEndToEnd::badPlantFileSendsNothing()
{
    SimServer pty(kBaud, rack());
    QString error;
    QVERIFY2(pty.start(&error), qPrintable(error));
    int frames = 0;
    connect(&pty, &SimServer::frameReceived, this, [&frames] { ++frames; });
    QTemporaryDir dir;
    const QString plant = dir.filePath(QStringLiteral("plant.ini"));
    QFile file(plant);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The first line is good: nothing of it may be sent either.
    file.write(QStringLiteral("[a]\nport = %1\naddresses = 1-4\n[b]\nport = %1\naddresses = 5\n").arg(pty.slavePath()).toUtf8());
    file.close();
    const Run run = runProgram(QStringLiteral(KV37CTL_PATH), {"watch", "--plant", plant, "--count", "1"});
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.contains(QStringLiteral("line \"b\": the port %1 is named by another line").arg(pty.slavePath())),
             qPrintable(run.err));
    QTest::qWait(50);
    QCOMPARE(frames, 0);
}

QTEST_GUILESS_MAIN(TestPlantEndToEnd)
#include "tst_plant_e2e.moc"
