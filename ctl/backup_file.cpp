/*
 * Turns the bytes of a backup into a Plan of register writes, or into one reason for refusing it.
 * read goes from the coarse to the fine: size, JSON syntax, format mark, doubled keys, version,
 * then setting by setting; the first failure ends it with no steps left in the plan. Qt's parser
 * supplies the values, while a small scanner of the raw text, built on stringAt, finds what the
 * parser does not tell: which key a refused value belongs to, and whether a key occurs twice.
 * Settings the file lacks are no failure but a note.
 */
#include "backup_file.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace BackupFile {

namespace {

// Reads the JSON string that starts at text[at] (a quote), decoded; `at`
// ends past its closing quote. Tolerates a text cut short.
QString stringAt(const QByteArray &text, int &at)
{
    // Bytes are gathered as UTF-8 and decoded once at the end, so a character of several bytes is
    // not split.
    QByteArray raw;
    ++at;
    while (at < text.size() && text.at(at) != '"') {
        if (text.at(at) == '\\' && at + 1 < text.size()) {
            const char c = text.at(at + 1);
            if (c == 'u' && at + 5 < text.size()) {
                bool ok = false;
                const ushort code = text.mid(at + 2, 4).toUShort(&ok, 16);
                raw += QString(QChar(ok ? code : 0xFFFD)).toUtf8();
                at += 6;
                continue;
            }
            static const char from[] = "\"\\/bfnrt";
            static const char to[] = "\"\\/\b\f\n\r\t";
            // The two tables run in parallel: n is found at index 5, where the other holds the
            // line feed. strchr also finds the terminating zero, so a zero byte is excluded by the
            // test of c. An unknown escape keeps its character.
            const char *p = std::strchr(from, c);
            raw += p && c ? to[p - from] : c;
            at += 2;
            continue;
        }
        raw += text.at(at++);
    }
    // On a text cut short this leaves `at` one past the end, so callers must compare it with < and
    // not with !=.
    ++at;
    return QString::fromUtf8(raw);
}

// The key of `settings` whose value is at the byte offset, for a message
// about a value the JSON parser refused; empty when the offset is elsewhere.
QString keyBefore(const QByteArray &text, int offset)
{
    QString last;
    for (int at = 0; at < text.size() && at < offset;) {
        if (text.at(at) != '"') {
            ++at;
            continue;
        }
        // Reading strings whole keeps a colon or a quote inside a value from being mistaken for
        // structure. Only a string followed by a colon counts as a key: in {"a":1,"b":NaN} an
        // offset at the N gives b.
        const QString s = stringAt(text, at);
        int next = at;
        while (next < text.size() && std::isspace(uchar(text.at(next))))
            ++next;
        if (next < text.size() && text.at(next) == ':')
            last = s;
    }
    return last;
}

QString versionProblem(const QJsonValue &version)
{
    if (version.isUndefined())
        return QStringLiteral("it names no \"version\"");
    if (!version.isDouble())
        return QStringLiteral("its \"version\" is not a number");
    const double v = version.toDouble();
    // Tested before the comparison with kVersion, so that 1.5 is called a fraction and not an
    // unknown version.
    if (v != std::floor(v))
        return QStringLiteral("its version %1 is not a whole number").arg(v);
    if (v != kVersion)
        return QStringLiteral("a backup of version %1, which this kv37ctl does not know (it knows %2)")
            .arg(v).arg(kVersion);
    return QString();
}

} // namespace

QString doubledKey(const QByteArray &json)
{
    // One open bracket of the text. An array has no keys, so its strings are skipped and it adds
    // no name to the path.
    struct Level {
        bool object;
        bool expectKey;
        QString key;  // the last key read at this level
        QSet<QString> keys;
    };
    QList<Level> levels;
    const auto path = [&levels](const QString &key) {
        QStringList names;
        // The innermost level is left out, because its name is the key passed in. In
        // {"settings":{"offset1":1,"offset1":2}} the outer level holds "settings", which gives
        // "settings.offset1".
        for (int i = 0; i + 1 < levels.size(); ++i) {
            if (levels.at(i).object)
                names << levels.at(i).key;
        }
        names << key;
        return names.join(QLatin1Char('.'));
    };
    for (int at = 0; at < json.size();) {
        const char c = json.at(at);
        if (c == '"') {
            const QString s = stringAt(json, at);
            if (!levels.isEmpty() && levels.last().object && levels.last().expectKey) {
                Level &level = levels.last();
                if (level.keys.contains(s))
                    return path(s);
                level.keys.insert(s);
                level.key = s;
                // The next string at this level is a value and not a key, until a comma sets the
                // flag again.
                level.expectKey = false;
            }
            continue;
        }
        if (c == '{' || c == '[')
            levels.append(Level{c == '{', c == '{', QString(), {}});
        else if ((c == '}' || c == ']') && !levels.isEmpty())
            levels.removeLast();
        else if (c == ',' && !levels.isEmpty() && levels.last().object)
            levels.last().expectKey = true;
        ++at;
    }
    return QString();
}

Plan read(const QByteArray &content)
{
    Plan plan;
    // Takes back the steps and notes gathered so far, so a file refused at its last setting leaves
    // nothing to write.
    const auto refuse = [&plan](const QString &why) {
        plan.error = why;
        plan.steps.clear();
        plan.notes.clear();
        return plan;
    };
    if (content.size() > kLargestBytes)
        return refuse(QStringLiteral("larger than any kv37ctl backup (more than %1 bytes)").arg(kLargestBytes));
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(content, &parseError);
    if (doc.isNull()) {
        // A value the parser cannot take (NaN, 1e309) is named with its setting.
        const QString key = keyBefore(content, parseError.offset);
        return refuse(QStringLiteral("not a kv37ctl backup: %1 at byte %2%3")
                          .arg(parseError.errorString())
                          .arg(parseError.offset)
                          .arg(key.isEmpty() ? QString() : QStringLiteral(" (the value of \"%1\")").arg(key)));
    }
    const QJsonObject backup = doc.object();
    // A missing format, or one that is not a string, reads as an empty string and fails the
    // comparison like a foreign one.
    if (!doc.isObject() || backup.value(QStringLiteral("format")).toString() != QLatin1String(kFormat)
        || !backup.value(QStringLiteral("settings")).isObject())
        return refuse(QStringLiteral("not a kv37ctl backup"));
    // JSON objects keep the last of a doubled key: the file is refused instead of guessed at.
    if (const QString doubled = doubledKey(content); !doubled.isEmpty())
        return refuse(QStringLiteral("\"%1\" is named twice").arg(doubled));
    if (const QString problem = versionProblem(backup.value(QStringLiteral("version"))); !problem.isEmpty())
        return refuse(problem);

    const QJsonObject settings = backup.value(QStringLiteral("settings")).toObject();
    if (settings.isEmpty())
        return refuse(QStringLiteral("the backup holds no settings"));
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        // Settings are compared below by this pointer, not by the key's text: doubledKey sees only
        // keys that are spelled alike.
        const NamedSetting *named = findSetting(it.key());
        if (!named)
            return refuse(QStringLiteral("unknown setting \"%1\"").arg(it.key()));
        if (named->readOnly)
            return refuse(QStringLiteral("%1 is read only").arg(it.key()));
        // Two spellings of one setting.
        if (std::any_of(plan.steps.begin(), plan.steps.end(), [named](const Step &s) { return s.setting == named; }))
            return refuse(QStringLiteral("%1 is named twice").arg(QLatin1String(named->name)));
        // The value is encoded while the plan is read, so one that does not fit its setting
        // refuses the file before any step is carried out.
        const EncodedSetting encoded = encodeBackupValue(*named, it.value());
        if (!encoded.word)
            return refuse(encoded.error);
        plan.steps << Step{named, *encoded.word};
        const QString name = QLatin1String(named->name);
        // An object stands for a raw value without a name. It gets only this note and is not asked
        // about its reach after a restart.
        if (it.value().isObject())
            plan.notes << QStringLiteral("%1 holds a value its list has no name for (%2): written as it is")
                              .arg(name).arg(*encoded.word);
        else if (const QString reach = unreachableAfterRestart(*named, *encoded.word); !reach.isEmpty())
            plan.notes << QStringLiteral("%1 %2 is restored as the module held it, but %3")
                              .arg(name, decodeSetting(*named, *encoded.word).text, reach);
    }
    // In the register map's order, whatever the file's.
    std::sort(plan.steps.begin(), plan.steps.end(), [](const Step &a, const Step &b) { return a.setting < b.setting; });
    // Runs over the writable settings only, since read-only ones are refused above and could not
    // be restored.
    for (const NamedSetting *named : writableSettings()) {
        if (std::none_of(plan.steps.begin(), plan.steps.end(), [named](const Step &s) { return s.setting == named; }))
            plan.missing << QLatin1String(named->name);
    }
    if (!plan.missing.isEmpty())
        plan.notes << QStringLiteral("the backup holds no value for %1: left as the module holds them")
                          .arg(plan.missing.join(QStringLiteral(", ")));
    return plan;
}

} // namespace BackupFile
