#pragma once

#include <QString>
#include <optional>

class QSettings;

// The console speaks Chinese, the language its texts are written in, or
// English from the translation built into the program.
enum class Language { Chinese, English };

// "zh" or "en", as --lang and the settings spell them; nullopt for anything else.
std::optional<Language> languageFromCode(const QString &code);
QString languageCode(Language language);

// The language the technician chose last (stored under "Language"), Chinese without a choice.
Language storedLanguage(const QSettings &settings);
void storeLanguage(QSettings &settings, Language language);

// Installs the translation for language into the running application; Chinese
// needs none. False if the translation could not be loaded.
bool installLanguage(Language language);
// The language installed by installLanguage, Chinese before any call.
Language currentLanguage();
