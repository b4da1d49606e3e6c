#pragma once

#include "sio.h"

#include <QString>

// How characters travel on the line: speed, parity and stop bits, always
// with 8 data bits. The console opens at 9600 8N1; the doctor, the bus view
// and kv37ctl may use any framing a module can hold.
struct LineFraming {
    enum class Parity { None, Odd, Even };

    qint32 baud = 9600;
    Parity parity = Parity::None;
    int stopBits = 1;  // 1 or 2

    // Start bit, 8 data bits, the parity bit if any, the stop bits.
    int bitsPerChar() const { return 1 + 8 + (parity == Parity::None ? 0 : 1) + stopBits; }
    // Data bits | stop bits | parity, as sio_ioctl takes them.
    int sioMode() const
    {
        const int p = parity == Parity::Odd ? SioParityOdd : parity == Parity::Even ? SioParityEven : SioParityNone;
        return SioBits8 | (stopBits == 2 ? SioStop2 : SioStop1) | p;
    }
    // Milliseconds that `bytes` characters take on the wire.
    double wireTimeMs(int bytes) const { return bytes * bitsPerChar() * 1000.0 / baud; }
    // "9600 8N1", "4800 8E2".
    QString text() const
    {
        const char p = parity == Parity::Odd ? 'O' : parity == Parity::Even ? 'E' : 'N';
        return QStringLiteral("%1 8%2%3").arg(baud).arg(QLatin1Char(p)).arg(stopBits);
    }

    bool operator==(const LineFraming &o) const
    {
        return baud == o.baud && parity == o.parity && stopBits == o.stopBits;
    }
    bool operator!=(const LineFraming &o) const { return !(*this == o); }
};
