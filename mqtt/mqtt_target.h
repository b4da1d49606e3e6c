#pragma once

#include <QString>
#include <optional>

// Where readings go: a broker and a topic prefix, as --mqtt gives them
// (mqtt://HOST[:PORT]/PREFIX or mqtts://HOST[:PORT]/PREFIX), and how to log in.
// The user name and password never come from the command line, so that they
// do not show in the process list or a shell's history.
struct MqttTarget {
    static constexpr quint16 kPlainPort = 1883;
    static constexpr quint16 kTlsPort = 8883;
    static constexpr const char *kUserVariable = "KV37_MQTT_USER";
    static constexpr const char *kPasswordVariable = "KV37_MQTT_PASSWORD";

    bool tls = false;
    QString host;
    quint16 port = kPlainPort;
    QString prefix;          // without a trailing '/'; may have several levels
    QString caFile;          // mqtts: the CA that signed the broker's certificate
    bool insecure = false;   // mqtts: no certificate check at all; only when asked for by name
    QString user;            // empty: anonymous
    QString password;

    // nullopt with the reason in *error for another scheme, a user name in
    // the URL, an empty host, a bad port, an empty prefix or a wildcard in it.
    static std::optional<MqttTarget> parse(const QString &url, QString *error);

    // From authFile (lines "user=NAME" and "password=SECRET", '#' comments),
    // or without one from KV37_MQTT_USER and KV37_MQTT_PASSWORD; neither:
    // anonymous. The file must not be readable by all users. An error names
    // the file or the variable, never the secret.
    bool loadCredentials(const QString &authFile, QString *error);

    // "mqtts://host:8883/plant": for messages; never with credentials.
    QString text() const;
    // "host:port", IPv6 addresses in brackets.
    QString address() const;
    // Empty when a publisher can start; else what is missing, in English.
    QString problem() const;
    // Empty unless the target is mqtts:// and this build's MQTT library has no TLS.
    QString tlsProblem() const;
    // Whether this build's MQTT library speaks TLS (the Windows build's does not).
    static bool tlsAvailable();
};
