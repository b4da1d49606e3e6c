// Every reply decoder through the window's real path: a click on a read
// button (or a command whose reply has no decoder), then any bytes back over
// the fake backend, the poll ticks and Timer1. Input: the button, flags (the
// channel; complete the bytes with their CRC; send the request back first as
// a local echo would; split the bytes over reads), the reply bytes.
// - A reply that may not be decoded changes no text box and no list. It may be
//   decoded when, after a leading echo of the request is dropped, its check
//   bytes are right, its function is the request's and, for a read, its byte
//   count is twice the registers read and the frame is that long.
// - A decoded reply fills exactly its fields, each with the value of an
//   independent conversion, and leaves every other field as it was.
// - Bytes with wrong check bytes leave no trace in the monitor; a frame with
//   right ones is logged as received.

#include "fuzz_support.h"
#include "window_rig.h"

#include <cstdlib>
#include <iterator>

namespace {

enum class Conversion {
    Temperature,  // signed tenths, -2048 is "错误"
    Scaled,       // signed tenths
    Unsigned,     // decimal
    WordPosition, // list position from the word
    LowPosition,  // list position from the low byte
    SensorType,   // list position of the sensor type code in the low byte
};

struct Field {
    const char *control;
    Conversion conversion;
    int high;  // reply position of the word's high byte
};

struct ReadCase {
    const char *button;
    Field fields[2];
};

// clang-format off
const ReadCase kCases[] = {
    {"Command8",  {{"CH1", Conversion::Temperature, 3}}},
    {"Command9",  {{"CH2", Conversion::Temperature, 3}}},
    {"Command12", {{"CH1", Conversion::Temperature, 3}, {"CH2", Conversion::Temperature, 5}}},
    {"Command25", {{"NtcTemp", Conversion::Temperature, 3}}},
    {"Command2",  {{"just1", Conversion::Scaled, 3}}},
    {"Command14", {{"just2", Conversion::Scaled, 3}}},
    {"Command22", {{"just1", Conversion::Scaled, 3}, {"just2", Conversion::Scaled, 5}}},
    {"Command50", {{"ADCOUT1_H", Conversion::Scaled, 3}}},
    {"Command52", {{"ADCOUT1_L", Conversion::Scaled, 3}}},
    {"Command18", {{"DAC_FULL", Conversion::Scaled, 3}}},
    {"Command36", {{"random_ID", Conversion::Unsigned, 3}}},
    {"Command40", {{"DAC_MODE", Conversion::WordPosition, 3}}},
    {"Command27", {{"sensor_type", Conversion::SensorType, 3}}},
    {"Command55", {{"usart_PS", Conversion::LowPosition, 3}}},
    {"Command65", {{"usart_stop", Conversion::LowPosition, 3}}},
    // replies that fill nothing
    {"Command7",  {}},
    {"Command20", {}},
    {"Command16", {}},
    {"Command38", {}},
};
// clang-format on
constexpr int kCaseCount = int(sizeof(kCases) / sizeof(kCases[0]));

enum Flag : uint8_t {
    SecondChannel = 1,
    CompleteCrc = 2,
    LocalEcho = 4,
    Split = 8,
};

// v / 10 in the shortest decimal form, from the integer: 253 "25.3", 250 "25", -5 "-0.5".
QString tenths(int v)
{
    const int magnitude = std::abs(v);
    QString text = (v < 0 ? QStringLiteral("-") : QString()) + QString::number(magnitude / 10);
    if (magnitude % 10 != 0)
        text += QLatin1Char('.') + QString::number(magnitude % 10);
    return text;
}

int sensorPosition(int code)
{
    for (int i = 0; i < int(std::size(kSensorCodes)); ++i) {
        if (kSensorCodes[i] == code)
            return i;
    }
    return -1;
}

// What the field shows after a decoded reply.
QString decoded(const WindowRig &rig, const Field &field, const QByteArray &reply, const QString &before)
{
    const uint8_t high = uint8_t(reply.at(field.high));
    const uint8_t low = uint8_t(reply.at(field.high + 1));
    const int word = high << 8 | low;
    const int signedWord = word >= 0x8000 ? word - 0x10000 : word;
    int position = -1;
    switch (field.conversion) {
    case Conversion::Temperature:
        return signedWord == -2048 ? QStringLiteral("错误") : tenths(signedWord);
    case Conversion::Scaled:
        return tenths(signedWord);
    case Conversion::Unsigned:
        return QString::number(word);
    case Conversion::WordPosition:
        position = word;
        break;
    case Conversion::LowPosition:
        position = low;
        break;
    case Conversion::SensorType:
        position = sensorPosition(low);
        break;
    }
    const QComboBox &box = *rig.control<QComboBox>(field.control);
    // A position the list does not have leaves it with no selection, as the read's clear left it.
    if (position < 0 || position >= box.count())
        return before;
    return WindowRig::listState(box, position, box.itemText(position));
}

bool mayBeDecoded(const QByteArray &request, const QByteArray &reply)
{
    if (!oracleCrcOk(reply) || reply.size() < 2 || reply.at(1) != request.at(1))
        return false;
    if (uint8_t(request.at(1)) != 0x03)
        return true;
    const int registers = uint8_t(request.at(4)) << 8 | uint8_t(request.at(5));
    const int byteCount = uint8_t(reply.at(2));
    return byteCount == 2 * registers && reply.size() == 3 + byteCount + 2;
}

WindowRig *rig = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    rig = WindowRig::start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    const ReadCase &c = kCases[in.byte() % kCaseCount];
    const uint8_t flags = in.byte();
    const uint8_t splitAt = in.byte();
    const QByteArray body = in.rest();

    rig->beginInput();
    rig->control<QComboBox>("DACch")->setCurrentIndex(flags & SecondChannel ? 1 : 0);
    rig->click(c.button);
    FUZZ_CHECK(rig->messages.isEmpty() && rig->sio.written.size() == 1,
               QStringLiteral("%1 did not send one request: %2").arg(c.button, rig->messages.join('|')));
    const QByteArray request = rig->sio.written.first();
    const QMap<QString, QString> before = rig->fields();
    const QString logBefore = rig->monitor();

    QByteArray reply = (flags & CompleteCrc) ? oracleFrame(body) : body;
    if (flags & LocalEcho)
        reply.prepend(request);
    QList<QByteArray> chunks;
    if ((flags & Split) && !reply.isEmpty()) {
        const int at = splitAt % int(reply.size());
        chunks << reply.left(at) << reply.mid(at);
    } else if (!reply.isEmpty()) {
        chunks << reply;
    }
    rig->receive(chunks);

    QByteArray frame = reply;
    if (frame.startsWith(request) && frame.size() > request.size())
        frame.remove(0, int(request.size()));

    QMap<QString, QString> expected = before;
    if (mayBeDecoded(request, frame)) {
        for (const Field &field : c.fields) {
            if (field.control)
                expected[QString::fromLatin1(field.control)] =
                    decoded(*rig, field, frame, before.value(QString::fromLatin1(field.control)));
        }
    }
    const QMap<QString, QString> after = rig->fields();
    const QString context = QStringLiteral("%1 sent %2\nreply %3").arg(c.button, oracleHex(request), oracleHex(reply));
    FUZZ_CHECK(after == expected, context + describeFields(expected, after));

    const QString log = rig->monitor();
    FUZZ_CHECK(log.startsWith(logBefore), context);
    const QString logged = log.mid(logBefore.size());
    if (oracleCrcOk(frame)) {
        FUZZ_CHECK(logged.contains(QStringLiteral("接收: ")) && logged.contains(oracleHex(frame)),
                   context + QStringLiteral("\nlogged: ") + logged);
    } else {
        FUZZ_CHECK(logged.isEmpty(), context + QStringLiteral("\nlogged: ") + logged);
    }
    FUZZ_CHECK(!rig->window->engine().Timer1.isActive() && rig->window->comm().DataLen() == 0, context);
    return 0;
}
