/*
 * Turns an INI file into a checked list of plant lines, and makes or checks the names such lines
 * go by. readPlantFile() takes the sections one at a time: it checks the name and the keys,
 * fetches the values as text, and then checks port, framing and addresses. The first fault ends
 * the reading with a message, so a caller gets either the whole plant or none of it.
 */
#include "plant_file.h"

#include "codec.h"
#include "comm.h"
#include "sio.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

namespace {

const QStringList kKeys{QStringLiteral("port"), QStringLiteral("baud"), QStringLiteral("parity"),
                        QStringLiteral("stop-bits"), QStringLiteral("addresses")};

// QSettings reads "1,2,5-7" as a list of three.
QString textOf(const QVariant &value)
{
    return value.metaType().id() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(','))
                                                           : value.toString();
}

} // namespace

bool isLineName(const QString &name)
{
    static const QRegularExpression allowed(QStringLiteral("^[^/+#,\\s\\x00-\\x1f\\x7f]{1,64}$"));
    return allowed.match(name).hasMatch();
}

// "/dev/ttyUSB0" keeps only its last part, "ttyUSB0". After a scheme the rest is kept: "[::1]:502"
// first becomes "_1_502", as each run of unfit characters turns into one underscore, and then
// "1_502" once the ends are trimmed.
QString lineNameOfPort(const QString &port)
{
    QString name = port.trimmed();
    const int scheme = int(name.indexOf(QStringLiteral("://")));
    if (scheme >= 0)
        name = name.mid(scheme + 3);
    else if (name.contains(QLatin1Char('/')))
        name = QFileInfo(name).fileName();
    static const QRegularExpression unfit(QStringLiteral("[/+#,:\\[\\]\\s\\x00-\\x1f\\x7f]+"));
    name.replace(unfit, QStringLiteral("_"));
    while (name.startsWith(QLatin1Char('_')))
        name.remove(0, 1);
    while (name.endsWith(QLatin1Char('_')))
        name.chop(1);
    name = name.left(64);
    // A port made up of unfit characters alone, such as ":::", leaves nothing.
    return name.isEmpty() ? QStringLiteral("line") : name;
}

// error must not be null: it is written to without a check.
std::optional<QList<PlantLine>> readPlantFile(const QString &path, QString *error)
{
    const QFileInfo info(path);
    // QSettings takes a missing file for an empty one without an error, so this has to be asked
    // first.
    if (!info.isFile() || !info.isReadable()) {
        *error = QStringLiteral("%1: no such file, or it cannot be read").arg(path);
        return std::nullopt;
    }
    QSettings file(path, QSettings::IniFormat);
    if (file.status() != QSettings::NoError) {
        *error = QStringLiteral("%1: not an INI file").arg(path);
        return std::nullopt;
    }
    const auto fail = [&](const QString &what) {
        *error = QStringLiteral("%1: %2").arg(path, what);
        return std::nullopt;
    };
    // QSettings also gives the keys of a section [General] as keys without a group, so a line of
    // that name is refused here.
    if (!file.childKeys().isEmpty())
        return fail(QStringLiteral("\"%1\" stands outside any line; each line is a section [NAME]").arg(file.childKeys().first()));

    QList<PlantLine> lines;
    QStringList ports;
    for (const QString &name : file.childGroups()) {
        if (!isLineName(name))
            return fail(QStringLiteral("line \"%1\": a line's name is 1 to 64 characters without / + # , or spaces")
                            .arg(printablePortName(name)));
        file.beginGroup(name);
        const QStringList keys = file.childKeys();
        const auto value = [&file](const char *key) { return textOf(file.value(QLatin1String(key))).trimmed(); };
        // Refused rather than passed over: a mistyped "baud" would otherwise leave the line at the
        // default speed without a word.
        for (const QString &key : keys) {
            if (!kKeys.contains(key)) {
                file.endGroup();
                return fail(QStringLiteral("line \"%1\": unknown key \"%2\" (the keys are %3)")
                                .arg(name, printablePortName(key), kKeys.join(QStringLiteral(", "))));
            }
        }
        // A key with a separator in it counts as a group for QSettings and is missing from
        // childKeys(), so the loop above does not see it.
        if (!file.childGroups().isEmpty()) {
            const QString inner = file.childGroups().first();
            file.endGroup();
            return fail(QStringLiteral("line \"%1\": unknown key \"%2\"").arg(name, printablePortName(inner)));
        }
        PlantLine line;
        line.name = name;
        line.port = value("port");
        const QString baud = value("baud");
        const QString parity = value("parity").toLower();
        const QString stops = value("stop-bits");
        const QString addresses = value("addresses");
        // value() looks keys up in the current group, so all of them are fetched before this.
        file.endGroup();

        if (line.port.isEmpty())
            return fail(QStringLiteral("line \"%1\": no port").arg(name));
        if (!isSanePortName(line.port))
            return fail(QStringLiteral("line \"%1\": the port \"%2\" holds a control character or is too long")
                            .arg(name, printablePortName(line.port)));
        // Without regard to case, so that "com3" and "COM3" count as one port.
        if (ports.contains(line.port, Qt::CaseInsensitive))
            return fail(QStringLiteral("line \"%1\": the port %2 is named by another line as well").arg(name, line.port));
        ports << line.port;
        // A key that is missing or empty leaves the default of LineFraming; the same goes for
        // parity and stop-bits.
        if (!baud.isEmpty()) {
            bool ok = false;
            const int speed = baud.toInt(&ok);
            if (!ok || BaudCode(speed) < 0)
                return fail(QStringLiteral("line \"%1\": baud \"%2\" is not a speed the serial port can be set to")
                                .arg(name, baud));
            line.framing.baud = speed;
        }
        if (!parity.isEmpty()) {
            const QStringList names{QStringLiteral("none"), QStringLiteral("odd"), QStringLiteral("even")};
            if (!names.contains(parity))
                return fail(QStringLiteral("line \"%1\": parity \"%2\" is not none, odd or even").arg(name, parity));
            // The place in the list is the enum's value, "even" giving 2, so the order of names
            // has to match LineFraming::Parity.
            line.framing.parity = LineFraming::Parity(names.indexOf(parity));
        }
        if (!stops.isEmpty()) {
            // Compared as text, so "01" or "1.0" is refused as well.
            if (stops != QLatin1String("1") && stops != QLatin1String("2"))
                return fail(QStringLiteral("line \"%1\": stop-bits \"%2\" is not 1 or 2").arg(name, stops));
            line.framing.stopBits = stops.toInt();
        }
        // 1 to 247 are the addresses Modbus gives to single devices; 0 is its broadcast.
        line.addresses = parseNumberRanges(addresses, 1, 247);
        if (line.addresses.isEmpty())
            return fail(QStringLiteral("line \"%1\": addresses \"%2\" is not a list of addresses and ranges within 1 "
                                       "to 247, such as 1-32")
                            .arg(name, addresses));
        lines << line;
    }
    if (lines.isEmpty())
        return fail(QStringLiteral("no line: give a section [NAME] with port and addresses for each"));
    return lines;
}
