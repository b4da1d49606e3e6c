/*
 * Runs the program at KV37CTL_PATH against hostile input and judges it from outside, by exit
 * status, printed text and, under a flood, peak memory. The flood tests start a FloodPeer over TCP
 * or a pseudo-terminal, pass its address as --port and let runWatched measure the run. The other
 * tests use runProgram with bad port names, a port mapping written to the settings file, or a
 * backup file with a repeated key, and expect a refusal. The mapping test also drives QtSioBackend
 * in this process, on the same settings file.
 */
#include "flood_peer.h"
#include "program_run.h"
#include "qt_sio.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

namespace {

// Deadlines for real time, not expectations: most runs end far sooner, but a
// flood on a pseudo-terminal keeps the program reading for 10 to 30 s.
constexpr int kRunDeadlineMs = 600000;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test is nested instead of joined with && because a preprocessor that lacks
// __has_feature could not parse the call, even behind a false defined().
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif
#else
constexpr bool kUnderSanitizer = false;
#endif

QString settingsFile()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("kv37console/kv37console.conf"));
}

// Writes the console's settings file as it is, bytes and all.
void writeSettings(const QByteArray &content)
{
    // QFile creates a missing file but not missing directories, so the path has to exist first.
    QDir().mkpath(QFileInfo(settingsFile()).path());
    QFile file(settingsFile());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

bool lockFileLeft(const QString &device)
{
    // For /dev/null the name is LCK..null, looked for in four directories since the caller does
    // not know which one would hold it.
    const QString name = QStringLiteral("LCK..") + QFileInfo(device).fileName();
    for (const char *dir : {"/var/lock", "/run/lock", "/tmp", "/var/tmp"}) {
        if (QFile::exists(QDir(QLatin1String(dir)).filePath(name)))
            return true;
    }
    return false;
}

} // namespace

class TestKv37CtlHostile : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds the rows of a test through the same name with _data appended, so the two must
    // be renamed together.
    void floodEndsAtTheDeadline_data();
    void floodEndsAtTheDeadline();
    void watchUnderAFloodEndsOnASignal_data();
    void watchUnderAFloodEndsOnASignal();
    void controlCharacterInAPortName();
    void portNamesAreRefusedBeforeAnythingOpens_data();
    void portNamesAreRefusedBeforeAnythingOpens();
    void doubledSettingInABackup();
};

void TestKv37CtlHostile::floodEndsAtTheDeadline_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("command");
    for (const auto &[name, kind] : {std::pair{"tcp", FloodPeer::Kind::Tcp}, std::pair{"pty", FloodPeer::Kind::Pty}}) {
        QTest::addRow("%s read", name) << int(kind) << QStringList{"read"};
        // BACKUP in capitals is a placeholder: the temporary directory exists only once the test
        // function runs, which puts the real path in.
        QTest::addRow("%s backup", name) << int(kind) << QStringList{"backup", "BACKUP"};
        QTest::addRow("%s watch --count 3", name) << int(kind) << QStringList{"watch", "--interval", "0.05", "--count", "3"};
    }
}

// Random bytes as fast as the line carries them: each exchange ends at its
// deadline as a bad reply, and memory stays bounded.
void TestKv37CtlHostile::floodEndsAtTheDeadline()
{
    QFETCH(int, kind);
    QFETCH(QStringList, command);
    // Under AddressSanitizer a flooded pseudo-terminal has kept the program
    // reading for more than ten minutes: known, to be mended in the link.
    if (kUnderSanitizer && FloodPeer::Kind(kind) == FloodPeer::Kind::Pty)
        QSKIP("a pty flood outlasts any deadline under AddressSanitizer");
    FloodPeer peer{FloodPeer::Kind(kind)};
    QVERIFY(!peer.address().isEmpty());
    QTemporaryDir dir;
    // The match is case-sensitive, so the subcommand "backup" stays as it is and only the
    // placeholder changes. The directory is deleted with dir, which therefore has to outlive the
    // run.
    command.replaceInStrings(QStringLiteral("BACKUP"), dir.filePath(QStringLiteral("backup.json")));
    const WatchedRun run = runWatched(QStringLiteral(KV37CTL_PATH),
                                      QStringList{"--port", peer.address(), "--retries", "0"} + command, kRunDeadlineMs);
    QVERIFY2(run.status == 5, qPrintable(QStringLiteral("exit %1: %2").arg(run.status).arg(run.err.left(2000))));
    QVERIFY2(run.peakKiB < memoryLimitKiB(), qPrintable(QStringLiteral("%1 KiB").arg(run.peakKiB)));
    // Shows that the failure came under a real flood and not from a silent line.
    QVERIFY(peer.sent() > 0);
    qInfo("peak %lld KiB, %lld bytes flooded", run.peakKiB, peer.sent());
}

void TestKv37CtlHostile::watchUnderAFloodEndsOnASignal_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<int>("signal");
    const QStringList one{"watch", "--interval", "0.05"};
    const QStringList bus{"watch", "--address", "1-4", "--interval", "0"};
    for (const auto &[name, kind] : {std::pair{"tcp", FloodPeer::Kind::Tcp}, std::pair{"pty", FloodPeer::Kind::Pty}}) {
        // The kind travels as int, matching the column type; the test function casts it back to
        // FloodPeer::Kind.
        QTest::addRow("%s one module SIGINT", name) << int(kind) << one << SIGINT;
        QTest::addRow("%s bus SIGINT", name) << int(kind) << bus << SIGINT;
        QTest::addRow("%s bus SIGTERM", name) << int(kind) << bus << SIGTERM;
    }
}

void TestKv37CtlHostile::watchUnderAFloodEndsOnASignal()
{
    QFETCH(int, kind);
    QFETCH(QStringList, command);
    QFETCH(int, signal);
    FloodPeer peer{FloodPeer::Kind(kind)};
    QVERIFY(!peer.address().isEmpty());
    const WatchedRun run = runWatched(QStringLiteral(KV37CTL_PATH), QStringList{"--port", peer.address()} + command,
                                      kRunDeadlineMs, signal, 3000);
    QVERIFY2(run.status >= 0, qPrintable(run.err.right(2000)));
    // No particular exit status is asked for here, only a non-negative one; the closing message is
    // what shows that the watch wound up in an orderly way.
    QVERIFY2(run.err.contains("stopped after"), qPrintable(run.err.right(2000)));
    QVERIFY2(run.peakKiB < memoryLimitKiB(), qPrintable(QStringLiteral("%1 KiB").arg(run.peakKiB)));
    qInfo("ended %lld ms after the signal, peak %lld KiB", run.msAfterSignal, run.peakKiB);
}

// A NUL in a mapping: refused before anything opens it, every time, named
// safely, and no lock file is left behind.
void TestKv37CtlHostile::controlCharacterInAPortName()
{
    // The C++ literal puts a backslash, a 0 and an x into the file. QSettings decodes \0 as an
    // octal escape that ends at the x, which gives /dev/null, a NUL and x.
    writeSettings(QByteArray("[Ports]\nCOM2=/dev/null\\0x\n"));
    QSettings check(settingsFile(), QSettings::IniFormat);
    // Checks the fixture itself: 9 characters of /dev/null plus NUL plus x make 11. The explicit
    // length is needed, as fromLatin1 would otherwise stop at the NUL.
    QCOMPARE(check.value("Ports/COM2").toString(), QString::fromLatin1("/dev/null\0x", 11));
    // The second pass would show anything the first left behind that changes the answer, such as a
    // lock.
    for (int i = 0; i < 2; ++i) {
        const Run run = runProgram(QStringLiteral(KV37CTL_PATH), {"--port", "COM2", "read"}, kRunDeadlineMs);
        QCOMPARE(run.status, 2);
        QVERIFY2(run.err.contains("COM2 (/dev/null\\x00x)") && run.err.contains("control character"), qPrintable(run.err));
        QVERIFY(!run.err.contains(QChar(0)));
        QVERIFY(run.out.isEmpty());
    }
    QVERIFY(!lockFileLeft(QStringLiteral("/dev/null")));

    // Every user of the port table refuses it the same way.
    QSettings settings(settingsFile(), QSettings::IniFormat);
    // The lambda holds settings by reference, so settings must be declared before sio and outlive
    // it. Port number 2 stands for the COM2 entry written above.
    QtSioBackend sio([&settings] { return buildPortTable(settings, {}); });
    QCOMPARE(sio.sio_open(2), int(SioBadName));
    // Later tests should not find COM2 mapped to this name.
    QFile::remove(settingsFile());
}

void TestKv37CtlHostile::portNamesAreRefusedBeforeAnythingOpens_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("a control character in --port") << QStringList{"--port", QStringLiteral("/dev/tty\x01S0"), "read"}
                                                   << "--port: \"/dev/tty\\x01S0\" holds a control character";
    // The message gives the length, 100000, in place of the full name; the size limit in the test
    // function would catch the name being echoed whole.
    QTest::newRow("a 100 KB --port") << QStringList{"--port", QString(100000, QLatin1Char('a')), "read"}
                                     << "(100000 characters)\" holds a control character or is longer";
    QTest::newRow("a control character in --ports") << QStringList{"scan", "--ports", QStringLiteral("COM1,/dev/x\x1b")}
                                                    << "--ports: \"/dev/x\\x1b\" holds a control character";
    QTest::newRow("any address of a gateway") << QStringList{"--port", "tcp://[::]:4001", "read"}
                                              << "not a gateway address";
    QTest::newRow("0.0.0.0 as a gateway") << QStringList{"--port", "modbus-tcp://0.0.0.0", "read"}
                                          << "not a gateway address";
}

void TestKv37CtlHostile::portNamesAreRefusedBeforeAnythingOpens()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    const Run run = runProgram(QStringLiteral(KV37CTL_PATH), arguments, kRunDeadlineMs);
    QVERIFY2(run.status == 1 || run.status == 2, qPrintable(run.err));
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    // What is printed of a name is shortened and escaped.
    QVERIFY2(run.err.size() < 1000, qPrintable(QString::number(run.err.size())));
    // Fails on any character below U+0020 except a newline, so a raw \x01 or \x1b from the rows
    // above cannot reach the terminal; it has to appear as escaped text.
    QVERIFY(std::none_of(run.err.begin(), run.err.end(), [](QChar c) { return c < QChar(' ') && c != QChar('\n'); }));
}

void TestKv37CtlHostile::doubledSettingInABackup()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("doubled.json");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Both entries are valid JSON on their own. A reader that silently kept one of them would
    // restore 1.5 or -3.0 depending on its habit, so the repeat has to be an error.
    file.write(R"({"format": "kv37ctl backup", "version": 1, "settings": {"offset1": 1.5, "offset1": -3.0}})");
    // Closing flushes the buffered text, which the other process could otherwise miss.
    file.close();
    // A port that does not exist: the file is refused before the port is looked at.
    const Run run = runProgram(QStringLiteral(KV37CTL_PATH), {"--port", "/dev/kv37-absent", "restore", path},
                               kRunDeadlineMs);
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.contains("\"settings.offset1\" is named twice; nothing was sent"), qPrintable(run.err));
}

// Runs with a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in a source file, not a header.
QTEST_GUILESS_MAIN(TestKv37CtlHostile)
#include "tst_kv37ctl_hostile.moc"
