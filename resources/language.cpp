#include "language.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTranslator>

namespace {

const char kSettingsKey[] = "Language";

Language g_current = Language::Chinese;

} // namespace

std::optional<Language> languageFromCode(const QString &code)
{
    const QString lower = code.trimmed().toLower();
    if (lower == QLatin1String("zh"))
        return Language::Chinese;
    if (lower == QLatin1String("en"))
        return Language::English;
    return std::nullopt;
}

QString languageCode(Language language)
{
    return language == Language::English ? QStringLiteral("en") : QStringLiteral("zh");
}

Language storedLanguage(const QSettings &settings)
{
    return languageFromCode(settings.value(QLatin1String(kSettingsKey)).toString()).value_or(Language::Chinese);
}

void storeLanguage(QSettings &settings, Language language)
{
    settings.setValue(QLatin1String(kSettingsKey), languageCode(language));
}

bool installLanguage(Language language)
{
    // One translator for the program's life: switching drops the previous one.
    static QTranslator *translator = nullptr;
    if (translator) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
        translator = nullptr;
    }
    g_current = Language::Chinese;
    if (language == Language::Chinese)
        return true;
    auto *loaded = new QTranslator;
    if (!loaded->load(QStringLiteral(":/i18n/kv37console_en.qm")) || !QCoreApplication::installTranslator(loaded)) {
        delete loaded;
        return false;
    }
    translator = loaded;
    g_current = language;
    return true;
}

Language currentLanguage()
{
    return g_current;
}
