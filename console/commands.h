#pragma once

#include "codec.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

// What a command handler sees of the window: its controls, by name.
class CommandForm
{
public:
    virtual ~CommandForm() = default;
    virtual QString text(const QString &control) const = 0;   // a text box's text
    virtual int position(const QString &control) const = 0;   // a list's selected position, -1 for none
    virtual int count(const QString &control) const = 0;      // number of items of a list
    virtual void setText(const QString &control, const QString &text) = 0;
    virtual void setPosition(const QString &control, int position) = 0; // -1 clears the selection
    virtual void prompt(const QString &message) = 0;           // message box, OK button, no icon, app title
    virtual void send(int code, const QString &request) = 0;   // PendingRequest <- code, then SendCommand(request)
};

// How a value for the request is taken from a control.
enum class Encoding {
    None,
    Tenths,       // round(number * 10)
    WholeTenths,  // round(number) * 10
    Whole,        // round(number)
    Address,      // n = round(number): n / 256, n % 256
    Position,     // list position
    SensorType,   // sensor type code of the list position
    EnterKey,     // kDebugEnterKey, no control
    LeaveKey,     // kDebugLeaveKey, no control
};

struct CommandValue
{
    Encoding encoding;
    const char *control;
};

// One button. The request template lists the bytes after the station address:
// fixed bytes in hex; RR = channelRegister + DACch position; HH LL (or H1 L1) = the
// first value; H2 L2 = the second value; TT, PP, SS, BB, MM = low byte of the first value.
// A value read from a box is checked as a number, from a list as a selection; with
// `channel` set, the DACch check runs first. No request means nothing is sent and the
// cleared text boxes get `fill`.
struct CommandRow
{
    const char *control;
    const char *caption;
    bool channel;
    const char *clears[2];
    int code;
    const char *request;
    uint8_t channelRegister;
    CommandValue values[2];
    const char *fill = " ";
};

extern const CommandRow kCommandRows[];
extern const int kCommandRowCount;

const CommandRow *findCommand(const QString &control);
QStringList commandControls();
// Checks the inputs (a failed check prompts), clears the fields, then sends.
void runCommand(const CommandRow &row, CommandForm &form);
// runCommand in two steps, for a command that may wait for the line: the
// checks at once (nothing, after a prompt, when one fails; an empty text for
// a row without a request), the request built from the values at the click.
std::optional<QString> prepareCommand(const CommandRow &row, CommandForm &form);
void clearCommandFields(const CommandRow &row, CommandForm &form);
// The request of a row, station address first, for the given channel and values.
QString requestText(const CommandRow &row, const CommandForm &form, int channel = 0,
                    const uint16_t words[2] = nullptr);

// Fills the fields for a reply that passed the CRC check; codes without a decoder do nothing.
void decodeReply(int code, const ByteBuffer &reply, CommandForm &form);

int type_to_ListIndex(int intype);
int ListIndex_to_type(int intype);
QString temperatureText(uint8_t a, uint8_t b); // T(a, B)
QString scaledText(uint8_t a, uint8_t b);      // S(a, B)
