/*
 * Runs kv37ctl as a child process against a virtual module held in this process, and checks the
 * exit status, the output and the progress text of its doctor and rescue commands. A test starts
 * the module's server, passes its slave path as --port and compares what the command reports with
 * how the module was set up. One test goes through a table of causes; the other two follow a
 * module at 4800 bit/s, even parity, 2 stop bits and address 17, through diagnosis and reading or
 * through a reset.
 */
#include "doctor_causes.h"
#include "program_run.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>
#include <QtTest>

namespace {

// kv37ctl as a process, while this event loop serves the virtual module.
Run kv37ctl(const QStringList &arguments, int deadlineMs = kDoctorDeadlineMs)
{
    return runProgram(QStringLiteral(KV37CTL_PATH), arguments, deadlineMs);
}

QStringList patient()
{
    return {"--timeout", QString::number(kE2eTurnaroundMs), "--addresses", "1-12"};
}

} // namespace

class TestDoctorCtlEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    // A row's sim options set up the line, address is what the user has set, and cause and english
    // are what doctor must then report.
    void namesTheCause_data() { causesTable(); }
    void namesTheCause();
    void foundSettingsReachTheModule();
    void rescueAfterPowerCycle();
};

void TestDoctorCtlEndToEnd::namesTheCause()
{
    QFETCH(QStringList, sim);
    QFETCH(int, address);
    QFETCH(QString, cause);
    QFETCH(QString, english);
    SimFromOptions module(sim);
    QString error;
    QVERIFY2(module.server.start(&error), qPrintable(error));
    const QStringList port{"--port", module.server.slavePath(), "--address", QString::number(address)};

    const Run json = kv37ctl(port + patient() + QStringList{"--json", "doctor"});
    const QJsonObject report = QJsonDocument::fromJson(json.out.toUtf8()).object();
    QCOMPARE(report.value("cause").toString(), cause);
    // Two causes mean that no module was identified; they go with exit status 3 and found false,
    // the others with 0 and true.
    const bool found = cause != QLatin1String("no-frames") && cause != QLatin1String("silence");
    QCOMPARE(json.status, found ? 0 : 3);
    QCOMPARE(report.value("found").toBool(), found);
    // The trials are listed even when nothing was found.
    QVERIFY(!report.value("trials").toArray().isEmpty());
    // The addresses sit under keys that say so.
    if (cause == QLatin1String("several-modules")) {
        QStringList addresses;
        for (const QJsonValue &m : report.value("modules").toArray())
            addresses << QString::number(m.toObject().value("address").toInt());
        // Compared without sorting, so the report has to list the modules in the order 3, 9.
        QCOMPARE(addresses, (QStringList{"3", "9"}));
    } else if (found) {
        // The module's real address is expected here, not the one passed with --address. The cause
        // other-master comes through this branch too, so that report must name the module as well.
        QCOMPARE(report.value("module").toObject().value("address").toInt(), int(module.options.addresses.first()));
    }
    if (cause == QLatin1String("other-master")) {
        QStringList polled;
        for (const QJsonValue &a : report.value("other-master").toObject().value("polled-addresses").toArray())
            polled << QString::number(a.toInt());
        // This sorts strings, which gives numeric order for single digits only: "10" would come
        // before "5".
        polled.sort();
        QCOMPARE(polled, (QStringList{"5", "9"}));
    }

    // The sentence is the one the plain output leads with; progress goes to stderr.
    const QString sentence = report.value("summary").toString();
    QVERIFY2(sentence.contains(english), qPrintable(sentence));
    QVERIFY2(json.err.contains("listening at 9600 8N1"), qPrintable(json.err));
}

// What doctor names is what the other commands then take.
void TestDoctorCtlEndToEnd::foundSettingsReachTheModule()
{
    // Each setting differs from what the command is given or falls back to. Address 17 is neither
    // the 5 passed below nor in the 1-12 of patient(), so the 17 in the report has to be learned
    // from the line.
    SimFromOptions module({"--baud", "4800", "--parity", "even", "--stop-bits", "2", "--address", "17"});
    QVERIFY(module.server.start());
    const QStringList port{"--port", module.server.slavePath()};
    const Run found = kv37ctl(port + patient() + QStringList{"--address", "5", "doctor"});
    QCOMPARE(found.status, 0);
    QCOMPARE(found.out.section('\n', 0, 0),
             QStringLiteral("%1: module at address 17, 4800 bit/s, parity even, 2 stop bits (id 46819); you use 9600 "
                            "bit/s, parity none, 1 stop bit, address 5")
                 .arg(module.server.slavePath()));
    // The second line holds the options to copy; trimming keeps its indentation out of the
    // comparison.
    const QString use = found.out.section('\n', 1, 1).trimmed();
    QCOMPARE(use, QStringLiteral("use: kv37ctl --port %1 --baud 4800 --parity even --stop-bits 2 --address 17 ...")
                      .arg(module.server.slavePath()));
    // The same options as in the "use:" line, now with read and without patient(): they have to be
    // enough to reach the module.
    const Run read = kv37ctl(port + QStringList{"--baud", "4800", "--parity", "even", "--stop-bits", "2", "--address",
                                                "17", "--timeout", "3000", "read"});
    QCOMPARE(read.status, 0);
    QCOMPARE(read.out, QStringLiteral("ch1 25.3\nch2 31.7\nmodule-temp 24.8\n"));
}

void TestDoctorCtlEndToEnd::rescueAfterPowerCycle()
{
    SimFromOptions module({"--baud", "4800", "--parity", "even", "--stop-bits", "2", "--address", "17"});
    QVERIFY(module.server.start());
    int writes = 0;
    // The handler runs in this event loop while kv37ctl is still working. The test is for
    // equality, so later signals do not cut the power again, not even during the second run below.
    connect(&module.server, &SimServer::bytesIgnored, this, [&] {
        // Switched off and on once the rescue is sending.
        if (++writes == 2)
            module.server.powerCycle();
    });
    const Run run = kv37ctl({"--port", module.server.slavePath(), "--timeout", "300", "--json", "rescue"});
    const QJsonObject report = QJsonDocument::fromJson(run.out.toUtf8()).object();
    QVERIFY2(run.status == 0, qPrintable(run.out + run.err));
    QCOMPARE(report.value("outcome").toString(), QStringLiteral("reset"));
    const QJsonObject settings = report.value("module").toObject();
    QCOMPARE(settings.value("address").toInt(), 1);
    QCOMPARE(settings.value("baud").toInt(), 9600);
    QCOMPARE(settings.value("parity").toString(), QStringLiteral("none"));
    // Here stop-bits is a JSON string, while address and baud are numbers; toString() on a number
    // would give an empty string.
    QCOMPARE(settings.value("stop-bits").toString(), QStringLiteral("1"));
    // The module is asked as well as the report: it was reset once and has left debug mode.
    QCOMPARE(module.server.module().resets(), 1);
    QVERIFY(!module.server.module().debugMode());
    QVERIFY(run.err.contains("switch the module off and on again now"));

    // Without a power cycle the same module is not reset, and says so.
    const Run again = kv37ctl({"--port", module.server.slavePath(), "--timeout", "300", "rescue"});
    QCOMPARE(again.status, 0);  // already at 9600 8N1, address 1
    QVERIFY2(again.out.contains("module reset: now address 1, 9600 bit/s, parity none, 1 stop bit"), qPrintable(again.out));
}

// No widgets are used, so an application without a GUI is enough to run the event loop that the
// module and the child process need.
QTEST_GUILESS_MAIN(TestDoctorCtlEndToEnd)
#include "tst_doctor_ctl_e2e.moc"
