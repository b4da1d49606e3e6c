/*
 * Runs a real mosquitto broker and a real mosquitto_sub as child processes for the MQTT tests.
 * TestBroker writes its password, ACL and config files into one folder, starts the broker on them
 * and follows its state by reading the log it writes there. TestSubscriber logs in to that broker
 * and turns the tool's printed lines into messages. Start the broker first: the subscriber proves
 * its subscription by sending probes through it. Failures come back as false with a text in the
 * error argument.
 */
#include "test_broker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Starting, stopping and answering take milliseconds; these only catch a hang.
constexpr int kDeadlineMs = 20000;

// A test that aborts leaves no broker or subscriber behind.
void dieWithTest(QProcess &process)
{
    // Runs in the child between fork and exec, and the setting survives the exec. It has to be
    // installed before start() to have any effect.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

// Returns false so that a caller can report and leave in one statement; a null error just drops
// the text.
bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

bool runTool(const QString &program, const QStringList &arguments, QString *error)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // Also false when the program could not be started. The exit code means something only after a
    // normal exit, so that is asked first.
    if (!process.waitForFinished(kDeadlineMs) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return fail(error, program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ") + QString::fromLocal8Bit(process.readAll()));
    return true;
}

} // namespace

bool TestBroker::available()
{
    return QFileInfo(QLatin1String(kBinary)).isExecutable();
}

quint16 TestBroker::freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one, and getsockname() then tells which. If either call
    // fails the result is 0.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

TestBroker::TestBroker(QString dir)
    : m_dir(std::move(dir))
    , m_port(freePort())
    , m_tlsPort(freePort())
{
    // The first port is free again by the time the second is asked for, so the kernel may hand out
    // the same one twice.
    while (m_tlsPort == m_port)
        m_tlsPort = freePort();
}

TestBroker::~TestBroker()
{
    stop();
}

bool TestBroker::runPasswd(const QStringList &arguments, QString *error)
{
    return runTool(QStringLiteral("mosquitto_passwd"), arguments, error);
}

bool TestBroker::writeFiles(QString *error)
{
    const QString passwords = m_dir + QStringLiteral("/passwords");
    // Made once and kept over restarts, so a publisher shut out by allowPublisher(false) stays out
    // after the next start(). The ACL and the config are written afresh each time.
    if (!QFile::exists(passwords)) {
        // -c creates the file and would empty an existing one, so only the first call has it; -b
        // takes the password from the command line.
        if (!runPasswd({QStringLiteral("-b"), QStringLiteral("-c"), passwords, QStringLiteral("kv37"), QLatin1String(kPublisherPassword)}, error)
            || !runPasswd({QStringLiteral("-b"), passwords, QStringLiteral("other"), QLatin1String(kOtherPassword)}, error)
            || !runPasswd({QStringLiteral("-b"), passwords, QStringLiteral("watcher"), QLatin1String(kWatcherPassword)}, error))
            return false;
    }
    QFile acl(m_dir + QStringLiteral("/acl"));
    if (!acl.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return fail(error, acl.errorString());
    acl.write("user kv37\ntopic readwrite plant/#\n\n"
              "user other\ntopic readwrite elsewhere/#\n\n"
              "user watcher\ntopic read #\n");
    // Closing flushes the file, which the broker reads from disk. The config file is flushed in
    // the same way when it goes out of scope on return, before start() launches the broker.
    acl.close();

    QFile config(m_dir + QStringLiteral("/mosquitto.conf"));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return fail(error, config.errorString());
    QByteArray text;
    // As root, mosquitto would become user "mosquitto", who cannot read our folder.
    if (::geteuid() == 0)
        text += "user root\n";
    // The log goes to stderr, which start() appends to broker.log; log() and the waits depend on
    // that. Without persistence, retained messages and sessions are gone after a restart.
    text += "allow_anonymous false\npersistence false\nlog_dest stderr\n"
            "password_file " + passwords.toUtf8() + "\nacl_file " + acl.fileName().toUtf8() + "\n"
            // Every message to the subscriber is kept: the tests count them. (Not 0, "no
            // limit": then mosquitto 2.0.11 drops a client after a publish it denies.)
            "max_queued_messages 10000000\n"
            "listener " + QByteArray::number(m_port) + " 127.0.0.1\n";
    if (m_tls) {
        // The certificate lines belong to the listener named just before them, so they must follow
        // it; the first listener stays without TLS.
        text += "listener " + QByteArray::number(m_tlsPort) + " 127.0.0.1\n"
                "cafile " + m_tls->caFile.toUtf8() + "\ncertfile " + m_tls->certFile.toUtf8() + "\nkeyfile " + m_tls->keyFile.toUtf8() + "\n";
    }
    config.write(text);
    return true;
}

bool TestBroker::start(QString *error, const std::optional<Tls> &tls)
{
    stop();
    // Without the argument an earlier setting is kept, so a plain restart still offers TLS.
    if (tls)
        m_tls = tls;
    if (!writeFiles(error))
        return false;
    const QString logPath = m_dir + QStringLiteral("/broker.log");
    // The log grows over restarts, so an old line must not pass for the new one: on a second start
    // the count is already 1, and only a 2 means this broker is up.
    const int runningBefore = log().count(QLatin1String(" running"));
    m_process = std::make_unique<QProcess>();
    m_process->setStandardOutputFile(logPath, QIODevice::Append);
    m_process->setStandardErrorFile(logPath, QIODevice::Append);
    dieWithTest(*m_process);
    m_process->start(QLatin1String(kBinary), {QStringLiteral("-c"), m_dir + QStringLiteral("/mosquitto.conf")});
    if (!m_process->waitForStarted(kDeadlineMs))
        return fail(error, QStringLiteral("mosquitto did not start: ") + m_process->errorString());
    // "mosquitto version 2.0.11 running" once it listens.
    for (QDeadlineTimer deadline(kDeadlineMs); !deadline.hasExpired();) {
        if (log().count(QLatin1String(" running")) > runningBefore)
            return true;
        // A broker that exits early, say over a bad config, ends the wait at once, and its log
        // goes into the error.
        if (m_process->state() == QProcess::NotRunning)
            break;
        // Waits with the event loop running, which also lets QProcess notice that the child has
        // ended.
        QTest::qWait(20);
    }
    return fail(error, QStringLiteral("mosquitto did not come up:\n") + log());
}

void TestBroker::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        // A broker halted by freeze() does not act on this; it ends only by the kill() after the
        // deadline, since SIGKILL works on a stopped process too.
        m_process->terminate();  // SIGTERM
        if (!m_process->waitForFinished(kDeadlineMs)) {
            m_process->kill();
            m_process->waitForFinished(kDeadlineMs);
        }
    }
    m_process.reset();
}

void TestBroker::freeze()
{
    // The check matters: without a process processId() is 0, and kill(0, ...) would signal the
    // test's own process group.
    if (running())
        ::kill(pid_t(m_process->processId()), SIGSTOP);
}

void TestBroker::crash()
{
    if (!m_process)
        return;
    m_process->kill();
    // Waits until the process is really gone, so that its ports can be bound again by the next
    // start().
    m_process->waitForFinished(kDeadlineMs);
    m_process.reset();
}

bool TestBroker::running() const
{
    return m_process && m_process->state() == QProcess::Running;
}

bool TestBroker::allowPublisher(bool allowed, QString *error)
{
    const QString passwords = m_dir + QStringLiteral("/passwords");
    // The first form sets the password again or adds the user back; -D removes the user from the
    // file.
    const bool done = allowed ? runPasswd({QStringLiteral("-b"), passwords, QStringLiteral("kv37"), QLatin1String(kPublisherPassword)}, error)
                              : runPasswd({QStringLiteral("-D"), passwords, QStringLiteral("kv37")}, error);
    if (!done)
        return false;
    // With no broker running, changing the file is enough: the next start() reads it.
    if (running()) {
        // Counted before the signal is sent, or a quick reload could already be in the number and
        // the wait would run to its deadline.
        const int reloadsBefore = log().count(QLatin1String("Reloading config"));
        ::kill(pid_t(m_process->processId()), SIGHUP);
        for (QDeadlineTimer deadline(kDeadlineMs); !deadline.hasExpired(); QTest::qWait(20)) {
            if (log().count(QLatin1String("Reloading config")) > reloadsBefore)
                return true;
        }
        return fail(error, QStringLiteral("mosquitto did not reload its passwords:\n") + log());
    }
    return true;
}

QString TestBroker::log() const
{
    QFile file(m_dir + QStringLiteral("/broker.log"));
    // Empty when there is no log yet, so the counts begin at 0 on the first start.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TestSubscriber::TestSubscriber(quint16 port, const QStringList &filters)
    : m_port(port)
    , m_filters(filters)
{
    // Reads whenever the event loop runs, which keeps arrival times close to the real ones even if
    // the test asks for messages much later.
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { readLines(); });
}

TestSubscriber::~TestSubscriber()
{
    // The child is ended here because m_partial and m_messages are destroyed before m_process, and
    // output arriving after that would make readLines() touch dead members.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(kDeadlineMs))
            m_process.kill();
        m_process.waitForFinished(kDeadlineMs);
    }
}

bool TestSubscriber::start(QString *error)
{
    // The format prints the retained flag as 0 or 1, then topic and payload, which readLines()
    // takes apart again. The probe topic is always subscribed, whatever filters were given.
    QStringList arguments{QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(m_port),
                          QStringLiteral("-V"), QStringLiteral("mqttv5"), QStringLiteral("-q"), QStringLiteral("1"),
                          QStringLiteral("-u"), QStringLiteral("watcher"), QStringLiteral("-P"), QLatin1String(TestBroker::kWatcherPassword),
                          QStringLiteral("-F"), QStringLiteral("%r %t %p"), QStringLiteral("-t"), QStringLiteral("elsewhere/probe")};
    for (const QString &filter : m_filters)
        arguments << QStringLiteral("-t") << filter;
    dieWithTest(m_process);
    m_process.start(QStringLiteral("mosquitto_sub"), arguments);
    if (!m_process.waitForStarted(kDeadlineMs))
        return fail(error, QStringLiteral("mosquitto_sub did not start: ") + m_process.errorString());
    return waitSubscribed(error);
}

bool TestSubscriber::waitSubscribed(QString *error)
{
    for (QDeadlineTimer deadline(kDeadlineMs); !deadline.hasExpired();) {
        // The number goes on rising over calls, so a probe that came back before a restart cannot
        // pass for the new one.
        const QByteArray probe = "probe-" + QByteArray::number(++m_probes);
        QString ignored;
        // The result is ignored because the broker may not take logins yet. A probe is not
        // retained, so one sent before the subscription stands is lost; each round therefore sends
        // another.
        runTool(QStringLiteral("mosquitto_pub"),
                {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(m_port), QStringLiteral("-u"),
                 QStringLiteral("other"), QStringLiteral("-P"), QLatin1String(TestBroker::kOtherPassword), QStringLiteral("-q"),
                 QStringLiteral("1"), QStringLiteral("-t"), QStringLiteral("elsewhere/probe"), QStringLiteral("-m"), QString::fromLatin1(probe)},
                &ignored);
        for (QDeadlineTimer wait(300); !wait.hasExpired(); QTest::qWait(10)) {
            readLines();
            for (const Message &message : std::as_const(m_messages)) {
                if (message.topic == QLatin1String("elsewhere/probe") && message.payload == probe)
                    return true;
            }
        }
    }
    return fail(error, QStringLiteral("mosquitto_sub did not subscribe: ") + QString::fromLocal8Bit(m_process.readAllStandardError()));
}

void TestSubscriber::readLines()
{
    // Output comes in pieces of any size, so the end of a line may arrive with a later read.
    m_partial += m_process.readAllStandardOutput();
    const qint64 now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    qsizetype start = 0;
    for (qsizetype end = m_partial.indexOf('\n'); end >= 0; start = end + 1, end = m_partial.indexOf('\n', start)) {
        const QByteArray line = m_partial.mid(start, end - start);
        // Looks from index 2, past the flag and its space. In "1 plant/a 25.3" it finds 9, which
        // gives the topic "plant/a" and the payload "25.3". Later spaces stay in the payload; a
        // topic must hold none.
        const qsizetype space = line.indexOf(' ', 2);
        if (line.size() < 3 || space < 0)
            continue;
        // Lines taken in one read share one arrival time.
        m_messages.append({line.at(0) == '1', QString::fromUtf8(line.mid(2, space - 2)), line.mid(space + 1), now});
    }
    // Drops the whole lines and keeps an unfinished one for the next call; without a newline start
    // is 0 and nothing goes.
    m_partial.remove(0, start);
}

void TestSubscriber::waitForOutput(int ms)
{
    // May run the connected readLines() itself; the call after it picks up anything left. Running
    // into the time limit is no error.
    m_process.waitForReadyRead(ms);
    readLines();
}

const QList<TestSubscriber::Message> &TestSubscriber::messages()
{
    // The list holds the probes too and grows with later reads, so do not keep iterators into it
    // over another call.
    readLines();
    return m_messages;
}

QList<TestSubscriber::Message> TestSubscriber::messagesUnder(const QString &prefix)
{
    QList<Message> found;
    // Returns copies, which later output does not change. A prefix such as "plant/" also leaves
    // out the probes.
    for (const Message &message : messages()) {
        if (message.topic.startsWith(prefix))
            found.append(message);
    }
    return found;
}

bool makeCertificates(const QString &dir, const QString &name, const QString &altNames, TestBroker::Tls *tls, QString *error)
{
    const QString openssl = QStringLiteral("openssl");
    // Shared by the CA and the server key. -nodes leaves the key without a passphrase, so the
    // broker can load it with nobody there to type one.
    const QStringList ecKey{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    tls->caFile = dir + QStringLiteral("/ca.crt");
    const QString caKey = dir + QStringLiteral("/ca.key");
    // The CA is made once per folder, so certificates made there for several names are all signed
    // by the same one; its key stays beside it for the later signings.
    if (!QFile::exists(tls->caFile)
        && !runTool(openssl, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ecKey
                                 + QStringList{QStringLiteral("-keyout"), caKey, QStringLiteral("-out"), tls->caFile, QStringLiteral("-days"),
                                               QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=kv37 test CA")},
                    error))
        return false;
    tls->certFile = dir + QLatin1Char('/') + name + QStringLiteral(".crt");
    tls->keyFile = dir + QLatin1Char('/') + name + QStringLiteral(".key");
    const QString request = dir + QLatin1Char('/') + name + QStringLiteral(".csr");
    const QString extensions = dir + QLatin1Char('/') + name + QStringLiteral(".ext");
    QFile extFile(extensions);
    if (!extFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return fail(error, extFile.errorString());
    // Passed in by file because openssl x509 -req does not by itself take extensions over from the
    // request; without it the certificate would lack the names clients check.
    extFile.write("subjectAltName=" + altNames.toUtf8() + "\n");
    extFile.close();
    // Two steps, the second only if the first worked: a new key with a signing request, then the
    // CA's signature on it. For the name "server" this leaves server.key, server.csr, server.ext
    // and server.crt in the folder.
    return runTool(openssl, QStringList{QStringLiteral("req")} + ecKey
                                + QStringList{QStringLiteral("-keyout"), tls->keyFile, QStringLiteral("-out"), request, QStringLiteral("-subj"),
                                              QStringLiteral("/CN=") + name},
                   error)
        && runTool(openssl,
                   {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), request, QStringLiteral("-CA"), tls->caFile,
                    QStringLiteral("-CAkey"), caKey, QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), tls->certFile,
                    QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), extensions},
                   error);
}
