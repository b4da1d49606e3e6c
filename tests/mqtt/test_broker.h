#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

// A mosquitto broker of a test's own on a free loopback port: passwords,
// an ACL, no persistence. Users: "kv37" may write plant/#, "other" only
// elsewhere/#, "watcher" reads everything.
class TestBroker
{
public:
    static constexpr const char *kBinary = "/usr/sbin/mosquitto";
    static constexpr const char *kPublisherPassword = "kv37-secret";
    static constexpr const char *kOtherPassword = "other-secret";
    static constexpr const char *kWatcherPassword = "watcher-secret";

    struct Tls {
        QString caFile;
        QString certFile;
        QString keyFile;
    };

    static bool available();
    // A port nothing listens on (at the moment of asking).
    static quint16 freePort();

    explicit TestBroker(QString dir);
    ~TestBroker();

    // Writes the files and starts; the same ports on a second start. With
    // tls, a second listener on tlsPort() takes TLS with those files.
    bool start(QString *error, const std::optional<Tls> &tls = std::nullopt);
    void stop();
    // SIGSTOP: takes connections and bytes, answers nothing.
    void freeze();
    // SIGKILL: what it had not handled is gone.
    void crash();
    bool running() const;
    quint16 port() const { return m_port; }  // chosen at construction
    quint16 tlsPort() const { return m_tlsPort; }
    // Lets user kv37 log in or not, at once (the broker reloads its passwords).
    bool allowPublisher(bool allowed, QString *error);
    QString log() const;

private:
    bool writeFiles(QString *error);
    bool runPasswd(const QStringList &arguments, QString *error);

    QString m_dir;
    quint16 m_port = 0;
    quint16 m_tlsPort = 0;
    std::optional<Tls> m_tls;
    std::unique_ptr<QProcess> m_process;
};

// An independent subscriber: mosquitto_sub as user watcher, printing
// "RETAINED TOPIC PAYLOAD" a line. It reconnects by itself when the broker
// comes back.
class TestSubscriber
{
public:
    struct Message {
        bool retained = false;
        QString topic;
        QByteArray payload;
        qint64 arrivedNs = 0;  // steady clock, when this process read it
    };

    TestSubscriber(quint16 port, const QStringList &filters);
    ~TestSubscriber();

    // Starts, then waits until a probe published to elsewhere/probe comes
    // back: from then on nothing published is missed.
    bool start(QString *error);
    // Waits for the subscriber to be subscribed again after the broker's restart.
    bool waitSubscribed(QString *error);
    // Blocks until mosquitto_sub prints something, or ms pass.
    void waitForOutput(int ms);
    const QList<Message> &messages();
    QList<Message> messagesUnder(const QString &prefix);

private:
    void readLines();

    quint16 m_port;
    QStringList m_filters;
    QProcess m_process;
    QByteArray m_partial;
    QList<Message> m_messages;
    int m_probes = 0;
};

// Runs openssl to make a CA, and a server certificate signed by it for the
// given names ("DNS:localhost,IP:127.0.0.1"), in dir.
bool makeCertificates(const QString &dir, const QString &name, const QString &altNames, TestBroker::Tls *tls, QString *error);
