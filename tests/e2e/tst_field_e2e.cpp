// kv37ctl get and backup against virtual modules that behave as modules in
// the field do (late, twice, with the answer before glued in front, slower
// than any window, a second module at address 0), on a pseudo-terminal and
// behind both kinds of gateway. Every register of every module holds a value
// of its own: a value is the register's own, or the command fails.

#include "kv37sim.h"
#include "program_run.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Runs of a row at most, until one command has gone through.
constexpr int kMostRuns = 10;

constexpr int kDeadlineMs = 120000;
const QStringList kNames{"offset1", "offset2", "out1-high", "out2-low", "id"};

Run kv37ctl(const QStringList &arguments)
{
    return runProgram(QStringLiteral(KV37CTL_PATH), arguments, kDeadlineMs);
}

// One virtual line: a pseudo-terminal or a gateway, its modules with values of their own.
struct Line {
    std::unique_ptr<SimServer> pty;
    std::unique_ptr<SimTcpServer> gateway;
    SimLine *line = nullptr;
    QString port;

    Line(const QString &transport, const QVector<quint8> &addresses)
    {
        if (transport == QLatin1String("pty")) {
            pty = std::make_unique<SimServer>(9600, addresses);
            line = &pty->line();
        } else {
            gateway = std::make_unique<SimTcpServer>(transport == QLatin1String("tcp") ? SimTcpServer::Framing::Rtu
                                                                                      : SimTcpServer::Framing::Mbap,
                                                     9600, addresses);
            line = &gateway->line();
        }
        for (quint8 address : addresses) {
            line->moduleAt(address)->setDrift(false);
            line->moduleAt(address)->setDistinctValues();
        }
    }

    bool start(QString *error)
    {
        if (pty) {
            if (!pty->start(error))
                return false;
            port = pty->slavePath();
            return true;
        }
        if (!gateway->start(0, error))
            return false;
        port = gateway->address();
        return true;
    }
};

// What `get` prints, and a backup's settings, for each module of a well-behaved line.
struct Truth {
    QMap<int, QString> get;
    QMap<int, QJsonObject> backup;
};

QJsonObject backupSettings(const QString &path, int *id = nullptr)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonObject document = QJsonDocument::fromJson(file.readAll()).object();
    if (id)
        *id = document.value("id").toInt(-1);
    return document.value("settings").toObject();
}

} // namespace

class TestFieldEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void valueRightOrCommandFails_data();
    void valueRightOrCommandFails();

private:
    Truth m_truth;
    QTemporaryDir m_dir;
};

void TestFieldEndToEnd::initTestCase()
{
    QVERIFY(m_dir.isValid());
    for (quint8 address : {quint8(1), quint8(2)}) {
        Line clean(QStringLiteral("pty"), {address});
        QString error;
        QVERIFY2(clean.start(&error), qPrintable(error));
        const Run got = kv37ctl(QStringList{"--port", clean.port, "get"} + kNames);
        QCOMPARE(got.status, 0);
        m_truth.get.insert(address, got.out);
        const QString path = m_dir.filePath(QStringLiteral("clean%1.json").arg(address));
        QCOMPARE(kv37ctl({"--port", clean.port, "backup", path}).status, 0);
        m_truth.backup.insert(address, backupSettings(path));
        QVERIFY(!m_truth.backup.value(address).isEmpty());
    }
    QVERIFY(m_truth.get.value(1) != m_truth.get.value(2));
}

void TestFieldEndToEnd::valueRightOrCommandFails_data()
{
    QTest::addColumn<QString>("transport");   // pty, tcp, modbus-tcp
    QTest::addColumn<QStringList>("manners"); // late, twice, glue, slow, stray, under0
    QTest::addColumn<int>("address");         // asked
    QTest::addColumn<int>("runs");

    for (const char *transport : {"pty", "tcp", "modbus-tcp"}) {
        QTest::addRow("late up to 1.2 s and twice, %s", transport)
            << QString::fromLatin1(transport) << QStringList{"late", "twice"} << 1 << 2;
    }
    QTest::newRow("every answer 1.5 s late, pty") << "pty" << QStringList{"slow"} << 1 << 1;
    QTest::newRow("the answer before glued in front, pty") << "pty" << QStringList{"glue"} << 1 << 2;
    QTest::newRow("the answer before glued in front, tcp") << "tcp" << QStringList{"glue"} << 1 << 2;
    QTest::newRow("a second module at address 0, pty") << "pty" << QStringList{"stray"} << 0 << 3;
    QTest::newRow("answers under 0, late and twice, pty") << "pty" << QStringList{"under0", "late", "twice"} << 0 << 2;
}

void TestFieldEndToEnd::valueRightOrCommandFails()
{
    QFETCH(QString, transport);
    QFETCH(QStringList, manners);
    QFETCH(int, address);
    QFETCH(int, runs);

    const bool stray = manners.contains("stray");
    Line field(transport, stray ? QVector<quint8>{1, 2} : QVector<quint8>{1});
    SimLine::FieldManners m;
    if (manners.contains("late")) {
        m.lateShare = 15;
        field.line->setLateMs(1200);
    }
    if (manners.contains("twice")) {
        m.twiceShare = 20;
        field.line->setSplitGapMs(300);
    }
    m.gluePrevious = manners.contains("glue");
    m.strayShare = stray ? 20 : 0;
    field.line->setFieldManners(m);
    if (manners.contains("slow")) {
        field.line->setFault(SimLine::Fault::Late);
        field.line->setLateMs(1500);
    }
    if (manners.contains("under0"))
        field.line->moduleAt(1)->setAnswerAsked(true);
    QString error;
    QVERIFY2(field.start(&error), qPrintable(error));
    const QStringList port{"--port", field.port, "--address", QString::number(address)};

    const auto oneOfTheModules = [&](const auto &truths, const auto &got) {
        return std::any_of(truths.begin(), truths.end(), [&](const auto &t) { return t == got; })
            && (stray || got == truths.value(1));
    };
    int done = 0;
    // A module that is often interrupted fails many commands, rightly: more
    // runs until one has gone through (a fifth of the answers from another
    // module leaves all of three runs failing one time in six).
    for (int run = 0; run < runs || (done == 0 && run < kMostRuns); ++run) {
        const Run got = kv37ctl(port + QStringList{"get"} + kNames);
        QVERIFY2(got.status != -1, qPrintable(got.err));
        if (got.status == 0) {
            ++done;
            QVERIFY2(oneOfTheModules(m_truth.get, got.out), qPrintable(got.out + "\nwhere the module holds\n"
                                                                       + m_truth.get.value(1)));
        }
        const QString path = m_dir.filePath(QStringLiteral("field.json"));
        QFile::remove(path);
        const Run backup = kv37ctl(port + QStringList{"backup", path});
        QVERIFY2(backup.status != -1, qPrintable(backup.err));
        if (backup.status == 0) {
            ++done;
            int id = -1;
            const QJsonObject settings = backupSettings(path, &id);
            QVERIFY2(oneOfTheModules(m_truth.backup, settings),
                     qPrintable(QJsonDocument(settings).toJson(QJsonDocument::Compact)));
            // The id names the module whose settings these are.
            QCOMPARE(m_truth.backup.key(settings) + 1000, id);
        }
    }
    // Failing every time would be safe, and useless.
    QVERIFY2(done > 0, "no command succeeded");
}

QTEST_MAIN(TestFieldEndToEnd)
#include "tst_field_e2e.moc"
