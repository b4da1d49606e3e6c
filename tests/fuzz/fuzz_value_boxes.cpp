// User text in every value box, to the request frame. Input: the write
// button, flags (the channel chosen or none; type the text key by key or
// paste it; for the editable lists whether to type and whether to press
// Enter), a list position to pick first, then the text (for the offsets'
// "设置所有", two texts split at the first zero byte).
// The click on the write button gives exactly one of:
// - one well-formed frame (station, function, register, the value of an
//   independent encoding of what the box shows, CRC), and no message;
// - one prompt ("请先选择通道", "请先输入正确的数据值" or "请先选择", with its line
//   break), and nothing sent.
// Typed text in an editable list never becomes an item, and never counts as
// a choice unless the list shows one of its items as the current one.

#include "fuzz_support.h"
#include "window_rig.h"

#include <QTest>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

namespace {

enum class Rule {
    Tenths,       // round(x * 10)
    WholeTenths,  // round(x) * 10
    Whole,        // round(x)
    Address,      // n = round(x): n / 256, n % 256, each the low eight bits
    Position,     // list position
    SensorType,   // sensor type code of the list position
};

struct WriteCase {
    const char *button;
    Rule rule;
    const char *box;
    const char *secondBox;  // the second value of a two-register write
    bool channel;           // needs CH1 or CH2; the register grows with the channel
    uint8_t function;
    uint16_t reg;
};

// clang-format off
const WriteCase kCases[] = {
    {"Command3",  Rule::Tenths,      "just1",       nullptr, false, 0x06, 0x01F4},
    {"Command13", Rule::Tenths,      "just2",       nullptr, false, 0x06, 0x01F5},
    {"Command19", Rule::Tenths,      "just1",       "just2", false, 0x10, 0x01F4},
    {"Command51", Rule::WholeTenths, "ADCOUT1_H",   nullptr, true,  0x06, 0x021C},
    {"Command53", Rule::WholeTenths, "ADCOUT1_L",   nullptr, true,  0x06, 0x0230},
    {"Command17", Rule::Whole,       "DACOUTDATA",  nullptr, true,  0x06, 0x01A4},
    {"Command28", Rule::Whole,       "DAC_FULL",    nullptr, true,  0x06, 0x01B8},
    {"Command21", Rule::Address,     "fhGPRSaddr",  nullptr, false, 0x06, 0x0001},
    {"Command26", Rule::SensorType,  "sensor_type", nullptr, false, 0x06, 0x0007},
    {"Command41", Rule::Position,    "DAC_MODE",    nullptr, true,  0x06, 0x0244},
    {"Command60", Rule::Position,    "usart_PS",    nullptr, false, 0x06, 0x0009},
    {"Command64", Rule::Position,    "usart_stop",  nullptr, false, 0x06, 0x0008},
    {"Command6",  Rule::Position,    "bt",          nullptr, false, 0x06, 0x0003},
};
// clang-format on
constexpr int kCaseCount = int(sizeof(kCases) / sizeof(kCases[0]));

enum Flag : uint8_t {
    ChannelBits = 3,  // 0 none, 1 CH1, 2 and 3 CH2
    TypeKeys = 4,
    TypeInList = 8,
    PressEnter = 16,
};

const QString kChannelPrompt = QStringLiteral("请先选择通道\r\n");
const QString kValuePrompt = QStringLiteral("请先输入正确的数据值\r\n");
const QString kSelectPrompt = QStringLiteral("请先选择\r\n");

// A decimal number in the C locale: sign, digits with one optional point, an
// optional exponent; blanks around it are trimmed. A value beyond the range of
// a double either way (1e400, 1e-400) is not read, as the C library's
// conversion reports a range error for it.
std::optional<double> number(const QString &text)
{
    const QString trimmed = text.trimmed();
    std::string s;
    for (const QChar ch : trimmed) {
        if (ch.unicode() > 127)
            return std::nullopt;
        s += char(ch.unicode());
    }
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    const size_t start = i;
    size_t digits = 0;
    while (i < s.size() && std::isdigit(uchar(s[i])))
        ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(uchar(s[i])))
            ++i, ++digits;
    }
    if (digits == 0)
        return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        size_t exponentDigits = 0;
        while (i < s.size() && std::isdigit(uchar(s[i])))
            ++i, ++exponentDigits;
        if (exponentDigits == 0)
            return std::nullopt;
    }
    if (i != s.size())
        return std::nullopt;

    double value = 0;
    const auto result = std::from_chars(s.data() + start, s.data() + s.size(), value);
    if (result.ptr != s.data() + s.size() || result.ec != std::errc() || !std::isfinite(value))
        return std::nullopt;
    return negative ? -value : value;
}

// To the nearest integer, halves to the even neighbour.
double roundHalfEven(double x)
{
    const double below = std::floor(x);
    const double part = x - below;
    if (part > 0.5)
        return below + 1;
    if (part < 0.5)
        return below;
    return std::fmod(below, 2.0) == 0 ? below : below + 1;
}

std::optional<uint16_t> signedWord(double v)
{
    if (v < -32768 || v > 32767)
        return std::nullopt;
    return uint16_t(int32_t(v) & 0xFFFF);
}

std::optional<uint16_t> encode(Rule rule, const QString &text)
{
    const auto x = number(text);
    if (!x)
        return std::nullopt;
    switch (rule) {
    case Rule::Tenths:
        return signedWord(roundHalfEven(*x * 10.0));
    case Rule::WholeTenths:
        return signedWord(roundHalfEven(*x) * 10);
    case Rule::Whole:
        return signedWord(roundHalfEven(*x));
    case Rule::Address: {
        const double n = roundHalfEven(*x);
        if (n < -65535 || n > 65535)
            return std::nullopt;
        const int magnitude = int(std::fabs(n));
        const int sign = n < 0 ? -1 : 1;
        const int quotient = sign * (magnitude / 256);
        const int remainder = sign * (magnitude % 256);
        return uint16_t((quotient & 0xFF) << 8 | (remainder & 0xFF));
    }
    default:
        return std::nullopt;
    }
}

QByteArray request(const WriteCase &c, int channel, uint16_t first, uint16_t second)
{
    const uint16_t reg = uint16_t(c.reg + (c.channel ? channel : 0));
    QByteArray body;
    body.append(char(0x00));  // the hidden station box holds 0
    body.append(char(c.function));
    body.append(char(reg >> 8));
    body.append(char(reg & 0xFF));
    if (c.secondBox)
        body.append(QByteArray::fromHex("000204"));
    body.append(char(first >> 8));
    body.append(char(first & 0xFF));
    if (c.secondBox) {
        body.append(char(second >> 8));
        body.append(char(second & 0xFF));
    }
    return oracleFrame(body);
}

// What a click may give: a prompt, or a frame; for typed list text either.
struct Outcome {
    QString prompt;
    QByteArray frame;
};

WindowRig *rig = nullptr;

// Typed key by key: QTest has keys for backspace, return and the printable
// Latin-1 characters up to 0xDF; other bytes are left out.
QString typeable(const QByteArray &bytes)
{
    QString out;
    for (const char ch : bytes) {
        const uint8_t b = uint8_t(ch);
        if (b == 0x08 || b == 0x0D || (b >= 0x20 && b <= 0x7E) || (b >= 0xA0 && b <= 0xDF))
            out += QChar(b);
    }
    return out;
}

void enterText(QLineEdit &edit, const QByteArray &bytes, bool typeKeys)
{
    if (typeKeys) {
        edit.clear();
        QTest::keyClicks(&edit, typeable(bytes));
    } else {
        edit.setText(QString::fromUtf8(bytes));
    }
}

// A pick from the list's drop-down; -1 leaves it with no choice made.
void pick(QComboBox &box, int position)
{
    box.setCurrentIndex(position);
    if (position >= 0) {
        emit box.activated(position);
        emit box.textActivated(box.itemText(position));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    rig = WindowRig::start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    const WriteCase &c = kCases[in.byte() % kCaseCount];
    const uint8_t flags = in.byte();
    const uint8_t picked = in.byte();
    const QByteArray text = in.rest();
    const int zero = int(text.indexOf('\0'));
    const QByteArray firstText = zero < 0 ? text : text.left(zero);
    const QByteArray secondText = zero < 0 ? QByteArray() : text.mid(zero + 1);

    rig->beginInput();
    const int channelBits = flags & ChannelBits;
    const int channel = channelBits == 0 ? -1 : channelBits == 1 ? 0 : 1;
    rig->control<QComboBox>("DACch")->setCurrentIndex(channel);

    const QString boxName = QString::fromLatin1(c.box);
    const bool isList = c.rule == Rule::Position || c.rule == Rule::SensorType;
    // An editable list must keep the items the control table builds it with.
    const ControlRow &row = WindowRig::row(c.box);
    const bool editable = row.kind == ControlKind::EditableList;
    const QString builtItems = QString::fromUtf8(row.items);
    bool typedInList = false;
    QString context = QStringLiteral("%1, channel %2").arg(QLatin1String(c.button)).arg(channel);
    if (isList) {
        QComboBox &box = *rig->control<QComboBox>(c.box);
        pick(box, int(picked % (box.count() + 1)) - 1);
        if (editable && (flags & TypeInList)) {
            typedInList = true;
            enterText(*box.lineEdit(), firstText, flags & TypeKeys);
            if (flags & PressEnter)
                QTest::keyClick(box.lineEdit(), Qt::Key_Return);
        }
        context += QStringLiteral(", list at %1 showing \"%2\"").arg(box.currentIndex()).arg(box.currentText());
    } else {
        enterText(*rig->control<QLineEdit>(c.box), firstText, flags & TypeKeys);
        context += QStringLiteral(", %1 \"%2\"").arg(boxName, rig->control<QLineEdit>(c.box)->text());
        if (c.secondBox) {
            enterText(*rig->control<QLineEdit>(c.secondBox), secondText, flags & TypeKeys);
            context += QStringLiteral(", %1 \"%2\"").arg(QLatin1String(c.secondBox),
                                                        rig->control<QLineEdit>(c.secondBox)->text());
        }
    }

    // What the click must give, from what the window shows now.
    QList<Outcome> allowed;
    if (c.channel && channel < 0) {
        allowed << Outcome{kChannelPrompt, {}};
    } else if (isList) {
        const QComboBox &box = *rig->control<QComboBox>(c.box);
        if (editable)
            FUZZ_CHECK(WindowRig::items(box) == builtItems,
                       context + QStringLiteral("\ntyped text became an item: ") + WindowRig::items(box));
        const int position = box.currentIndex();
        const bool showsItem = position >= 0 && box.currentText() == box.itemText(position);
        if (showsItem) {
            const int value = c.rule == Rule::SensorType ? kSensorCodes[position] : position;
            allowed << Outcome{{}, request(c, channel, uint16_t(value), 0)};
        }
        // Text typed to read as an item may still count as no choice.
        if (!showsItem || typedInList)
            allowed << Outcome{kSelectPrompt, {}};
    } else {
        const auto first = encode(c.rule, rig->control<QLineEdit>(c.box)->text());
        const auto second = c.secondBox ? encode(c.rule, rig->control<QLineEdit>(c.secondBox)->text())
                                        : std::optional<uint16_t>(0);
        if (first && second)
            allowed << Outcome{{}, request(c, channel, *first, *second)};
        else
            allowed << Outcome{kValuePrompt, {}};
    }

    rig->click(c.button);

    bool matched = false;
    QString wanted;
    for (const Outcome &outcome : allowed) {
        if (outcome.frame.isEmpty()) {
            matched |= rig->messages == QStringList{outcome.prompt} && rig->sio.written.isEmpty();
            wanted += QStringLiteral("\n  prompt ") + outcome.prompt.trimmed();
        } else {
            matched |= rig->messages.isEmpty() && rig->sio.written == QList<QByteArray>{outcome.frame};
            wanted += QStringLiteral("\n  frame ") + oracleHex(outcome.frame);
        }
    }
    QString got;
    for (const QString &message : rig->messages)
        got += QStringLiteral("\n  prompt ") + message.trimmed();
    for (const QByteArray &frame : rig->sio.written)
        got += QStringLiteral("\n  frame ") + oracleHex(frame);
    FUZZ_CHECK(matched, context + QStringLiteral("\nallowed:") + wanted + QStringLiteral("\ngot:") + got);

    if (editable) {
        const QComboBox &box = *rig->control<QComboBox>(c.box);
        FUZZ_CHECK(WindowRig::items(box) == builtItems,
                   context + QStringLiteral("\ntyped text became an item: ") + WindowRig::items(box));
    }
    return 0;
}
