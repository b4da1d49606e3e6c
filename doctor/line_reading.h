#pragma once

// Inside the doctor: how the bytes the line carried in a window split into
// frames. Not part of the library's interface.

#include "codec.h"
#include "line_framing.h"
#include "modbus_link.h"

#include <QVector>
#include <optional>

struct WindowReading {
    bool echo = false;               // our request came back first
    std::optional<ByteBuffer> reply; // the first reply that answers the request
    QVector<int> polled;             // stations other frames were for: another master's traffic
    int strayBytes = 0;              // bytes of no frame
    ByteBuffer longestStrayRun;      // the longest stretch of them
};

// request: what was sent (empty when the line was only listened to).
WindowReading readWindow(const ByteBuffer &request, const ByteBuffer &bytes);

// Whether a stretch of bytes of no frame has the shape of a reply to
// `request` (its length and function code): replies that garbled each other.
bool looksGarbled(const ByteBuffer &request, const ByteBuffer &run);

// Sends `request`, listens for `replyBytes` at the link's framing plus the
// turnaround, and returns the fitting reply, or none.
std::optional<ByteBuffer> askFitting(ModbusLink &link, const ByteBuffer &request, int replyBytes, int turnaroundMs,
                                     Heard *heard = nullptr);

// Register `index` of a read reply; 0 beyond its end.
quint16 replyWord(const ByteBuffer &reply, int index);
// A read reply, not an exception.
bool isReadAnswer(const std::optional<ByteBuffer> &reply);
// The speed in bit/s at a position of register 0003, or 0.
qint32 moduleSpeedAt(int position);
// The parity at a position of register 0009 ("NONE", "ODD", "EVEN").
LineFraming::Parity parityAt(int position);

// The wait for a reply of replyBytes to a request of requestBytes: both wire
// times, the end-of-frame silence of 3.5 characters, and the turnaround.
double exchangeNeedMs(const LineFraming &framing, int requestBytes, int replyBytes, int turnaroundMs);
