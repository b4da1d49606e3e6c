/*
 * Turns the two languages into their codes and back, keeps the choice in the settings and swaps
 * the running application's translator. The shared state is g_english, set while the English
 * translator is installed; currentLanguage reads it, not the settings. Storing a choice and
 * installing it are separate steps.
 */
#include "language.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTranslator>

namespace {

const char kSettingsKey[] = "Language";

// The English translation while it is installed; Chinese needs none.
QTranslator *g_english = nullptr;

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
    // A missing or unknown value, say "fr", falls back to Chinese.
    return languageFromCode(settings.value(QLatin1String(kSettingsKey)).toString()).value_or(Language::Chinese);
}

void storeLanguage(QSettings &settings, Language language)
{
    settings.setValue(QLatin1String(kSettingsKey), languageCode(language));
}

bool installLanguage(Language language)
{
    // The old translator goes first, so repeated calls never stack two, and a failed load leaves
    // the application in Chinese.
    if (g_english) {
        QCoreApplication::removeTranslator(g_english);
        delete g_english;
        g_english = nullptr;
    }
    if (language == Language::Chinese)
        return true;
    auto *loaded = new QTranslator;
    if (!loaded->load(QStringLiteral(":/i18n/kv37console_en.qm")) || !QCoreApplication::installTranslator(loaded)) {
        delete loaded;
        return false;
    }
    g_english = loaded;
    return true;
}

Language currentLanguage()
{
    return g_english ? Language::English : Language::Chinese;
}
