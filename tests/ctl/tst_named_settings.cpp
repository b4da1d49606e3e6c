/*
 * Checks how named settings are turned into register values and back, without a port or a module.
 * For text typed by a user, the request built by kv37ctl's functions is compared with the one that
 * the console's button produces on a FakeForm, and intended differences are listed as departures.
 * Further tables check how register words are shown, that a backup restores the same word, and
 * which JSON types a backup may hold. kTwins links the two programs, so a new writable setting
 * needs an entry there.
 */
#include "commands.h"
#include "controls.h"
#include "fake_form.h"
#include "modbus_link.h"
#include "named_settings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QtTest>

namespace {

// The console's button that writes the same register, and the control it takes the value from.
struct Twin {
    const char *name;
    const char *command;
    const char *control;
    // Where one button serves both outputs, this position of DACch decides which register is
    // written: 0 for out1, 1 for out2.
    int channel;  // DACch position, -1 for none
};

const Twin kTwins[] = {
    {"offset1", "Command3", "just1", -1},          {"offset2", "Command13", "just2", -1},
    {"sensor-type", "Command26", "sensor_type", -1}, {"out1-high", "Command51", "ADCOUT1_H", 0},
    {"out2-high", "Command51", "ADCOUT1_H", 1},    {"out1-low", "Command53", "ADCOUT1_L", 0},
    {"out2-low", "Command53", "ADCOUT1_L", 1},     {"out1-value", "Command17", "DACOUTDATA", 0},
    {"out2-value", "Command17", "DACOUTDATA", 1},  {"out1-full-scale", "Command28", "DAC_FULL", 0},
    {"out2-full-scale", "Command28", "DAC_FULL", 1}, {"out1-mode", "Command41", "DAC_MODE", 0},
    {"out2-mode", "Command41", "DAC_MODE", 1},     {"address", "Command21", "fhGPRSaddr", -1},
    {"baud", "Command6", "bt", -1},                {"parity", "Command60", "usart_PS", -1},
    {"stop-bits", "Command64", "usart_stop", -1},
};

// A null result is meaningful: everyWritableSettingHasATwin() takes it to mean that the setting
// must be read-only.
const Twin *twinOf(const QString &name)
{
    for (const Twin &twin : kTwins) {
        if (name == QLatin1String(twin.name))
            return &twin;
    }
    return nullptr;
}

// Position of an item in one of the console's lists, -1 when it has none such.
int consoleItem(const char *control, const QString &item)
{
    for (int i = 0; i < kControlCount; ++i) {
        // The items are held in one string separated by bars, and the index found there is the
        // position the form expects. The match is exact, including case; a control without a list
        // falls through to -1.
        if (qstrcmp(kControls[i].name, control) == 0 && kControls[i].items)
            return int(QString::fromUtf8(kControls[i].items).split(QLatin1Char('|')).indexOf(item));
    }
    return -1;
}

// What the console sends for this input, without check bytes; empty when it refuses.
QString consoleRequest(const Twin &twin, const QString &input)
{
    // A fresh form for each request, so no position or text is left over from an earlier row.
    FakeForm form;
    // Station 0, the same as in ctlRequest(), or the first byte of the two requests would differ.
    form.apply({"Slaveaddr=0"});
    if (twin.channel >= 0)
        form.positions[QStringLiteral("DACch")] = twin.channel;
    // An input found in the control's list is set as a position, anything else as typed text. An
    // unknown item of a list therefore also goes in as text.
    const int item = consoleItem(twin.control, input);
    if (item >= 0)
        form.positions[QLatin1String(twin.control)] = item;
    else
        form.texts[QLatin1String(twin.control)] = input;
    runCommand(*findCommand(QLatin1String(twin.command)), form);
    // Only the first request counts. When the console refuses there is none, and value(0) then
    // gives an empty string instead of failing.
    return form.requests.value(0);
}

QString ctlRequest(const NamedSetting &setting, const QString &text)
{
    // The result holds either a word or an error. A refusal without an error becomes a text that
    // no request can equal, so a missing reason makes the comparison fail.
    const EncodedSetting encoded = encodeSetting(setting, text);
    if (!encoded.word) {
        if (encoded.error.isEmpty())
            return QStringLiteral("refused without a reason");
        return QString();
    }
    // The last two bytes are the CRC and are cut off, since the console's requests are recorded
    // without check bytes.
    const ByteBuffer frame = ModbusLink::writeRequest(0, setting.reg, *encoded.word);
    return GetHEXString(frame.left(frame.size() - 2));
}

} // namespace

class TestNamedSettings : public QObject
{
    Q_OBJECT

private slots:
    void everyWritableSettingHasATwin();
    void restartSettingsSaySo();
    void agreesWithTheConsole_data();
    void agreesWithTheConsole();
    void decoding_data();
    void decoding();
    void backupValues_data();
    void backupValues();
    void backupValueTypes_data();
    void backupValueTypes();
};

void TestNamedSettings::everyWritableSettingHasATwin()
{
    for (int i = 0; i < kNamedSettingCount; ++i) {
        const NamedSetting &setting = kNamedSettings[i];
        // The equality works both ways: a writable setting without a twin fails, and so does a
        // read-only setting that has one.
        QVERIFY2(setting.readOnly == !twinOf(QLatin1String(setting.name)), setting.name);
    }
}

// restore's note and --help's words about a restart must name the same settings.
void TestNamedSettings::restartSettingsSaySo()
{
    for (int i = 0; i < kNamedSettingCount; ++i) {
        const NamedSetting &setting = kNamedSettings[i];
        // The flag and the wording must agree in both directions, so changing one of them alone
        // fails here.
        QVERIFY2(setting.afterRestart == QString::fromUtf8(setting.meaning).contains("applied after a restart"),
                 setting.name);
    }
}

void TestNamedSettings::agreesWithTheConsole_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");     // as kv37ctl takes it
    QTest::addColumn<QString>("console");  // the console's text or list item for the same value
    QTest::addColumn<QString>("departure"); // empty: the same request; else kv37ctl's own ("-" refused)

    // When the console text is left out it is a null string and the typed text is used for both
    // sides. The test is for null, not for empty, because an empty string is an input in its own
    // right.
    const auto same = [](const char *name, const QString &text, const QString &console = QString()) {
        QTest::addRow("%s %s", name, qPrintable(text)) << name << text << (console.isNull() ? text : console) << "";
    };
    // The console gets the same text as kv37ctl. The last argument is the request expected from
    // kv37ctl, or "-" when it should refuse.
    const auto departs = [](const char *name, const QString &text, const char *ctl) {
        QTest::addRow("%s %s (departs)", name, qPrintable(text)) << name << text << text << ctl;
    };

    // Offsets are sent in tenths as a signed 16-bit number, so 3276.7 (32767) and -3276.8 (-32768)
    // are the outermost values, and their neighbours lie just beyond. The rest covers rounding,
    // exponents, blanks and text that is no number.
    for (const char *text : {"1.25", "1.35", "-0.5", " 12.5 ", "1e2", ".5", "3276.7", "3276.8", "-3276.8",
                             "-3276.9", "abc", "", "1,5", "inf", "nan", "0x10"})
        same("offset1", text);
    // The stated range holds before rounding: the console rounds these into it.
    departs("offset1", "-3276.85", "-");
    // 3276.74 is 32767.4 tenths and would round to a valid 32767, yet it lies above 3276.7 and is
    // refused.
    departs("offset2", "3276.74", "-");
    same("offset2", "-1.5");
    // Limits are written in tenths, as they are read: the console writes round(x) * 10.
    same("out1-high", "200");
    // 12.5 is 125 tenths, 00 7D. The console's way cannot give that, since it yields a multiple of
    // ten.
    departs("out1-high", "12.5", "00 06 02 1C 00 7D");
    departs("out2-high", "3276.7", "00 06 02 1D 7F FF");
    same("out2-high", "3276.8");
    // -3276.8 is -32768 tenths, which is 80 00, the lowest signed word.
    departs("out1-low", "-3276.8", "00 06 02 30 80 00");
    same("out2-low", "-5");
    for (const char *text : {"4000", "32767.5", "-32768", "x"})
        same("out1-value", text);
    same("out2-value", "-1");
    for (const char *text : {"1234", "-1", "40000"})
        same("out1-full-scale", text);
    same("out2-full-scale", "7");
    // A register of whole numbers takes whole numbers: the console rounds a fraction.
    for (const char *text : {"2.5", "3.5", "32767.4"})
        departs("out1-value", text, "-");
    // Full scale and address are whole-number registers as well, so a fraction is refused there
    // too.
    departs("out1-full-scale", "12.5", "-");
    departs("address", "17.5", "-");
    // The station address register is unsigned: no negative numbers.
    for (const char *text : {"17", "0", "300", "32767", "40000", "65535", "65536", "abc"})
        same("address", text);
    // Both negative numbers would fit a signed word, which is why they are tried here: -5 would be
    // sent as 65531.
    departs("address", "-5", "-");
    departs("address", "-300", "-");
    // Lists: kv37ctl's names for the console's items.
    same("sensor-type", "k", "K");
    // The spelling may differ in case between the two programs, but the code sent has to be the
    // same.
    same("sensor-type", "PT1000", "PT1000");
    same("sensor-type", "res", "RES");
    same("out1-mode", "4-20mA", "4~20MA");
    same("out2-mode", "0-20MA", "0~20MA");
    same("parity", "none", "NONE");
    same("parity", "even", "EVEN");
    same("stop-bits", "1", "1.0");
    same("stop-bits", "2", "2.0");
    same("baud", "300", "300");
    same("baud", "19200", "19200");
    same("baud", "56000", "56000");
    same("baud", "115200", "115200");
    // No PC port runs 1.5 stop bits; the console's speed list snaps 43000 back itself.
    departs("stop-bits", "1.5", "-");
    // The refusal concerns typed input only: backupValueTypes_data() shows that the same speed in
    // a backup is accepted.
    departs("baud", "43000", "-");
    // Values the console's lists do not hold.
    for (const char *text : {"X", "PT 100", ""})
        departs("sensor-type", text, "-");
    departs("baud", "9601", "-");
    departs("parity", "mark", "-");
}

void TestNamedSettings::agreesWithTheConsole()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QString, console);
    QFETCH(QString, departure);
    const NamedSetting *setting = findSetting(name);
    QVERIFY(setting);
    const QString ctl = ctlRequest(*setting, text);
    if (departure.isEmpty()) {
        // Two empty strings also agree, so a row under same covers inputs that both programs
        // refuse.
        QCOMPARE(ctl, consoleRequest(*twinOf(name), console));
    } else {
        QCOMPARE(ctl, departure == QLatin1String("-") ? QString() : departure);
        // For an item that the console's list does hold, the two requests must really differ; if
        // they do not, the row belongs under same.
        QVERIFY(ctl != consoleRequest(*twinOf(name), console) || consoleItem(twinOf(name)->control, console) < 0);
    }
}

void TestNamedSettings::decoding_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("word");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QJsonValue>("json");
    QTest::addColumn<QString>("status");

    // In a temperature channel the word F800 is the mark of a sensor fault, so there is no number
    // and the JSON value is null.
    QTest::newRow("sensor fault") << "ch1" << 0xF800 << "fault" << QJsonValue() << "fault";
    QTest::newRow("temperature") << "ch2" << 0x00FD << "25.3" << QJsonValue(25.3) << "";
    // 250 tenths are shown as "25", without a trailing ".0".
    QTest::newRow("whole temperature") << "module-temp" << 250 << "25" << QJsonValue(25) << "";
    QTest::newRow("negative temperature") << "ch1" << 0xFFF1 << "-1.5" << QJsonValue(-1.5) << "";
    // Offsets have no fault mark: 0xF800 is -2048 as a signed word and so -204.8.
    QTest::newRow("F800 is a value in an offset") << "offset1" << 0xF800 << "-204.8" << QJsonValue(-204.8) << "";
    QTest::newRow("limit in tenths") << "out1-high" << 125 << "12.5" << QJsonValue(12.5) << "";
    // The same word FFFF is -1 here and 65535 in the address below, depending on whether the
    // register is signed.
    QTest::newRow("full scale raw") << "out2-full-scale" << 0xFFFF << "-1" << QJsonValue(-1) << "";
    QTest::newRow("output value") << "out1-value" << 4000 << "4000" << QJsonValue(4000) << "";
    QTest::newRow("address unsigned") << "address" << 0xFFFF << "65535" << QJsonValue(65535) << "";
    QTest::newRow("id unsigned") << "id" << 0xB6E3 << "46819" << QJsonValue(46819) << "";
    QTest::newRow("sensor RES") << "sensor-type" << 0x1E << "RES" << QJsonValue("RES") << "";
    // A code without a name still shows its number in the text and the status, while the JSON
    // value stays null so that nobody takes it for a setting.
    QTest::newRow("sensor code unknown") << "sensor-type" << 0x05 << "unknown (5)" << QJsonValue() << "unknown value 5";
    QTest::newRow("stop bits 1.5") << "stop-bits" << 1 << "1.5" << QJsonValue(1.5) << "";
    QTest::newRow("stop bits 2") << "stop-bits" << 2 << "2" << QJsonValue(2) << "";
    QTest::newRow("speed 43000") << "baud" << 8 << "43000" << QJsonValue(43000) << "";
    QTest::newRow("speed 9600") << "baud" << 5 << "9600" << QJsonValue(9600) << "";
    // The speed register holds a position in a list, not the speed: 5 is 9600, 8 is 43000, and 12
    // lies past the end.
    QTest::newRow("speed beyond the list") << "baud" << 12 << "unknown (12)" << QJsonValue() << "unknown value 12";
    QTest::newRow("mode") << "out2-mode" << 1 << "4-20mA" << QJsonValue("4-20mA") << "";
    QTest::newRow("parity") << "parity" << 2 << "even" << QJsonValue("even") << "";
}

void TestNamedSettings::decoding()
{
    QFETCH(QString, name);
    QFETCH(int, word);
    QFETCH(QString, text);
    QFETCH(QJsonValue, json);
    QFETCH(QString, status);
    const NamedSetting &setting = *findSetting(name);
    // The table uses int so that words such as 0xF800 can be written plainly; the cast gives the
    // 16 bits that the register holds.
    const DecodedSetting d = decodeSetting(setting, quint16(word));
    QCOMPARE(d.text, text);
    QCOMPARE(d.json, json);
    QCOMPARE(d.status, status);
}

// What a backup stores is written back as the same register value.
void TestNamedSettings::backupValues_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("word");
    // Both sides of the sign change, 7FFF and 8000, are included, along with F800, which must not
    // be taken for a fault in these settings.
    for (int word : {0, 1, 5, 125, 0x7FFF, 0x8000, 0xF800, 0xFFF1, 0xFFFF}) {
        for (const char *name : {"offset1", "out2-low", "out1-value", "out1-full-scale", "address"})
            QTest::addRow("%s %04X", name, word) << name << word;
    }
    // Values the lists have no name for, and ones no PC port runs, as the module may hold them.
    for (int word : {0x00, 0x01, 0x10, 0x1E, 0x05, 0xFFFF})
        QTest::addRow("sensor-type %02X", word) << "sensor-type" << word;
    // Position 12 has no speed to its name, and 8 is one that typed input may not choose. Both
    // must survive, or a restore would change the module.
    for (int word : {0, 5, 8, 9, 11, 12})
        QTest::addRow("baud %d", word) << "baud" << word;
    for (int word : {0, 1, 2, 3})
        QTest::addRow("stop-bits %d", word) << "stop-bits" << word;
    for (int word : {0, 1, 7})
        QTest::addRow("out2-mode %d", word) << "out2-mode" << word;
}

void TestNamedSettings::backupValues()
{
    QFETCH(QString, name);
    QFETCH(int, word);
    const NamedSetting &setting = *findSetting(name);
    // A word without a name has to be saved in some form that leads back to it, which
    // decodeSetting's null would not do.
    const QJsonValue saved = backupValue(setting, quint16(word));
    // Through the file's text, as restore reads it.
    const QJsonValue read = QJsonDocument::fromJson(QJsonDocument(QJsonObject{{"v", saved}}).toJson()).object().value("v");
    const EncodedSetting again = encodeBackupValue(setting, read);
    // The optional word is checked before it is read below, and the reason for a refusal is
    // printed if it is empty.
    QVERIFY2(again.word, qPrintable(again.error));
    QCOMPARE(int(*again.word), word);
}

// What a backup may hold for a setting: the type backup writes, nothing else.
void TestNamedSettings::backupValueTypes_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("json");   // the value as the file holds it
    // -1 can stand for a refusal because a register word lies between 0 and 65535.
    QTest::addColumn<int>("word");          // -1: refused
    QTest::addColumn<QString>("error");

    // -1.5 is -15 tenths, which is FFF1 as a 16-bit word.
    QTest::newRow("tenths") << "offset1" << QByteArray("-1.5") << 0xFFF1 << "";
    QTest::newRow("null") << "offset1" << QByteArray("null") << -1 << "offset1 holds no value (null)";
    QTest::newRow("number as text") << "offset1" << QByteArray("\"2.5\"") << -1 << "where a number is needed";
    QTest::newRow("true") << "out1-value" << QByteArray("true") << -1 << "a value that is not a number";
    QTest::newRow("array") << "out1-value" << QByteArray("[1]") << -1 << "a value that is not a number";
    QTest::newRow("fraction of a whole") << "out1-value" << QByteArray("1.7") << -1 << "not a whole number";
    QTest::newRow("whole") << "out1-value" << QByteArray("-2") << 0xFFFE << "";
    QTest::newRow("address fraction") << "address" << QByteArray("0.5") << -1 << "not a whole number";
    // This is -32768.5 tenths, half a step below the lowest word, and the range is checked before
    // any rounding.
    QTest::newRow("beyond the range") << "out2-low" << QByteArray("-3276.85") << -1 << "out of range";
    QTest::newRow("name") << "sensor-type" << QByteArray("\"k\"") << 0x10 << "";
    // 16 is 0x10, the code of K, but a bare number is refused so that a code cannot pass for a
    // name.
    QTest::newRow("name as a number") << "sensor-type" << QByteArray("16") << -1 << "a number where a name is needed";
    QTest::newRow("speed as a number") << "baud" << QByteArray("19200") << 6 << "";
    QTest::newRow("speed as text") << "baud" << QByteArray("\"19200\"") << -1 << "where a number is needed";
    // Accepted as position 8, unlike typed input, because a backup has to give back what the
    // module held.
    QTest::newRow("speed no PC runs") << "baud" << QByteArray("43000") << 8 << "";
    QTest::newRow("1.5 stop bits") << "stop-bits" << QByteArray("1.5") << 1 << "";
    // The raw form carries a code that has no name. It takes a whole number of at most 16 bits, as
    // the next two rows show.
    QTest::newRow("raw") << "parity" << QByteArray("{\"raw\": 7}") << 7 << "";
    QTest::newRow("raw beyond 16 bits") << "parity" << QByteArray("{\"raw\": 65536}") << -1 << "an object other than";
    QTest::newRow("raw fraction") << "parity" << QByteArray("{\"raw\": 1.5}") << -1 << "an object other than";
    // A numeric setting can express every word as a number, so it has no use for the raw form and
    // refuses it.
    QTest::newRow("raw for a number") << "offset1" << QByteArray("{\"raw\": 7}") << -1 << "not a number";
}

void TestNamedSettings::backupValueTypes()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, json);
    QFETCH(int, word);
    QFETCH(QString, error);
    // The value is wrapped in an object since QJsonDocument is meant for a whole object or array,
    // and this is also how a backup holds it.
    const QJsonValue value = QJsonDocument::fromJson("{\"v\": " + json + "}").object().value("v");
    const EncodedSetting encoded = encodeBackupValue(*findSetting(name), value);
    QCOMPARE(encoded.word ? int(*encoded.word) : -1, word);
    // An empty expected error is contained in any text, so for accepted rows the word above is the
    // real check.
    QVERIFY2(encoded.error.contains(error), qPrintable(encoded.error));
}

QTEST_GUILESS_MAIN(TestNamedSettings)
#include "tst_named_settings.moc"
