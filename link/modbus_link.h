#pragma once

#include "codec.h"
#include "comm.h"
#include "line_framing.h"

#include <QString>
#include <functional>

// How one request ended.
enum class ReplyStatus {
    Answered,   // a reply that fits the request
    NoReply,
    Exception,  // the module refused the request with an exception code
    BadReply,   // wrong check bytes, another station, or a reply that does not fit
    PortLost,   // the device went away
};

struct Reply {
    ReplyStatus status = ReplyStatus::NoReply;
    ByteBuffer frame;     // what answered, a local echo dropped
    QString problem;      // why a reply was bad or the port was lost
    int attempts = 0;

    bool ok() const { return status == ReplyStatus::Answered; }
    quint8 exceptionCode() const { return ExceptionCode(frame); }
    // Register `index` of a read reply.
    quint16 word(int index) const;
};

// Everything the line carried while a tool listened, our own echo included.
struct Heard {
    ByteBuffer bytes;
    int firstMs = -1;  // from the start of listening to the first byte; -1 for none
    int lastMs = -1;   // ... to the last byte
    bool lost = false; // the device went away
};

// The master on a line, through the sio layer: sends a request, takes the
// reply as soon as it is complete, checks it against the request and tries
// again after no reply or a bad one. Blocks; needs no event loop, so it
// runs in a command-line program or in a worker thread.
class ModbusLink
{
public:
    ModbusLink(SioBackend &sio, TickSource tick);
    ~ModbusLink();
    ModbusLink(const ModbusLink &) = delete;
    ModbusLink &operator=(const ModbusLink &) = delete;

    // Returns SioOk or why it failed. With a speed alone: 8 data bits, no
    // parity, one stop bit.
    int open(int port, const LineFraming &framing);
    int open(int port, qint32 baud) { return open(port, LineFraming{baud}); }
    int setFraming(const LineFraming &framing);
    // Another speed, the parity and stop bits kept.
    int setSpeed(qint32 baud);
    void close();
    bool isOpen() const { return m_open; }
    int port() const { return m_port; }
    qint32 baud() const { return m_framing.baud; }
    const LineFraming &framing() const { return m_framing; }

    // 0: the wire time of the request and its longest reply, plus 100 ms.
    void setTimeoutMs(int ms) { m_timeoutMs = ms; }
    // Added to the default deadline: a network gateway's round trip.
    void setExtraAllowanceMs(int ms) { m_extraAllowanceMs = ms; }
    void setRetries(int retries) { m_retries = retries; }
    int retries() const { return m_retries; }
    // Receives a line for every frame sent and received.
    void setTrace(std::function<void(const QString &)> trace) { m_trace = std::move(trace); }

    // request: the frame with its check bytes.
    Reply transact(const ByteBuffer &request);
    Reply readRegisters(quint8 station, quint16 first, quint16 count);
    Reply writeRegister(quint8 station, quint16 reg, quint16 value);

    static ByteBuffer readRequest(quint8 station, quint16 first, quint16 count);
    static ByteBuffer writeRequest(quint8 station, quint16 reg, quint16 value);

    // For tools that must see all the line carries, not only an answer:
    // every byte that arrives within ms, sending nothing.
    Heard listen(int ms);
    // Sends `request` as it is (what waits on the line is dropped first) and
    // takes every byte that arrives within ms after it, and the rest of a
    // frame still arriving then, for up to `overrunMs` more.
    Heard sendAndListen(const ByteBuffer &request, int ms, int overrunMs = 0);

    int timeoutMs(const ByteBuffer &request) const;
    // The silence that ends a frame whose length is not known: 3.5 characters.
    int silenceMs() const;
    // At 10 bits a character (8N1).
    static double wireTimeMs(int bytes, qint32 baud);
    // At the line's framing.
    double wireTimeMs(int bytes) const { return m_framing.wireTimeMs(bytes); }

private:
    struct Received {
        ByteBuffer answer;
        bool echoDropped = false;
        bool lost = false;
    };

    Reply attempt(const ByteBuffer &request);
    Received receive(const ByteBuffer &request, quint32 deadline);
    bool readMore(quint32 until, ByteBuffer &bytes, bool *lost);
    void discardInput();
    void trace(const QString &line) const;
    void collect(Heard &heard, quint32 start, int ms, int overrunMs);

    SioBackend &m_sio;
    TickSource m_tick;
    int m_port = 0;
    LineFraming m_framing;
    bool m_open = false;
    int m_timeoutMs = 0;
    int m_extraAllowanceMs = 0;
    int m_retries = 1;
    // Whether the adapter hands back what we send, as learnt from the answers so far.
    enum class Echo { Unknown, Seen, None };
    Echo m_echo = Echo::Unknown;
    std::function<void(const QString &)> m_trace;
};
