// The backup file as restore reads it. The input is the file's bytes:
// - it is refused, or taken with one step per setting, each writable, in the
//   register map's order;
// - a file taken holds no key twice in any object (JSON would keep the last);
// - a taken plan written back as a backup reads as the same plan.

#include "backup_file.h"
#include "fuzz_support.h"

#include <QJsonDocument>
#include <QJsonObject>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    checkOracle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray content(reinterpret_cast<const char *>(data), int(size));
    const BackupFile::Plan plan = BackupFile::read(content);
    if (!plan.ok()) {
        FUZZ_CHECK(plan.steps.isEmpty() && !plan.error.isEmpty(), plan.error);
        return 0;
    }
    FUZZ_CHECK(BackupFile::doubledKey(content).isEmpty(), QString::fromUtf8(content.left(200)));
    FUZZ_CHECK(!plan.steps.isEmpty(), QStringLiteral("taken with nothing to write"));
    QJsonObject settings;
    for (int i = 0; i < plan.steps.size(); ++i) {
        const BackupFile::Step &step = plan.steps.at(i);
        FUZZ_CHECK(!step.setting->readOnly, QLatin1String(step.setting->name));
        FUZZ_CHECK(i == 0 || plan.steps.at(i - 1).setting < step.setting, QLatin1String(step.setting->name));
        settings.insert(QLatin1String(step.setting->name), backupValue(*step.setting, step.word));
    }
    const QJsonObject backup{{QStringLiteral("format"), QLatin1String(BackupFile::kFormat)},
                             {QStringLiteral("version"), BackupFile::kVersion},
                             {QStringLiteral("settings"), settings}};
    const BackupFile::Plan again = BackupFile::read(QJsonDocument(backup).toJson());
    FUZZ_CHECK(again.ok() && again.steps.size() == plan.steps.size(), again.error);
    for (int i = 0; i < plan.steps.size(); ++i)
        FUZZ_CHECK(again.steps.at(i).setting == plan.steps.at(i).setting && again.steps.at(i).word == plan.steps.at(i).word,
                   QLatin1String(plan.steps.at(i).setting->name));
    return 0;
}
