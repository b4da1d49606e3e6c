/*
 * Checks the English .ts file against the program's sources and against what the program shows.
 * readTs turns such a file into a list of messages, and each test works from that list: one after
 * lupdate has brought a scratch copy up to date with the sources, one comparing texts with their
 * translations, one looking a sample up through the installed language. No test needs another to
 * have run before it.
 */
#include "language.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

namespace {

struct Message {
    QString context;
    QString source;
    QString translation;
    QString type;  // "unfinished", "vanished", "obsolete" or empty
};

// Messages come back in file order. A file that cannot be opened gives an empty list, and
// malformed XML ends the loop, leaving the messages read so far.
QList<Message> readTs(const QString &path)
{
    QList<Message> messages;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return messages;
    QXmlStreamReader xml(&file);
    QString context;
    Message message;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("name"))
            context = xml.readElementText();
        else if (xml.name() == QLatin1String("message"))
            message = Message{context, {}, {}, {}};
        else if (xml.name() == QLatin1String("source"))
            message.source = xml.readElementText();
        else if (xml.name() == QLatin1String("translation")) {
            // The attribute is read first: readElementText moves the reader on to the end tag,
            // which has no attributes.
            message.type = xml.attributes().value(QLatin1String("type")).toString();
            message.translation = xml.readElementText();
            // The translation completes an entry, so its source has to stand before it, as it does
            // in .ts files.
            messages << message;
        }
    }
    return messages;
}

QStringList placeholders(const QString &text)
{
    static const QRegularExpression number(QStringLiteral("%\\d+"));
    QStringList found;
    for (auto it = number.globalMatch(text); it.hasNext();)
        found << it.next().captured();
    // Sorted because a translation may reorder its placeholders: "%2 of %1" matches "%1: %2".
    // Repeats stay in the list, so using %1 twice does not match using it once.
    found.sort();
    return found;
}

const QRegularExpression &chinese()
{
    // Besides the ideographs, the ranges take in CJK punctuation and full-width forms, so a
    // leftover full-width colon counts too.
    static const QRegularExpression han(QStringLiteral("[\\x{3000}-\\x{303F}\\x{4E00}-\\x{9FFF}\\x{FF00}-\\x{FFEF}]"));
    return han;
}

} // namespace

class TestTranslation : public QObject
{
    Q_OBJECT

private slots:
    void everyTextOfTheSourcesHasItsEnglish();
    void englishKeepsEveryPlaceholder();
    void theBuiltInTranslationLoads();
};

// A text added to a window without its English, or one left behind in the
// .ts file after its window dropped it, fails here (refresh with the
// update_translations target, then translate in Qt Linguist).
void TestTranslation::everyTextOfTheSourcesHasItsEnglish()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString copy = dir.filePath(QStringLiteral("check.ts"));
    // lupdate rewrites the file it is given, so it gets a copy and the source tree stays
    // untouched.
    QVERIFY(QFile::copy(QStringLiteral(KV37_TS_FILE), copy));
    // The copy inherits the original's permissions, and lupdate could not write to it if the
    // sources are read-only.
    QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner);
    QProcess lupdate;
    lupdate.start(QStringLiteral(KV37_LUPDATE), {QStringLiteral("-locations"), QStringLiteral("none"),
                                                 QStringLiteral("@") + QStringLiteral(KV37_UI_SOURCES),
                                                 QStringLiteral("-ts"), copy});
    QVERIFY(lupdate.waitForFinished(120000));
    // A failed run could leave the copy as it was, and the test would then judge the old state.
    QVERIFY2(lupdate.exitCode() == 0, lupdate.readAllStandardError().constData());

    QStringList missing;
    QStringList stale;
    for (const Message &m : readTs(copy)) {
        // Tested first, so that a dropped text with an empty translation is reported as stale, not
        // as missing.
        if (m.type == QLatin1String("vanished") || m.type == QLatin1String("obsolete"))
            stale << m.context + QStringLiteral(": ") + m.source;
        else if (m.type == QLatin1String("unfinished") || m.translation.isEmpty())
            missing << m.context + QStringLiteral(": ") + m.source;
    }
    QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("texts without English:\n") + missing.join('\n')));
    QVERIFY2(stale.isEmpty(), qPrintable(QStringLiteral("texts no window uses any more:\n") + stale.join('\n')));
}

void TestTranslation::englishKeepsEveryPlaceholder()
{
    const QList<Message> messages = readTs(QStringLiteral(KV37_TS_FILE));
    // With an empty list the loop would check nothing and the test would pass.
    QVERIFY(!messages.isEmpty());
    for (const Message &m : messages) {
        if (m.type == QLatin1String("vanished") || m.type == QLatin1String("obsolete"))
            continue;
        QVERIFY2(placeholders(m.translation) == placeholders(m.source), qPrintable(m.source + " / " + m.translation));
        QVERIFY2(!m.translation.contains(chinese()), qPrintable(m.source + " / " + m.translation));
    }
}

void TestTranslation::theBuiltInTranslationLoads()
{
    const QList<Message> messages = readTs(QStringLiteral(KV37_TS_FILE));
    QVERIFY(!messages.isEmpty());
    const Message &sample = messages.first();
    QVERIFY(installLanguage(Language::English));
    QCOMPARE(currentLanguage(), Language::English);
    QCOMPARE(QCoreApplication::translate(sample.context.toUtf8().constData(), sample.source.toUtf8().constData()),
             sample.translation);
    QVERIFY(installLanguage(Language::Chinese));
    // With no translation found, translate returns the source text itself, so getting it back
    // shows that the English is no longer in use.
    QCOMPARE(QCoreApplication::translate(sample.context.toUtf8().constData(), sample.source.toUtf8().constData()),
             sample.source);
}

QTEST_GUILESS_MAIN(TestTranslation)
#include "tst_translation.moc"
