#pragma once

#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <optional>

// The module's registers by name, with the scaling the console applies.
enum class SettingKind {
    Temperature,  // tenths of a degree; kSensorFault marks a broken sensor
    Tenths,       // written as round(x * 10), signed 16 bits
    Whole,        // written as round(x), signed 16 bits
    Unsigned,     // a whole number 0..65535
    Choice,       // a name from the setting's list
};

struct SettingChoice {
    const char *name;
    quint16 value;
    bool writable;  // false: shown when read, refused when written
};

struct NamedSetting {
    const char *name;
    quint16 reg;
    SettingKind kind;
    bool readOnly;
    bool afterRestart;             // the module applies a write when it restarts
    const SettingChoice *choices;  // Choice only
    int choiceCount;
    const char *meaning;           // for --help and the manual page
};

extern const NamedSetting kNamedSettings[];
extern const int kNamedSettingCount;

// By name, case-insensitively; nullptr for an unknown name.
const NamedSetting *findSetting(const QString &name);
QStringList settingNames();
// The settings a backup holds: every one that can be written.
QList<const NamedSetting *> writableSettings();
// The settings in runs of neighbouring registers, in the order given: each
// run is one read. Registers that do not follow each other start a new run.
QList<QList<const NamedSetting *>> neighbourRuns(const QList<const NamedSetting *> &settings);
// The names a Choice setting takes, for messages.
QStringList choiceNames(const NamedSetting &setting);

// The register value for a text, or the reason it is refused. A number must
// lie within the setting's range before it is rounded, and be whole where
// the register holds whole numbers. `asHeld`: a list value no PC port can
// use (speed 43000, 1.5 stop bits) is taken, as a module may hold it.
struct EncodedSetting {
    std::optional<quint16> word;
    QString error;
};
EncodedSetting encodeSetting(const NamedSetting &setting, const QString &text, bool asHeld = false);

// A register value as a script sees it. A sensor fault or a value that the
// setting's list does not name has a null json value and a status.
struct DecodedSetting {
    QString text;       // "25.3", "PT100", "fault", "unknown (5)"
    QJsonValue json;    // number, name or null
    QString status;     // empty when the value is fine: "fault", "unknown value 5"
};
DecodedSetting decodeSetting(const NamedSetting &setting, quint16 word);

// A register value as a backup holds it: what decodeSetting gives, or for a
// value that the setting's list has no name for, {"raw": value}.
QJsonValue backupValue(const NamedSetting &setting, quint16 word);
// A backup's value back as the register value, or why it is refused: a
// value of the wrong type (a number as text, null), or one encodeSetting
// (asHeld) refuses.
EncodedSetting encodeBackupValue(const NamedSetting &setting, const QJsonValue &value);

// Why the module is out of reach after a restart with this value, or empty.
QString unreachableAfterRestart(const NamedSetting &named, quint16 word);
