#pragma once

#include "codec.h"
#include "comm.h"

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

// The master on a serial line, through the sio layer: sends a request, takes
// the reply as soon as it is complete, checks it against the request and
// tries again after no reply or a bad one. Blocks; needs no event loop.
class ModbusLink
{
public:
    ModbusLink(SioBackend &sio, TickSource tick);
    ~ModbusLink();
    ModbusLink(const ModbusLink &) = delete;
    ModbusLink &operator=(const ModbusLink &) = delete;

    // 8 data bits, no parity, one stop bit. Returns SioOk or why it failed.
    int open(int port, qint32 baud);
    int setSpeed(qint32 baud);
    void close();
    bool isOpen() const { return m_open; }
    qint32 baud() const { return m_baud; }

    // 0: the wire time of the request and its longest reply, plus 100 ms.
    void setTimeoutMs(int ms) { m_timeoutMs = ms; }
    void setRetries(int retries) { m_retries = retries; }
    // Receives a line for every frame sent and received.
    void setTrace(std::function<void(const QString &)> trace) { m_trace = std::move(trace); }

    // request: the frame with its check bytes.
    Reply transact(const ByteBuffer &request);
    Reply readRegisters(quint8 station, quint16 first, quint16 count);
    Reply writeRegister(quint8 station, quint16 reg, quint16 value);

    static ByteBuffer readRequest(quint8 station, quint16 first, quint16 count);
    static ByteBuffer writeRequest(quint8 station, quint16 reg, quint16 value);

    int timeoutMs(const ByteBuffer &request) const;
    // The silence that ends a frame whose length is not known: 3.5 characters.
    int silenceMs() const;
    static double wireTimeMs(int bytes, qint32 baud);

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

    SioBackend &m_sio;
    TickSource m_tick;
    int m_port = 0;
    qint32 m_baud = 9600;
    bool m_open = false;
    int m_timeoutMs = 0;
    int m_retries = 1;
    // Whether the adapter hands back what we send, as learnt from the answers so far.
    enum class Echo { Unknown, Seen, None };
    Echo m_echo = Echo::Unknown;
    std::function<void(const QString &)> m_trace;
};
