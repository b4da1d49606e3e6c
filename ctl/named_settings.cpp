/*
 * Translates between the 16-bit words in the module's registers and the text or JSON a user,
 * script or backup sees, driven by one constant table. encodeSetting turns text into a word and
 * decodeSetting turns a word into text, JSON and a status. backupValue and encodeBackupValue wrap
 * those two so that a stored value comes back as the same word. Lookups hand out pointers into the
 * static table, which stay valid for the whole run and are not to be freed. No state changes here,
 * so the functions can be called in any order.
 */
#include "named_settings.h"

#include "codec.h"
#include "comm.h"

#include <QJsonObject>
#include <QLocale>
#include <cmath>
#include <iterator>

namespace {

// The codes have gaps (0x01 is followed by 0x10), so an entry is found by searching for its value,
// not by using the code as an index.
const SettingChoice kSensorTypes[] = {
    {"PT100", 0x00, true}, {"PT1000", 0x01, true}, {"K", 0x10, true}, {"J", 0x11, true},
    {"R", 0x12, true},     {"S", 0x13, true},      {"T", 0x14, true}, {"E", 0x15, true},
    {"B", 0x16, true},     {"N", 0x17, true},      {"RES", 0x1E, true},
};

// Names are compared whole apart from case: "4-20ma" matches, "4-20 mA" with a space does not.
const SettingChoice kOutputModes[] = {{"0-20mA", 0, true}, {"4-20mA", 1, true}};

const SettingChoice kParities[] = {{"none", 0, true}, {"odd", 1, true}, {"even", 2, true}};

// No PC serial port runs 1.5 stop bits or 43000 bit/s: a module set to either
// could no longer be reached, so both are shown but never written.
const SettingChoice kStopBits[] = {{"1", 0, true}, {"1.5", 1, false}, {"2", 2, true}};

// Register 0003 holds a position in this list.
const SettingChoice kSpeeds[] = {
    {"300", 0, true},    {"600", 1, true},    {"1200", 2, true},   {"2400", 3, true},
    {"4800", 4, true},   {"9600", 5, true},   {"19200", 6, true},  {"38400", 7, true},
    {"43000", 8, false}, {"56000", 9, true},  {"57600", 10, true}, {"115200", 11, true},
};

// Fills two neighbouring fields of NamedSetting, choices and choiceCount, so the count follows the
// list when an entry is added. It needs the array itself, as std::size does not take a pointer.
#define CHOICES(list) list, int(std::size(list))

using K = SettingKind;

// Register steps per unit. encodeSetting also takes a result of 1.0 as the sign that the register
// holds whole numbers only, so a new scaled kind must be added here.
double scaleOf(SettingKind kind)
{
    return kind == K::Tenths || kind == K::Temperature ? 10.0 : 1.0;
}

// The shortest digits that read back as the same double: 25.3 gives "25.3", not its long binary
// expansion. encodeBackupValue relies on this to match list names such as "1.5".
QString numberText(double value)
{
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

} // namespace

// clang-format off
const NamedSetting kNamedSettings[] = {
    // name              register kind            read   after
    //                                            only   a restart
    {"ch1",              0x0028, K::Temperature,  true,  false, nullptr, 0, "channel 1 temperature, °C"},
    {"ch2",              0x0029, K::Temperature,  true,  false, nullptr, 0, "channel 2 temperature, °C"},
    {"module-temp",      0x0005, K::Temperature,  true,  false, nullptr, 0, "module (cold junction) temperature, °C"},
    {"offset1",          0x01F4, K::Tenths,       false, false, nullptr, 0, "offset of channel 1, -3276.8 to 3276.7"},
    {"offset2",          0x01F5, K::Tenths,       false, false, nullptr, 0, "offset of channel 2, -3276.8 to 3276.7"},
    {"sensor-type",      0x0007, K::Choice,       false, false, CHOICES(kSensorTypes), "sensor type"},
    {"out1-high",        0x021C, K::Tenths,       false, false, nullptr, 0, "analog output 1 upper limit, -3276.8 to 3276.7"},
    {"out2-high",        0x021D, K::Tenths,       false, false, nullptr, 0, "analog output 2 upper limit, -3276.8 to 3276.7"},
    {"out1-low",         0x0230, K::Tenths,       false, false, nullptr, 0, "analog output 1 lower limit, -3276.8 to 3276.7"},
    {"out2-low",         0x0231, K::Tenths,       false, false, nullptr, 0, "analog output 2 lower limit, -3276.8 to 3276.7"},
    {"out1-value",       0x01A4, K::Whole,        false, false, nullptr, 0, "analog output 1 value, -32768 to 32767"},
    {"out2-value",       0x01A5, K::Whole,        false, false, nullptr, 0, "analog output 2 value, -32768 to 32767"},
    {"out1-full-scale",  0x01B8, K::Whole,        false, false, nullptr, 0, "analog output 1 full-scale correction, raw register value"},
    {"out2-full-scale",  0x01B9, K::Whole,        false, false, nullptr, 0, "analog output 2 full-scale correction, raw register value"},
    {"out1-mode",        0x0244, K::Choice,       false, false, CHOICES(kOutputModes), "analog output 1 mode"},
    {"out2-mode",        0x0245, K::Choice,       false, false, CHOICES(kOutputModes), "analog output 2 mode"},
    {"address",          0x0001, K::Unsigned,     false, true,  nullptr, 0, "station address, applied after a restart"},
    {"baud",             0x0003, K::Choice,       false, true,  CHOICES(kSpeeds), "line speed in bit/s, applied after a restart"},
    {"parity",           0x0009, K::Choice,       false, true,  CHOICES(kParities), "parity, applied after a restart"},
    {"stop-bits",        0x0008, K::Choice,       false, true,  CHOICES(kStopBits), "stop bits, applied after a restart"},
    {"id",               0x0021, K::Unsigned,     true,  false, nullptr, 0, "hardware random number of the module"},
};
// clang-format on
const int kNamedSettingCount = int(std::size(kNamedSettings));

// Callers must test for nullptr before use.
const NamedSetting *findSetting(const QString &name)
{
    for (const NamedSetting &setting : kNamedSettings) {
        if (name.compare(QLatin1String(setting.name), Qt::CaseInsensitive) == 0)
            return &setting;
    }
    return nullptr;
}

// In table order, read-only settings included.
QStringList settingNames()
{
    QStringList names;
    for (const NamedSetting &setting : kNamedSettings)
        names << QLatin1String(setting.name);
    return names;
}

// Extends the last run while the next register is exactly one higher, without sorting. ch1
// (0x0028), ch2 (0x0029) and module-temp (0x0005) give two runs; ch2 before ch1 also gives two,
// and a repeated setting starts a new run.
QList<QList<const NamedSetting *>> neighbourRuns(const QList<const NamedSetting *> &settings)
{
    QList<QList<const NamedSetting *>> runs;
    for (const NamedSetting *setting : settings) {
        // The empty test must come first, since last() needs an element. The sum is made as an
        // int, so register 0xFFFF would not wrap round to be followed by 0.
        if (!runs.isEmpty() && runs.last().last()->reg + 1 == setting->reg)
            runs.last() << setting;
        else
            runs << QList<const NamedSetting *>{setting};
    }
    return runs;
}

// Keeps table order, which decides how neighbourRuns can group the result: out1-high and out2-high
// share a run, while parity (0x0009) stands before stop-bits (0x0008), so those two are read
// separately.
QList<const NamedSetting *> writableSettings()
{
    QList<const NamedSetting *> list;
    for (const NamedSetting &setting : kNamedSettings) {
        if (!setting.readOnly)
            list << &setting;
    }
    return list;
}

// Leaves out entries that cannot be written, so an error message does not suggest 43000 or 1.5. A
// setting without a list has a count of 0 and gives an empty result without touching its null
// pointer.
QStringList choiceNames(const NamedSetting &setting)
{
    QStringList names;
    for (int i = 0; i < setting.choiceCount; ++i) {
        if (setting.choices[i].writable)
            names << QLatin1String(setting.choices[i].name);
    }
    return names;
}

// Checks run from read-only through list, number and wholeness to range, and the first refusal is
// returned. Either word is set and error is empty, or word is empty and error says why; a word of
// 0 is a valid result, so test the optional, not the number. Read-only settings are refused even
// with asHeld.
EncodedSetting encodeSetting(const NamedSetting &setting, const QString &text, bool asHeld)
{
    const QString name = QLatin1String(setting.name);
    if (setting.readOnly)
        return {std::nullopt, QStringLiteral("%1 is read only").arg(name)};

    // Every path in this branch returns, so a list setting never reaches the scaling below. Speeds
    // are therefore matched as names: "9600" gives the word 5, not 9600.
    if (setting.kind == K::Choice) {
        const QString wanted = text.trimmed();
        for (int i = 0; i < setting.choiceCount; ++i) {
            const SettingChoice &choice = setting.choices[i];
            if (wanted.compare(QLatin1String(choice.name), Qt::CaseInsensitive) != 0)
                continue;
            // Tested after the name has matched, so the user learns why a known value is refused
            // instead of being told that it is not in the list.
            if (!choice.writable && !asHeld)
                return {std::nullopt, QStringLiteral("%1 %2 cannot be set: no PC serial port supports it; use one of %3")
                                          .arg(name, wanted, choiceNames(setting).join(QStringLiteral(", ")))};
            return {choice.value, QString()};
        }
        return {std::nullopt, QStringLiteral("%1: \"%2\" is not one of %3")
                                  .arg(name, text, choiceNames(setting).join(QStringLiteral(", ")))};
    }

    const std::optional<double> x = decimalNumber(text);
    if (!x)
        return {std::nullopt, QStringLiteral("%1: \"%2\" is not a number").arg(name, text)};
    const double scale = scaleOf(setting.kind);
    // Refuses 12.5 for a whole-number register instead of rounding it. Tenths are not held to one
    // decimal: 25.34 passes and is stored as 253.
    if (scale == 1.0 && *x != std::floor(*x))
        return {std::nullopt, QStringLiteral("%1: %2 is not a whole number").arg(name, text.trimmed())};
    // The limits are in register steps, not units; dividing by the scale for the message turns
    // -32768 into -3276.8 for tenths.
    const double low = setting.kind == K::Unsigned ? 0 : -32768;
    const double high = setting.kind == K::Unsigned ? 65535 : 32767;
    // The range as stated, before rounding: -3276.85 is below -3276.8. The
    // tolerance only absorbs the binary form of a decimal such as -3276.8.
    const double scaled = *x * scale;
    constexpr double kTolerance = 1e-6;
    // Without this check on the unrounded value, 3276.75 would become 32767.5, round to 32768 and
    // be stored as a negative number or quietly clipped.
    if (scaled < low - kTolerance || scaled > high + kTolerance)
        return {std::nullopt, QStringLiteral("%1: %2 is out of range (%3 to %4)")
                                  .arg(name, text.trimmed(), numberText(low / scale), numberText(high / scale))};
    // nearbyint follows the current rounding mode, by default ties to even: 0.25 becomes 2.5 and
    // is stored as 2.
    const double v = qBound(low, std::nearbyint(scaled), high);
    // The mask keeps the low 16 bits, which is two's complement for negatives: -5.0 becomes -50
    // and then 0xFFCE. An unsigned 65535 stays 0xFFFF.
    return {quint16(int(v) & 0xFFFF), QString()};
}

// The inverse of encodeSetting. A word without a usable meaning still gets a text, but its JSON
// value is null and its status says why, so callers should test the status before using the value.
DecodedSetting decodeSetting(const NamedSetting &setting, quint16 word)
{
    // Reads the same bits as signed, so 0xFFCE is -50 and shows as -5 for tenths. Unsigned and
    // Choice use the raw word instead.
    const qint16 signedWord = qint16(word);
    switch (setting.kind) {
    // Only this kind has a fault mark; in a Tenths register the same word is an ordinary number.
    // Past the test, temperatures scale like tenths.
    case K::Temperature:
        if (signedWord == kSensorFault)
            return {QStringLiteral("fault"), QJsonValue(), QStringLiteral("fault")};
        [[fallthrough]];
    case K::Tenths:
        return {numberText(signedWord / 10.0), signedWord / 10.0, QString()};
    case K::Whole:
        return {QString::number(signedWord), int(signedWord), QString()};
    case K::Unsigned:
        return {QString::number(word), int(word), QString()};
    case K::Choice:
        for (int i = 0; i < setting.choiceCount; ++i) {
            const SettingChoice &choice = setting.choices[i];
            // The writable flag is not looked at, so a module already set to 43000 or 1.5 is still
            // shown by name.
            if (choice.value != word)
                continue;
            const QString text = QLatin1String(choice.name);
            // A name that is a number goes into JSON as a number: baud word 5 gives 9600, while
            // parity word 1 gives "odd". encodeBackupValue expects the same types, so the two must
            // change together.
            const std::optional<double> number = decimalNumber(text);
            return {text, number ? QJsonValue(*number) : QJsonValue(text), QString()};
        }
        return {QStringLiteral("unknown (%1)").arg(word), QJsonValue(), QStringLiteral("unknown value %1").arg(word)};
    }
    return {};
}

QJsonValue backupValue(const NamedSetting &setting, quint16 word)
{
    const DecodedSetting decoded = decodeSetting(setting, word);
    // Without the raw form an unlisted word would be saved as null and could not be restored. A
    // sensor fault is not a Choice and stays null, which encodeBackupValue refuses.
    if (decoded.json.isNull() && setting.kind == K::Choice)
        return QJsonObject{{QStringLiteral("raw"), int(word)}};
    return decoded.json;
}

// Checks the JSON type first, then passes the value as text to encodeSetting, so a restored number
// meets the same range and wholeness rules as a typed one. Only the raw form bypasses that, with
// its own range check.
EncodedSetting encodeBackupValue(const NamedSetting &setting, const QJsonValue &value)
{
    const QString name = QLatin1String(setting.name);
    const auto wrongType = [&name](const QString &what) {
        return EncodedSetting{std::nullopt, QStringLiteral("%1 holds %2").arg(name, what)};
    };
    if (value.isNull())
        return wrongType(QStringLiteral("no value (null)"));
    if (value.isObject() && setting.kind == K::Choice) {
        // A value the list has no name for, as the module held it.
        const QJsonValue raw = value.toObject().value(QStringLiteral("raw"));
        // A missing or non-numeric "raw" becomes -1 and fails the range test. The size test
        // refuses objects with further keys.
        const double n = raw.toDouble(-1);
        if (value.toObject().size() != 1 || !raw.isDouble() || n != std::floor(n) || n < 0 || n > 65535)
            return wrongType(QStringLiteral("an object other than {\"raw\": 0 to 65535}"));
        return {quint16(n), QString()};
    }
    // The type a backup writes: a number, or a list's name as text (speeds
    // and stop bits are numbers).
    bool wantsText = false;
    // The first name stands for the whole list: "PT100" means text, "300" means numbers. A list
    // must therefore not mix numeric and other names.
    if (setting.kind == K::Choice)
        wantsText = !decimalNumber(QLatin1String(setting.choices[0].name)).has_value();
    if (wantsText && !value.isString())
        return wrongType(QStringLiteral("%1 where a name is needed").arg(value.isDouble() ? QStringLiteral("a number")
                                                                                       : QStringLiteral("a value")));
    if (!wantsText && !value.isDouble())
        return wrongType(value.isString() ? QStringLiteral("text (\"%1\") where a number is needed").arg(value.toString())
                                          : QStringLiteral("a value that is not a number"));
    const QString text = value.isString() ? value.toString() : numberText(value.toDouble());
    // Passing true for asHeld lets a backup of a module set to 43000 be encoded again.
    return encodeSetting(setting, text, true);
}

// Why the module is out of reach after a restart with this value, or empty.
QString unreachableAfterRestart(const NamedSetting &named, quint16 word)
{
    // Works from the decoded name because the register holds a list position: baud word 8 becomes
    // "43000", and it is that speed BaudCode is asked about.
    const QString text = decodeSetting(named, word).text;
    const QString after = QStringLiteral("after its restart the module is out of reach of kv37ctl and the console "
                                         "until it is set back");
    if (QLatin1String(named.name) == QLatin1String("baud") && BaudCode(text.toInt()) < 0)
        return QStringLiteral("this computer's serial layer has no %1 bit/s; %2").arg(text, after);
    // Compares with the list's own name, so this text must stay equal to the entry in kStopBits.
    if (QLatin1String(named.name) == QLatin1String("stop-bits") && text == QLatin1String("1.5"))
        return QStringLiteral("no PC serial port runs 1.5 stop bits; %1").arg(after);
    return QString();
}
