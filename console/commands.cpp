/*
 * Turns a button press into a request in hex text and a reply into field contents, both driven by
 * constant tables. runCommand looks at one row: prepareCommand checks and encodes the inputs,
 * clearCommandFields empties the fields, and the form sends the request with the row's code. When
 * the answer comes, decodeReply takes that same code to find which fields to fill and how. Nothing
 * is remembered here between the two, so the caller must hand the code back with the reply. The
 * window is reached through CommandForm alone, by control name.
 */
#include "commands.h"

#include <QCoreApplication>
#include <charconv>
#include <cmath>
#include <optional>

namespace {

// The macro marks the text for translation but leaves it as it is; prepareCommand looks the
// translation up when it prompts, under the same context "Commands".
constexpr char kSelectPrompt[] = QT_TRANSLATE_NOOP("Commands", "请先选择");
constexpr char kChannelPrompt[] = QT_TRANSLATE_NOOP("Commands", "请先选择通道");
// Serves two failures: text that is no number, and a number too large or too small for its
// encoding.
constexpr char kValuePrompt[] = QT_TRANSLATE_NOOP("Commands", "请先输入正确的数据值");
// The largest station address whose quotient by 256 fits the high byte.
constexpr double kAddressLimit = 65535;

using E = Encoding;

} // namespace

// clang-format off
const CommandRow kCommandRows[] = {
    // control     caption           channel clears                    code request                            RR    values
    {"Command8",  QT_TRANSLATE_NOOP("Controls", "读取"),            false, {"CH1"},                   2,  "03 00 28 00 01",                  0,    {}},
    {"Command9",  QT_TRANSLATE_NOOP("Controls", "读取"),            false, {"CH2"},                   3,  "03 00 29 00 01",                  0,    {}},
    {"Command12", QT_TRANSLATE_NOOP("Controls", "读取所有"),        false, {"CH1", "CH2"},            6,  "03 00 28 00 02",                  0,    {}},
    {"Command3",  QT_TRANSLATE_NOOP("Controls", "设置"),            false, {},                        0,  "06 01 F4 HH LL",                  0,    {{E::Tenths, "just1"}}},
    {"Command2",  QT_TRANSLATE_NOOP("Controls", "读取"),            false, {"just1"},                 31, "03 01 F4 00 01",                  0,    {}},
    {"Command26", QT_TRANSLATE_NOOP("Controls", "设置"),            false, {},                        0,  "06 00 07 00 TT",                  0,    {{E::SensorType, "sensor_type"}}},
    {"Command27", QT_TRANSLATE_NOOP("Controls", "读取"),            false, {"sensor_type"},           36, "03 00 07 00 01",                  0,    {}},
    {"Command25", QT_TRANSLATE_NOOP("Controls", "读取"),            false, {},                        8,  "03 00 05 00 01",                  0,    {}},
    {"Command51", QT_TRANSLATE_NOOP("Controls", "DAC上限设置"),     true,  {},                        0,  "06 02 RR HH LL",                  0x1C, {{E::WholeTenths, "ADCOUT1_H"}}},
    {"Command50", QT_TRANSLATE_NOOP("Controls", "读取"),            true,  {"ADCOUT1_H"},             29, "03 02 RR 00 01",                  0x1C, {}},
    {"Command53", QT_TRANSLATE_NOOP("Controls", "DAC下限设置"),     true,  {},                        0,  "06 02 RR HH LL",                  0x30, {{E::WholeTenths, "ADCOUT1_L"}}},
    {"Command52", QT_TRANSLATE_NOOP("Controls", "读取"),            true,  {"ADCOUT1_L"},             30, "03 02 RR 00 01",                  0x30, {}},
    {"Command17", QT_TRANSLATE_NOOP("Controls", "DAC输出值设置"),   true,  {},                        0,  "06 01 RR HH LL",                  0xA4, {{E::Whole, "DACOUTDATA"}}},
    {"Command28", QT_TRANSLATE_NOOP("Controls", "DAC满量程修正"),   true,  {},                        0,  "06 01 RR HH LL",                  0xB8, {{E::Whole, "DAC_FULL"}}},
    {"Command18", QT_TRANSLATE_NOOP("Controls", "读取"),            true,  {"DAC_FULL"},              22, "03 01 RR 00 01",                  0xB8, {}},
    {"Command41", QT_TRANSLATE_NOOP("Controls", "设置输出模式"),    true,  {},                        0,  "06 02 RR 00 MM",                  0x44, {{E::Position, "DAC_MODE"}}},
    {"Command40", QT_TRANSLATE_NOOP("Controls", "读取"),            true,  {"DAC_MODE"},              21, "03 02 RR 00 01",                  0x44, {}},
    {"Command16", QT_TRANSLATE_NOOP("Controls", "进入调试模式"),    false, {},                        4,  "06 01 0A HH LL",                  0,    {{E::EnterKey, nullptr}}},
    {"Command38", QT_TRANSLATE_NOOP("Controls", "退出调试模式"),    false, {},                        0,  "06 01 0A HH LL",                  0,    {{E::LeaveKey, nullptr}}},
    {"Command24", QT_TRANSLATE_NOOP("Controls", "Reset"),           false, {"just1", "just2"},        0,  nullptr,                           0,    {}, "0"},
    // controls that the window never shows
    {"Command13", QT_TRANSLATE_NOOP("Controls", "设置"),            false, {},                        0,  "06 01 F5 HH LL",                  0,    {{E::Tenths, "just2"}}},
    {"Command14", QT_TRANSLATE_NOOP("Controls", "读取"),            false, {"just2"},                 32, "03 01 F5 00 01",                  0,    {}},
    {"Command19", QT_TRANSLATE_NOOP("Controls", "设置所有"),        false, {},                        0,  "10 01 F4 00 02 04 H1 L1 H2 L2",   0,    {{E::Tenths, "just1"}, {E::Tenths, "just2"}}},
    {"Command22", QT_TRANSLATE_NOOP("Controls", "读取所有"),        false, {"just1", "just2"},        35, "03 01 F4 00 02",                  0,    {}},
    {"Command36", QT_TRANSLATE_NOOP("Controls", "读取"),            false, {"random_ID"},             11, "03 00 21 00 01",                  0,    {}},
    {"Command60", QT_TRANSLATE_NOOP("Controls", "设置"),            false, {},                        0,  "06 00 09 00 PP",                  0,    {{E::Position, "usart_PS"}}},
    {"Command55", QT_TRANSLATE_NOOP("Controls", "读取"),            false, {"usart_PS"},              51, "03 00 09 00 01",                  0,    {}},
    {"Command64", QT_TRANSLATE_NOOP("Controls", "设置"),            false, {},                        0,  "06 00 08 00 SS",                  0,    {{E::Position, "usart_stop"}}},
    {"Command65", QT_TRANSLATE_NOOP("Controls", "读取"),            false, {"usart_stop"},            50, "03 00 08 00 01",                  0,    {}},
    {"Command6",  QT_TRANSLATE_NOOP("Controls", "设置"),            false, {},                        0,  "06 00 03 00 BB",                  0,    {{E::Position, "bt"}}},
    {"Command7",  QT_TRANSLATE_NOOP("Controls", "读取"),            false, {},                        10, "03 00 03 00 01",                  0,    {}},
    {"Command21", QT_TRANSLATE_NOOP("Controls", "设置"),            false, {},                        0,  "06 00 01 HH LL",                  0,    {{E::Address, "fhGPRSaddr"}}},
    {"Command20", QT_TRANSLATE_NOOP("Controls", "读取"),            false, {"fhGPRSaddr"},            9,  "03 00 01 00 01",                  0,    {}},
};
// clang-format on
const int kCommandRowCount = int(sizeof(kCommandRows) / sizeof(kCommandRows[0]));

namespace {

// Where a reply's bytes go: `first` is the reply position of the high byte of the word read.
enum class Conversion {
    // A word equal to kSensorFault gives the error text in place of a number.
    Temperature,  // T(r, r+1)
    // Divided by ten like a temperature, but without the fault check.
    Scaled,       // S(r, r+1)
    // No sign here: FF FE gives 65534, where the signed conversions would take -2.
    Unsigned,     // r * 256 + (r+1), decimal text
    // The high byte counts, so 01 00 is position 256 and leaves a two-item list without a
    // selection.
    WordPosition, // list position r * 256 + (r+1)
    // The high byte is ignored: 01 02 is position 2.
    LowPosition,  // list position (r+1)
    SensorType,   // list position of the sensor type code (r+1)
};

// One word of a reply and the control it goes to. A row with a single step leaves the second one
// zeroed, so a null control marks a step to skip.
struct DecodeStep
{
    const char *control;
    Conversion conversion;
    // In a Modbus read reply the address, function code and byte count come first, so the first
    // register starts at 3 and the second at 5.
    int first;
};

// Joined to kCommandRows by code alone: a new read command needs a code of its own there and a row
// with that code here.
struct DecoderRow
{
    int code;
    DecodeStep steps[2];
};

// clang-format off
const DecoderRow kDecoderRows[] = {
    {2,  {{"CH1", Conversion::Temperature, 3}}},
    {3,  {{"CH2", Conversion::Temperature, 3}}},
    {6,  {{"CH1", Conversion::Temperature, 3}, {"CH2", Conversion::Temperature, 5}}},
    {8,  {{"NtcTemp", Conversion::Temperature, 3}}},
    {11, {{"random_ID", Conversion::Unsigned, 3}}},
    {21, {{"DAC_MODE", Conversion::WordPosition, 3}}},
    {22, {{"DAC_FULL", Conversion::Scaled, 3}}},
    {29, {{"ADCOUT1_H", Conversion::Scaled, 3}}},
    {30, {{"ADCOUT1_L", Conversion::Scaled, 3}}},
    {31, {{"just1", Conversion::Scaled, 3}}},
    {32, {{"just2", Conversion::Scaled, 3}}},
    {35, {{"just1", Conversion::Scaled, 3}, {"just2", Conversion::Scaled, 5}}},
    {36, {{"sensor_type", Conversion::SensorType, 3}}},
    {50, {{"usart_stop", Conversion::LowPosition, 3}}},
    {51, {{"usart_PS", Conversion::LowPosition, 3}}},
};
// clang-format on

struct SensorTypeEntry
{
    // Must follow the order of the choices of "sensor_type" in kControls. Position and code agree
    // for the first two entries only; from position 2, whose code is 0x10, they part.
    int position;
    int code;
};

// Searched in both directions, by type_to_ListIndex and ListIndex_to_type, so neither a position
// nor a code may occur twice.
const SensorTypeEntry kSensorTypes[] = {
    {0, 0x00}, {1, 0x01}, {2, 0x10}, {3, 0x11}, {4, 0x12}, {5, 0x13},
    {6, 0x14}, {7, 0x15}, {8, 0x16}, {9, 0x17}, {10, 0x1E},
};

// Tells whether a control is emptied by dropping its selection or by setting its text. A list
// newly named in a row's clears must be added here too, or clearCommandFields would treat it as a
// text box.
bool isListControl(const char *control)
{
    static const QStringList lists = {"sensor_type", "DAC_MODE", "usart_PS", "usart_stop", "bt", "DACch"};
    return lists.contains(QLatin1String(control));
}

// Gives the two's complement word of a number the caller has already rounded, or nothing when it
// does not fit 16 signed bits. For example -128 becomes FF80, while 32768 is refused.
std::optional<uint16_t> toWord(double v)
{
    // Tested while still a double, because converting a double beyond the range of int is
    // undefined.
    if (v < -32768.0 || v > 32767.0)
        return std::nullopt;
    return uint16_t(int(v) & 0xFFFF);
}

// The cast keeps the low eight bits, so callers may pass a whole word to get its low byte: 0x1234
// gives the byte 34.
QString hexByte(int value)
{
    return GetHEXString(ByteBuffer(1, char(value)));
}

// The hidden station box is never edited by the user; anything unreadable counts as 0.
int stationAddress(const CommandForm &form)
{
    // The bound of 1e9 keeps the rounded number within int, so the conversion below is defined.
    const auto x = decimalNumber(form.text(QStringLiteral("Slaveaddr")));
    if (!x || std::fabs(*x) > 1e9)
        return 0;
    return int(std::nearbyint(*x));
}

// Either a word, or no word and the prompt that explains why; prepareCommand shows the prompt only
// when the word is absent.
struct Encoded
{
    std::optional<uint16_t> word;
    const char *failPrompt = nullptr;
};

// Works in two stages: the first switch returns for the encodings that need no typed number, and
// the rest go on to parse the text box and scale it.
Encoded encode(const CommandValue &value, const CommandForm &form)
{
    const QString control = QLatin1String(value.control ? value.control : "");
    switch (value.encoding) {
    // An unused value slot in the table is zeroed, which makes it None as the first enumerator. It
    // yields 0 and cannot fail, so prepareCommand can encode both slots of every row alike.
    case Encoding::None:
        return {uint16_t(0)};
    case Encoding::EnterKey:
        return {kDebugEnterKey};
    case Encoding::LeaveKey:
        return {kDebugLeaveKey};
    case Encoding::Position: {
        const int p = form.position(control);
        if (p < 0)
            return {std::nullopt, kSelectPrompt};
        return {uint16_t(p)};
    }
    case Encoding::SensorType: {
        // With nothing selected the position is -1, which matches no table entry and comes back as
        // -1, so one test covers both a missing selection and an unknown position.
        const int code = ListIndex_to_type(form.position(control));
        if (code < 0)
            return {std::nullopt, kSelectPrompt};
        return {uint16_t(code)};
    }
    default:
        break;
    }

    const auto x = decimalNumber(form.text(control));
    if (!x)
        return {std::nullopt, kValuePrompt};
    std::optional<uint16_t> word;
    switch (value.encoding) {
    // Rounded after scaling, so one decimal survives: 12.34 becomes 123, sent as 00 7B.
    case Encoding::Tenths:
        word = toWord(std::nearbyint(*x * 10.0));
        break;
    // Rounded before scaling, so the decimals are dropped: 12.34 becomes 12, then 120, sent as 00
    // 78.
    case Encoding::WholeTenths:
        word = toWord(std::nearbyint(*x) * 10.0);
        break;
    case Encoding::Whole:
        word = toWord(std::nearbyint(*x));
        break;
    case Encoding::Address: {
        // Not two's complement: quotient and remainder each keep the sign of n,
        // and the quotient must fit its byte.
        const double n = std::nearbyint(*x);
        // The same test keeps n within int. 300 gives 01 2C; -300 gives quotient -1 and remainder
        // -44, thus FF D4, where two's complement would be FE D4.
        if (std::fabs(n) <= kAddressLimit) {
            const int v = int(n);
            word = uint16_t(((v / 256) & 0xFF) << 8 | ((v % 256) & 0xFF));
        }
        break;
    }
    default:
        break;
    }
    if (!word)
        return {std::nullopt, kValuePrompt};
    return {word};
}

// Replaces one placeholder of a request template by its byte; any other token is taken as a fixed
// hex byte and passed on unchanged, so a misspelt placeholder would end up in the request.
QString byteToken(const QString &token, const CommandRow &row, int channel, const uint16_t words[2])
{
    // The channels have neighbouring registers: with channelRegister 0xA4, position 0 gives A4 and
    // position 1 gives A5.
    if (token == QLatin1String("RR"))
        return hexByte(row.channelRegister + channel);
    if (token == QLatin1String("HH") || token == QLatin1String("H1"))
        return hexByte(words[0] >> 8);
    if (token == QLatin1String("LL") || token == QLatin1String("L1"))
        return hexByte(words[0]);
    if (token == QLatin1String("H2"))
        return hexByte(words[1] >> 8);
    if (token == QLatin1String("L2"))
        return hexByte(words[1]);
    // BB also reads as a hex byte, so a template cannot contain BB as a fixed byte: it would be
    // replaced by the value.
    static const QStringList lowByte = {"TT", "PP", "SS", "BB", "MM"};
    if (lowByte.contains(token))
        return hexByte(words[0]);
    return token;
}

// Without a precision, to_chars writes the fewest digits that read back as the same float, so
// 25.3f gives "25.3" and 25.0f gives "25". It adds no terminating zero, hence the explicit length.
QString valueText(float value)
{
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
    return QString::fromLatin1(buf, int(result.ptr - buf));
}

// The int16_t step brings the sign back: FF 80 is 65408 unsigned and -128 here. A float holds
// every 16-bit integer exactly.
float byte_to_Integer(uint8_t a, uint8_t b)
{
    return float(int16_t(uint16_t(a << 8 | b)));
}

// A position the list does not have leaves it with no selection.
void setListPosition(CommandForm &form, const QString &control, int position)
{
    form.setPosition(control, position >= 0 && position < form.count(control) ? position : -1);
}

} // namespace

// The pointer is into the constant table, so the caller owns nothing; null means the control has
// no command row.
const CommandRow *findCommand(const QString &control)
{
    for (const CommandRow &row : kCommandRows) {
        if (control == QLatin1String(row.control))
            return &row;
    }
    return nullptr;
}

QStringList commandControls()
{
    QStringList names;
    for (const CommandRow &row : kCommandRows)
        names << QString::fromLatin1(row.control);
    return names;
}

// Changes no field, so a failed check leaves the user's input as it was. Checks run in a fixed
// order, channel, first value, second value, and the first failure ends them, so there is one
// prompt at most.
std::optional<QString> prepareCommand(const CommandRow &row, CommandForm &form)
{
    const auto fail = [&form](const char *message) {
        form.prompt(QCoreApplication::translate("Commands", message) + QStringLiteral("\r\n"));
    };

    int channel = 0;
    if (row.channel) {
        channel = form.position(QStringLiteral("DACch"));
        if (channel < 0) {
            fail(kChannelPrompt);
            return std::nullopt;
        }
    }
    uint16_t words[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const Encoded e = encode(row.values[i], form);
        if (!e.word) {
            fail(e.failPrompt);
            return std::nullopt;
        }
        words[i] = *e.word;
    }
    // The empty text differs from no value: it says the checks passed for a row with nothing to
    // send.
    return row.request ? requestText(row, form, channel, words) : QString();
}

// Call it after prepareCommand has succeeded, as runCommand does. List controls lose their
// selection; text boxes get the row's fill, a space unless the row gives its own, such as "0" for
// Command24.
void clearCommandFields(const CommandRow &row, CommandForm &form)
{
    for (const char *control : row.clears) {
        if (!control)
            continue;
        if (isListControl(control))
            form.setPosition(QLatin1String(control), -1);
        else
            form.setText(QLatin1String(control), QString::fromLatin1(row.fill));
    }
}

void runCommand(const CommandRow &row, CommandForm &form)
{
    const std::optional<QString> request = prepareCommand(row, form);
    if (!request)
        return;
    // Cleared before sending, so the clearing cannot wipe out values that the reply has filled in.
    clearCommandFields(row, form);
    if (row.request)
        form.send(row.code, *request);
}

// Needs a row whose request is not null. With station 1 and 12.3 in "just1", Command3 gives the
// bytes 01 06 01 F4 00 7B; no checksum is part of the text.
QString requestText(const CommandRow &row, const CommandForm &form, int channel, const uint16_t words[2])
{
    static const uint16_t none[2] = {0, 0};
    QStringList bytes = {hexByte(stationAddress(form))};
    const QStringList tokens = QString::fromLatin1(row.request).split(QLatin1Char(' '));
    for (const QString &token : tokens)
        bytes << byteToken(token, row, channel, words ? words : none);
    return bytes.join(QLatin1Char(' '));
}

// Fills all the fields of a reply or none of them.
void decodeReply(int code, const ByteBuffer &reply, CommandForm &form)
{
    const DecoderRow *decoder = nullptr;
    for (const DecoderRow &row : kDecoderRows) {
        if (row.code == code)
            decoder = &row;
    }
    if (!decoder)
        return;

    // An exception reply or a short one carries none of the values: leave every field as it is.
    if (reply.size() < 2 || (uint8_t(reply[1]) & 0x80))
        return;
    // Each step needs its two data bytes and two more for the CRC: 7 bytes when first is 3, 9 when
    // it is 5. All steps are checked before any field is written, so a short reply cannot fill
    // just one of two fields.
    for (const DecodeStep &step : decoder->steps) {
        if (step.control && reply.size() < step.first + 1 + 1 + 2)
            return;
    }

    for (const DecodeStep &step : decoder->steps) {
        if (!step.control)
            continue;
        const QString control = QLatin1String(step.control);
        // Through uint8_t, because char may be signed and a byte from 0x80 up would turn negative.
        const uint8_t a = uint8_t(reply[step.first]);
        const uint8_t b = uint8_t(reply[step.first + 1]);
        switch (step.conversion) {
        case Conversion::Temperature:
            form.setText(control, temperatureText(a, b));
            break;
        case Conversion::Scaled:
            form.setText(control, scaledText(a, b));
            break;
        case Conversion::Unsigned:
            form.setText(control, QString::number(a * 256 + b));
            break;
        case Conversion::WordPosition:
            setListPosition(form, control, a * 256 + b);
            break;
        case Conversion::LowPosition:
            setListPosition(form, control, b);
            break;
        case Conversion::SensorType:
            setListPosition(form, control, type_to_ListIndex(b));
            break;
        }
    }
}

// A code the table lacks gives -1, which setListPosition turns into no selection.
int type_to_ListIndex(int intype)
{
    for (const SensorTypeEntry &entry : kSensorTypes) {
        if (entry.code == intype)
            return entry.position;
    }
    return -1;
}

int ListIndex_to_type(int intype)
{
    for (const SensorTypeEntry &entry : kSensorTypes) {
        if (entry.position == intype)
            return entry.code;
    }
    return -1;
}

// 00 FD is 253 and shows as 25.3; FF 80 shows as -12.8.
QString temperatureText(uint8_t a, uint8_t b)
{
    const float value = byte_to_Integer(a, b);
    // Compared before the division, since kSensorFault is a value of the raw word and not of
    // degrees.
    if (value == kSensorFault)
        return QCoreApplication::translate("Commands", "错误");
    return valueText(value / 10.0f);
}

QString scaledText(uint8_t a, uint8_t b)
{
    return valueText(byte_to_Integer(a, b) / 10.0f);
}
