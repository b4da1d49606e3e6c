#include "resources.h"

#include <QtGlobal>

void initKv37Resources()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    Q_INIT_RESOURCE(resources);
}

#include <QFontDatabase>
#include <QStringList>

QFont simSunFont(double points, bool bold)
{
    // Ask for SimSun only where it exists: elsewhere fontconfig would quietly
    // substitute a Latin face. Zen Hei first: Micro Hei draws ℃ blank.
    QStringList families;
    const QStringList installed = QFontDatabase::families();
    for (const QString &name : {QStringLiteral("SimSun"), QStringLiteral("宋体"), QStringLiteral("NSimSun")}) {
        if (installed.contains(name))
            families << name;
    }
    families << QStringLiteral("WenQuanYi Zen Hei") << QStringLiteral("WenQuanYi Micro Hei")
             << QStringLiteral("Noto Sans CJK SC") << QStringLiteral("Droid Sans Fallback");
    QFont font;
    font.setFamilies(families);
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}
