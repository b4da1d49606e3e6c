/*
 * Turns an MQTT address and a credentials source into a checked target, and says in plain words
 * what is wrong with either. parse() fills host, port, TLS and prefix from the address, and
 * loadCredentials() adds the user name and password from a file or the environment. problem() then
 * judges the whole, including the CA settings and whether the library can do TLS at all; the
 * publisher asks it before starting. address() and text() give forms for messages, without
 * credentials.
 */
#include "mqtt_target.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <mosquitto.h>

#include <mutex>

namespace {

// Whether this build's libmosquitto speaks TLS: the Windows one is built
// without it. A library without TLS refuses its TLS options.
bool libraryHasTls()
{
    // Asked once per process and remembered. The probe client is never connected; only the answer
    // to a TLS option counts. If no client can be made, has stays false and mqtts is reported as
    // not available.
    static std::once_flag asked;
    static bool has = false;
    std::call_once(asked, [] {
        mosquitto_lib_init();
        if (mosquitto *probe = mosquitto_new(nullptr, true, nullptr)) {
            has = mosquitto_tls_opts_set(probe, 1, nullptr, nullptr) != MOSQ_ERR_NOT_SUPPORTED;
            mosquitto_destroy(probe);
        }
    });
    return has;
}

// A credentials file is a few short lines; anything larger is not one.
constexpr qint64 kLongestAuthFile = 64 * 1024;

// Returns false so that a bool function can write return fail(...). parse() returns an optional
// and so ignores the result. error may be null.
bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

} // namespace

std::optional<MqttTarget> MqttTarget::parse(const QString &url, QString *error)
{
    MqttTarget target;
    const int schemeEnd = url.indexOf(QLatin1String("://"));
    const QString scheme = schemeEnd < 0 ? QString() : url.left(schemeEnd).toLower();
    if (scheme == QLatin1String("mqtts")) {
        target.tls = true;
        target.port = kTlsPort;
    } else if (scheme != QLatin1String("mqtt")) {
        fail(error, QStringLiteral("%1: not an MQTT address: write mqtt://HOST[:PORT]/PREFIX or mqtts://HOST[:PORT]/PREFIX").arg(url));
        return std::nullopt;
    }

    const QString rest = url.mid(schemeEnd + 3);
    const int slash = rest.indexOf(QLatin1Char('/'));
    const QString authority = slash < 0 ? rest : rest.left(slash);
    QString prefix = slash < 0 ? QString() : rest.mid(slash + 1);

    if (authority.contains(QLatin1Char('@'))) {
        // Not echoed: it may hold a password.
        fail(error, QStringLiteral("the MQTT address must not hold a user name or password: put them in a file "
                                   "given with --mqtt-auth, or in %1 and %2").arg(QLatin1String(kUserVariable), QLatin1String(kPasswordVariable)));
        return std::nullopt;
    }

    QString host;
    QString portText;
    if (authority.startsWith(QLatin1Char('['))) {
        const int close = authority.indexOf(QLatin1Char(']'));
        if (close < 0) {
            fail(error, QStringLiteral("%1: the IPv6 address has no closing ']'").arg(url));
            return std::nullopt;
        }
        // Without the brackets: in "[::1]" close is 4, and 3 characters from position 1 give
        // "::1". address() puts them back.
        host = authority.mid(1, close - 1);
        const QString after = authority.mid(close + 1);
        if (!after.isEmpty()) {
            if (!after.startsWith(QLatin1Char(':'))) {
                fail(error, QStringLiteral("%1: unexpected text after the IPv6 address").arg(url));
                return std::nullopt;
            }
            portText = after.mid(1);
            // A colon with nothing after it is an error, but an empty portText means that no port
            // was given. The "-" makes the port check below refuse it.
            if (portText.isEmpty())
                portText = QStringLiteral("-");
        }
    } else {
        // The last colon is taken as the start of the port. For a bare "::1" that leaves ":" as
        // the host, and the colon still in it gives the hint about brackets.
        const int colon = authority.lastIndexOf(QLatin1Char(':'));
        host = colon < 0 ? authority : authority.left(colon);
        if (colon >= 0)
            portText = colon + 1 < authority.size() ? authority.mid(colon + 1) : QStringLiteral("-");
        if (host.contains(QLatin1Char(':'))) {
            fail(error, QStringLiteral("%1: write an IPv6 address in brackets, as [::1]").arg(url));
            return std::nullopt;
        }
    }
    if (host.isEmpty()) {
        fail(error, QStringLiteral("%1: no broker host").arg(url));
        return std::nullopt;
    }
    // The colon is allowed for IPv6 addresses, which have lost their brackets by now. Only the
    // characters are checked, not whether the name exists or the address is well formed.
    static const QRegularExpression hostChars(QStringLiteral("^[A-Za-z0-9.:_-]+$"));
    if (!hostChars.match(host).hasMatch()) {
        fail(error, QStringLiteral("%1: '%2' is not a host name or address").arg(url, host));
        return std::nullopt;
    }
    target.host = host;

    if (!portText.isEmpty()) {
        bool ok = false;
        const uint port = portText.toUInt(&ok);
        // Stricter than the conversion alone: "000001883" converts to 1883 but has more than five
        // digits and is refused.
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
        if (!ok || !digits.match(portText).hasMatch() || port < 1 || port > 65535) {
            fail(error, QStringLiteral("%1: the port must be a number from 1 to 65535").arg(url));
            return std::nullopt;
        }
        target.port = quint16(port);
    }

    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    if (prefix.isEmpty()) {
        fail(error, QStringLiteral("%1: no topic prefix: write mqtt://HOST/PREFIX, e.g. mqtt://%2/plant").arg(url, host));
        return std::nullopt;
    }
    if (prefix.contains(QLatin1Char('#')) || prefix.contains(QLatin1Char('+'))) {
        fail(error, QStringLiteral("%1: the topic prefix must not contain the wildcards '#' or '+'").arg(url));
        return std::nullopt;
    }
    // An empty QString in the list is an empty level: "a//b" splits into "a", "" and "b".
    if (prefix.split(QLatin1Char('/')).contains(QString())) {
        fail(error, QStringLiteral("%1: the topic prefix has an empty level ('//' or a leading '/')").arg(url));
        return std::nullopt;
    }
    if (prefix.startsWith(QLatin1Char('$'))) {
        fail(error, QStringLiteral("%1: topics beginning with '$' belong to the broker").arg(url));
        return std::nullopt;
    }
    for (const QChar c : prefix) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            fail(error, QStringLiteral("%1: the topic prefix contains a control character").arg(url));
            return std::nullopt;
        }
    }
    target.prefix = prefix;
    return target;
}

// Clears both fields first, and each failure leaves them empty, so no old or half-read credentials
// remain. With no file named and neither variable set it succeeds with an empty user, and the
// publisher then connects without a login.
bool MqttTarget::loadCredentials(const QString &authFile, QString *error)
{
    user.clear();
    password.clear();
    if (authFile.isEmpty()) {
        user = qEnvironmentVariable(kUserVariable);
        password = qEnvironmentVariable(kPasswordVariable);
        // A user name without a password is accepted; a password without a user name is taken for
        // a mistake.
        if (user.isEmpty() && !password.isEmpty()) {
            password.clear();
            return fail(error, QStringLiteral("%1 is set but %2 is not").arg(QLatin1String(kPasswordVariable), QLatin1String(kUserVariable)));
        }
        return true;
    }

    QFile file(authFile);
    const QFileInfo info(authFile);
    if (!info.exists())
        return fail(error, QStringLiteral("the MQTT credentials file %1 does not exist").arg(authFile));
    // Not on Windows: it has no mode bits, and Qt reports every file there as
    // readable by all, so the check would refuse them all.
#ifdef Q_OS_UNIX
    // A password that every user of the machine can read is no secret.
    if (info.permissions() & QFileDevice::ReadOther)
        return fail(error, QStringLiteral("the MQTT credentials file %1 is readable by all users: make it readable by its owner only (chmod 600)").arg(authFile));
#endif
    // Checked before reading, as readAll() takes the whole file into memory.
    if (info.size() > kLongestAuthFile)
        return fail(error, QStringLiteral("%1 is too large for an MQTT credentials file").arg(authFile));
    if (!file.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("cannot read the MQTT credentials file %1: %2").arg(authFile, file.errorString()));

    const QList<QByteArray> lines = file.readAll().split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        // Drops the carriage return of files with Windows line ends; it would otherwise become
        // part of the password.
        const QString line = QString::fromUtf8(lines.at(i)).remove(QLatin1Char('\r'));
        if (line.trimmed().isEmpty() || line.trimmed().startsWith(QLatin1Char('#')))
            continue;
        // The first '=' ends the key, so "password=a=b" gives the password "a=b". If a key is
        // repeated, the last one wins.
        const int equals = line.indexOf(QLatin1Char('='));
        const QString key = equals < 0 ? QString() : line.left(equals).trimmed();
        // The value is kept as written: a password may begin or end with a space.
        const QString value = equals < 0 ? QString() : line.mid(equals + 1);
        if (key == QLatin1String("user")) {
            user = value.trimmed();
        } else if (key == QLatin1String("password")) {
            password = value;
        } else {
            user.clear();
            password.clear();
            // The line is not quoted: it may be a password without its key.
            return fail(error, QStringLiteral("%1, line %2: expected user=NAME or password=SECRET").arg(authFile).arg(i + 1));
        }
    }
    if (user.isEmpty()) {
        password.clear();
        return fail(error, QStringLiteral("%1 has no user=NAME line").arg(authFile));
    }
    return true;
}

// An IPv6 host gets its brackets back, so that the port stays distinct: "::1" with port 1883 gives
// "[::1]:1883".
QString MqttTarget::address() const
{
    const QString shown = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return shown + QLatin1Char(':') + QString::number(port);
}

QString MqttTarget::text() const
{
    return (tls ? QStringLiteral("mqtts://") : QStringLiteral("mqtt://")) + address() + QLatin1Char('/') + prefix;
}

// An empty string means that the target can be used. Cheap checks come first and the TLS probe
// last; the first problem found is the one returned.
QString MqttTarget::problem() const
{
    if (host.isEmpty())
        return QStringLiteral("no MQTT broker host");
    if (prefix.isEmpty())
        return QStringLiteral("no MQTT topic prefix");
    // Rejected and not ignored, so that nobody believes that a CA file protects a plain
    // connection.
    if (!tls)
        return insecure || !caFile.isEmpty() ? QStringLiteral("a CA file and --mqtt-insecure apply to mqtts:// only") : QString();
    // Without the certificate check no CA is needed, so the file checks below are passed over.
    if (insecure)
        return tlsProblem();
    if (caFile.isEmpty())
        return QStringLiteral("mqtts needs the CA that signed the broker's certificate (--mqtt-ca FILE), or --mqtt-insecure to skip the check");
    const QFileInfo info(caFile);
    if (!info.isFile() || !info.isReadable())
        return QStringLiteral("cannot read the CA file %1").arg(caFile);
    return tlsProblem();
}

bool MqttTarget::tlsAvailable()
{
    return libraryHasTls();
}

// Empty for plain mqtt, in which case the library is not even probed.
QString MqttTarget::tlsProblem() const
{
    if (tls && !tlsAvailable())
        return QStringLiteral("mqtts is not available: this build's MQTT library has no TLS; use mqtt://");
    return QString();
}
