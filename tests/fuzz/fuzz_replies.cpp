// Every reply decoder through the window's real path: a click on a read
// button (or a command whose reply has no decoder), then any bytes back over
// the fake backend, the poll ticks and Timer1. Optionally a second command
// is clicked while the first reply still waits for its delay, or before its
// silence has ended, and gets bytes of its own.
// Input: first button, flags, split position, second button, length of the
// first reply's bytes, then the bytes. Flags: the channel; complete each
// reply with its CRC; send each request back first as a local echo would;
// split each reply over two reads; a second command; click it before the
// first reply's silence.
// - A reply that may not be decoded changes no text box and no list. It may be
//   decoded when, after a leading echo of its request is dropped, its check
//   bytes are right, its function is the request's and, for a read, its byte
//   count is twice the registers read and the frame is that long.
// - A decoded reply fills exactly its fields, each with the value of an
//   independent conversion, and leaves every other field as it was.
// - A reply is handled first, under its own request, before the second
//   command clears its fields and goes out: at once when its frame is
//   complete, and when the silence ends it if its bytes are still arriving
//   (the command waits for it). A field that the second command clears stays
//   clear until the second reply is handled.
// - Bytes with wrong check bytes leave no trace in the monitor; a frame with
//   right ones is logged as received.

#include "fuzz_support.h"
#include "window_rig.h"

#include <algorithm>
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
    const char *clears[2];  // emptied by the click
    Field fields[2];        // filled from a decoded reply
};

using C = Conversion;

// clang-format off
const ReadCase kCases[] = {
    {"Command8",  {"CH1"},            {{"CH1", C::Temperature, 3}}},
    {"Command9",  {"CH2"},            {{"CH2", C::Temperature, 3}}},
    {"Command12", {"CH1", "CH2"},     {{"CH1", C::Temperature, 3}, {"CH2", C::Temperature, 5}}},
    {"Command25", {},                 {{"NtcTemp", C::Temperature, 3}}},
    {"Command2",  {"just1"},          {{"just1", C::Scaled, 3}}},
    {"Command14", {"just2"},          {{"just2", C::Scaled, 3}}},
    {"Command22", {"just1", "just2"}, {{"just1", C::Scaled, 3}, {"just2", C::Scaled, 5}}},
    {"Command50", {"ADCOUT1_H"},      {{"ADCOUT1_H", C::Scaled, 3}}},
    {"Command52", {"ADCOUT1_L"},      {{"ADCOUT1_L", C::Scaled, 3}}},
    {"Command18", {"DAC_FULL"},       {{"DAC_FULL", C::Scaled, 3}}},
    {"Command36", {"random_ID"},      {{"random_ID", C::Unsigned, 3}}},
    {"Command40", {"DAC_MODE"},       {{"DAC_MODE", C::WordPosition, 3}}},
    {"Command27", {"sensor_type"},    {{"sensor_type", C::SensorType, 3}}},
    {"Command55", {"usart_PS"},       {{"usart_PS", C::LowPosition, 3}}},
    {"Command65", {"usart_stop"},     {{"usart_stop", C::LowPosition, 3}}},
    // replies that fill nothing
    {"Command7",  {},                 {}},
    {"Command20", {"fhGPRSaddr"},     {}},
    {"Command16", {},                 {}},
    {"Command38", {},                 {}},
};
// clang-format on
constexpr int kCaseCount = int(std::size(kCases));

enum Flag : uint8_t {
    SecondChannel = 1,
    CompleteCrc = 2,
    LocalEcho = 4,
    Split = 8,
    SecondCommand = 16,
    BeforeSilence = 32,
};

using Fields = QMap<QString, QString>;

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

WindowRig *rig = nullptr;

// What the field shows after a decoded reply.
QString decoded(const Field &field, const QByteArray &reply, const QString &before)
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
    const QComboBox &box = *rig->control<QComboBox>(field.control);
    if (position >= 0 && position < box.count())
        return WindowRig::listState(box, position, box.itemText(position));
    // A position the list does not have leaves it with no selection; a list
    // that had one shows no text then.
    return before.startsWith(QStringLiteral("[-1]")) ? before : WindowRig::listState(box, -1, QString());
}

bool mayBeDecoded(const QByteArray &request, const QByteArray &reply)
{
    if (!oracleCrcOk(reply) || reply.at(1) != request.at(1))
        return false;
    if (uint8_t(request.at(1)) != 0x03)
        return true;
    const int registers = uint8_t(request.at(4)) << 8 | uint8_t(request.at(5));
    const int byteCount = uint8_t(reply.at(2));
    return byteCount == 2 * registers && reply.size() == 3 + byteCount + 2;
}

// The fields after `reply` to `request` of case `c` was handled.
Fields afterReply(const Fields &before, const ReadCase &c, const QByteArray &request, const QByteArray &reply)
{
    Fields out = before;
    if (!mayBeDecoded(request, reply))
        return out;
    for (const Field &field : c.fields) {
        if (field.control)
            out[QLatin1String(field.control)] = decoded(field, reply, before.value(QLatin1String(field.control)));
    }
    return out;
}

QByteArray withoutEcho(QByteArray reply, const QByteArray &request)
{
    if (reply.startsWith(request) && reply.size() > request.size())
        reply.remove(0, int(request.size()));
    return reply;
}

// The bytes on the line: the reply, completed with its CRC, after an echo of the request.
QByteArray lineBytes(const QByteArray &body, const QByteArray &request, uint8_t flags)
{
    QByteArray bytes = (flags & CompleteCrc) ? oracleFrame(body) : body;
    if (flags & LocalEcho)
        bytes.prepend(request);
    return bytes;
}

QList<QByteArray> chunksOf(const QByteArray &bytes, uint8_t flags, uint8_t splitAt)
{
    if (bytes.isEmpty())
        return {};
    if (!(flags & Split))
        return {bytes};
    const int at = splitAt % int(bytes.size());
    return {bytes.left(at), bytes.mid(at)};
}

// Sends the case's request with a click and returns it. With bytes of a reply
// still arriving the click waits for their silence.
QByteArray click(const ReadCase &c, bool replyArriving = false)
{
    rig->messages.clear();
    rig->sio.written.clear();
    rig->click(c.button);
    if (replyArriving) {
        FUZZ_CHECK(rig->sio.written.isEmpty(),
                   QStringLiteral("%1 went out while a reply arrived").arg(QLatin1String(c.button)));
        rig->waitForSilence();
    }
    FUZZ_CHECK(rig->messages.isEmpty() && rig->sio.written.size() == 1,
               QStringLiteral("%1 did not send one request: %2").arg(QLatin1String(c.button), rig->messages.join('|')));
    return rig->sio.written.first();
}

// A frame with right check bytes is logged as received, anything else leaves no entry.
void checkLogged(const QString &logged, const QByteArray &frame, const QString &context)
{
    const int entry = int(logged.indexOf(QStringLiteral("接收: ")));
    if (oracleCrcOk(frame))
        FUZZ_CHECK(entry >= 0 && logged.indexOf(oracleHex(frame), entry) > entry,
                   context + QStringLiteral("\nlogged: ") + logged);
    else
        FUZZ_CHECK(entry < 0, context + QStringLiteral("\nlogged: ") + logged);
}

QString describe(const ReadCase &c, const QByteArray &request, const QByteArray &bytes)
{
    return QStringLiteral("%1 sent %2, line gave %3").arg(QLatin1String(c.button), oracleHex(request), oracleHex(bytes));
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
    const ReadCase &first = kCases[in.byte() % kCaseCount];
    const uint8_t flags = in.byte();
    const uint8_t splitAt = in.byte();
    const ReadCase &second = kCases[in.byte() % kCaseCount];
    const uint8_t firstLength = in.byte();
    const bool twoCommands = flags & SecondCommand;
    const QByteArray firstBody = twoCommands ? in.bytes(firstLength) : in.rest();
    const QByteArray secondBody = in.rest();

    rig->beginInput();
    rig->control<QComboBox>("DACch")->setCurrentIndex(flags & SecondChannel ? 1 : 0);
    const QByteArray firstRequest = click(first);
    const Fields cleared = rig->fields();
    const QString logBefore = rig->log();
    const QByteArray firstBytes = lineBytes(firstBody, firstRequest, flags);
    const QByteArray firstFrame = withoutEcho(firstBytes, firstRequest);
    QString context = describe(first, firstRequest, firstBytes);

    if (!twoCommands) {
        rig->receive(chunksOf(firstBytes, flags, splitAt));
        const Fields expected = afterReply(cleared, first, firstRequest, firstFrame);
        const Fields after = rig->fields();
        FUZZ_CHECK(after == expected, context + describeFields(expected, after));
        checkLogged(rig->log().mid(logBefore.size()), firstFrame, context);
    } else {
        // The first reply is read; the second click comes before its silence
        // ends, or while its delay runs.
        const bool arriving = (flags & BeforeSilence) && !firstBytes.isEmpty();
        rig->readChunks(chunksOf(firstBytes, flags, splitAt));
        if (!arriving && !firstBytes.isEmpty())
            rig->waitForSilence();
        const QByteArray secondRequest = click(second, arriving);
        context += QStringLiteral("%1\nthen ").arg(arriving ? QStringLiteral(" (silence not ended)") : QString())
                   + describe(second, secondRequest, QByteArray());

        const Fields handled = afterReply(cleared, first, firstRequest, firstFrame);
        const Fields now = rig->fields();
        for (auto it = handled.cbegin(); it != handled.cend(); ++it) {
            const bool clearedBySecond = std::find_if(std::begin(second.clears), std::end(second.clears),
                                                      [&](const char *name) {
                                                          return name && it.key() == QLatin1String(name);
                                                      }) != std::end(second.clears);
            // The first reply was handled before the second click cleared its fields.
            if (clearedBySecond)
                FUZZ_CHECK(now.value(it.key()) == QStringLiteral(" ") || now.value(it.key()).startsWith("[-1]"),
                           context + QStringLiteral("\n%1 not cleared: %2").arg(it.key(), now.value(it.key())));
            else
                FUZZ_CHECK(now.value(it.key()) == it.value(),
                           context + QStringLiteral("\n  %1: expected %2, got %3")
                                         .arg(it.key(), it.value(), now.value(it.key())));
        }
        const QString logged = rig->log().mid(logBefore.size());
        const int sentEntry = int(logged.indexOf(QStringLiteral("发送: ")));
        FUZZ_CHECK(sentEntry >= 0, context + QStringLiteral("\nlogged: ") + logged);
        checkLogged(logged.left(sentEntry), firstFrame, context);

        const QByteArray secondBytes = lineBytes(secondBody, secondRequest, flags);
        const QByteArray secondFrame = withoutEcho(secondBytes, secondRequest);
        context += oracleHex(secondBytes);
        const QString logBeforeSecond = rig->log();
        rig->receive(chunksOf(secondBytes, flags, splitAt));
        const Fields expected = afterReply(now, second, secondRequest, secondFrame);
        const Fields after = rig->fields();
        FUZZ_CHECK(after == expected, context + describeFields(expected, after));
        checkLogged(rig->log().mid(logBeforeSecond.size()), secondFrame, context);
    }
    FUZZ_CHECK(!rig->window->engine().Timer1.isActive() && rig->window->comm().DataLen() == 0, context);
    return 0;
}
