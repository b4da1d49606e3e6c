#pragma once

#include "codec.h"
#include "comm.h"
#include "line_framing.h"

#include <QHash>
#include <QString>
#include <functional>
#include <optional>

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
    // Wrong check bytes or cut short: what the replies of several modules
    // that answer at once look like.
    bool garbled = false;
    // A write answered only by a copy of itself before the line had shown
    // whether it echoes: the module's answer, or the adapter's echo with no
    // module behind it (lineEchoes() tells, once known).
    bool copyOnly = false;
    // A stop was asked for: the request was not sent or not waited for.
    bool stopped = false;
    // A request to station 0 was answered by another module than the one
    // that answered there before: not tried again.
    bool otherModule = false;

    bool ok() const { return status == ReplyStatus::Answered; }
    quint8 exceptionCode() const { return ExceptionCode(frame); }
    // Register `index` of a read reply.
    quint16 word(int index) const;
};

// Everything the line carried while a tool listened, our own echo included.
struct Heard {
    ByteBuffer bytes;    // at most ModbusLink::kHeardLimit of them
    qint64 overflow = 0; // bytes that came beyond that limit, not kept
    int firstMs = -1;  // from the start of listening to the first byte; -1 for none
    int lastMs = -1;   // ... to the last byte
    bool lost = false; // the device went away
};

// The master on a line, through the sio layer: sends a request, takes the
// reply as soon as it is complete, checks it against the request and tries
// again after no reply or a bad one. Blocks; needs no event loop, so it
// runs in a command-line program or in a worker thread.
//
// RTU has no transaction id: an answer is matched to its request by timing
// and shape alone (answer_rule.h says what an answer is). So the link
// remembers each request that went unanswered until the longest a module may
// take, and sends nothing that its answer could pass for the answer to until
// that answer has come and been dropped or its time is over; an answer to the
// request being retried is taken for it. Requests that a late answer could
// not be mistaken for (another station, another function) go out at once. A
// module seen answering late is slow: its deadlines and windows grow to fit.
// What may still be a copy of an earlier answer, or a late answer to a request
// whose time ran out, is not taken on trust: a wider read whose answer has a
// length nothing on its way has decides, or else the request is asked again
// until two answers agree. A copy known by its bytes (glued in front of an answer,
// or come far too soon) is dropped. Requests to station 0 speak to one
// module: the first to answer names it, and another's answer fails the request.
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

    // 0: the wire time of the request and its longest reply, plus the reply allowance.
    void setTimeoutMs(int ms) { m_timeoutMs = ms; }
    // Added to the default deadline: a network gateway's round trip.
    void setExtraAllowanceMs(int ms) { m_extraAllowanceMs = ms; }
    // What the default deadline gives a module beyond the wire times
    // (kLongestAnswerMs). A bus search may give less and ask on: an answer
    // that comes later is still known for what it answers.
    void setReplyAllowanceMs(int ms) { m_allowanceMs = ms; }
    // How long after an answer a second copy of it is watched for (-1, the
    // default: as long as a late answer may come, twice over). An answer with
    // the same bytes within it waits for another behind it. A bus poller asks
    // a module again only a round later, where a copy could only repeat that
    // module's own values: it watches for a copy right after the answer only.
    void setCopyWatchMs(int ms) { m_copyWatchMs = ms; }
    void setRetries(int retries) { m_retries = retries; }
    // Asked while waiting, every 100 ms at most: when it says stop, no
    // request goes out or is tried again, and every wait ends at once, the
    // wait for an answer too (the reply is marked stopped).
    void setStop(std::function<bool()> stop) { m_stop = std::move(stop); }
    int retries() const { return m_retries; }
    // Receives a line for every frame sent and received.
    void setTrace(std::function<void(const QString &)> trace) { m_trace = std::move(trace); }
    // Hears of each answer that came after its request had been given up,
    // while another request was out: a module that is there, but slow.
    void setLateAnswerHandler(std::function<void(const ByteBuffer &request, const ByteBuffer &answer)> handler)
    {
        m_lateAnswer = std::move(handler);
    }

    // What the transport told while requests were out (a gateway's dropped
    // replies, its lost connection), in order, for the front's words. A
    // reply the transport dropped makes its request's outcome a BadReply
    // with no frame.
    QList<SioNotice> takeNotices();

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
    // Waits, reading, until no answer to an earlier request can still come,
    // and drops what came. close() and a change of framing do it first.
    void drain();
    // Whether the adapter has been seen handing back what we send.
    bool lineEchoes() const { return m_echo == Echo::Seen; }
    // Whether a request to station 0 has had an answer that passed its
    // checks: several modules answering at once would have garbled it.
    bool stationZeroAnswered() const { return m_stationZeroAnswered; }
    // The station under which the module that answers requests to station 0
    // on this line answered first (its own address, or 0); -1 before.
    int moduleStation() const { return m_moduleStation; }

    // The longest a module takes to answer, after the wire times.
    static constexpr int kLongestAnswerMs = 1000;
    // Beyond that, what an adapter and a loaded computer may add.
    static constexpr int kLateMarginMs = 250;
    // Until the line has shown whether it echoes, a write's lone copy is
    // taken for its answer if no other follows within its wire times and this.
    static constexpr int kEchoAnswerMs = 100;
    // What is kept of the input not yet placed: several of the longest
    // answers (255 bytes). Bytes beyond it are noise on a flooded line and
    // are counted, not kept.
    static constexpr int kInputLimit = 2048;
    // What listen() and sendAndListen() keep of what they hear.
    static constexpr int kHeardLimit = kSioReadLimit;
    // The longest a wait for a quiet line goes on while bytes keep coming.
    static constexpr int kQuietLimitMs = kLongestAnswerMs + kLateMarginMs;
    // The slowest answer a module's deadlines grow to fit.
    static constexpr int kSlowestKnownMs = 5000;
    // How many answers back a copy (glued in front of another answer, or late) is known.
    static constexpr int kHeardAnswers = 64;
    // How many times a doubtful answer is asked for again.
    static constexpr int kConfirmRounds = 3;
    // How many more registers a doubtful read's check may ask for, and the most one read may.
    static constexpr int kWiderReads = 16;
    static constexpr int kLongestRead = 125;
    // An answer within twice the module's quickest and this comes at its pace.
    static constexpr int kPaceMarginMs = 20;

    int timeoutMs(const ByteBuffer &request) const;
    // How long after its sending an answer to request may still come.
    int lateWindowMs(const ByteBuffer &request) const;
    // How long after an answer a second copy of it may come.
    int copyWindowMs(const ByteBuffer &request) const;
    // The silence that ends a frame whose length is not known: 3.5 characters.
    int silenceMs() const;
    // At 10 bits a character (8N1).
    static double wireTimeMs(int bytes, qint32 baud);
    // At the line's framing.
    double wireTimeMs(int bytes) const { return m_framing.wireTimeMs(bytes); }

private:
    // Whether the adapter hands back what we send, as learnt from the answers so far.
    enum class Echo { Unknown, Seen, None };
    struct Received {
        ByteBuffer answer;
        bool echoDropped = false;
        bool glued = false;  // more bytes came at once after the answer
        bool fromEarlierAttempt = false;  // the attempt before's late answer, taken before sending again
        bool twoGlued = false;            // two different answers in one burst
        // The same bytes as the answer to another request a moment ago: its copy, or an answer of the same value.
        bool unconfirmed = false;
    };
    // An answer taken, while a second copy of it may still come.
    struct Recent {
        ByteBuffer request;
        ByteBuffer answer;
        quint32 until;
    };
    // An attempt left unanswered past its window: a module slower than any
    // window may still answer it, so an answer that could be its is asked for again.
    struct Lost {
        ByteBuffer request;
        quint32 sentAt;
        quint32 until;
    };
    // A request whose answer may still come, or, once answered, a second copy.
    struct Awaited {
        ByteBuffer request;
        quint32 sentAt;
        quint32 until;         // tick count after which nothing more is looked for
        ByteBuffer answer;     // the answer taken, if any
        bool copyOnly = false; // answered by a copy of itself on a line that may echo
        // An attempt before the one answered may have had that answer: this
        // one's own may still come, and is dropped without a word.
        bool unsure = false;
    };

    Reply attempt(const ByteBuffer &request);
    // Attempts as transact() does, within an exchange already counted.
    Reply attemptRetried(const ByteBuffer &request);
    Reply confirm(const ByteBuffer &request, const Reply &first, bool atPace, quint32 sentAt);
    // Reads the same registers and a few more, in a request whose answer has a
    // length nothing still on its way has; none when no such read serves.
    std::optional<Reply> confirmByWiderRead(const ByteBuffer &request, const Reply &first);
    Received receive(const ByteBuffer &request, quint32 start, quint32 deadline);
    // Whether the line fell quiet after an answer, or what followed is another
    // answer or a copy on its way; false for other bytes glued to it.
    bool quietAfter(const ByteBuffer &request, const ByteBuffer &answer);
    bool repeatsRecentAnswer(const ByteBuffer &answer);
    // Whether anything but request's echo comes behind the first `skip`
    // bytes of the input by `until`.
    bool somethingFollows(const ByteBuffer &request, int skip, quint32 until);
    void noteResponse(int ms);
    // A module of `station` took ms to answer: its deadlines grow to fit.
    void noteSlow(quint8 station, int ms);
    // What a module of the request's station has been seen to take beyond the usual, or 0.
    int slowAllowanceMs(const ByteBuffer &request) const;
    // An answer heard, taken or not: the last kHeardAnswers are kept.
    void hear(const ByteBuffer &request, const ByteBuffer &answer);
    // An answer taken or dropped: its copy may follow it, alone or glued in front of another answer.
    void remember(const ByteBuffer &request, const ByteBuffer &answer, quint32 until);
    // Whether bytes equal an answer heard a few exchanges ago.
    bool heardBefore(const ByteBuffer &bytes) const;
    // Whether an answer to request may be a copy of another's or a late answer to another request.
    bool doubtful(const ByteBuffer &request, const ByteBuffer &answer);
    // An attempt of another request that could have this answer and went unanswered a while ago.
    QList<Lost>::iterator lostAttemptBefore(const ByteBuffer &request);
    // Whether the bytes just read came too soon after `start` to answer that request.
    bool tooSoon(quint32 start) const;
    // A copy of an answer came: the copies of the answers before it will come too.
    void learnCopies(const ByteBuffer &seen);
    // Waits out every awaited answer that could pass for an answer to next
    // (every one, without next); returns a late answer to next itself.
    std::optional<Awaited> settle(const ByteBuffer *next);
    // Takes whole answers to awaited requests, and copies of recent answers,
    // off the head of the input. Returns the one to `retried` if it comes
    // (the bytes of a recent answer only if no garble came before them);
    // a copy that could answer `current` is left to receive().
    std::optional<Awaited> placeAwaited(const ByteBuffer *retried, const ByteBuffer *current, bool garbled);
    bool confusable(const Awaited &awaited, const ByteBuffer &next) const;
    bool couldBeAwaited() const;
    void expire(quint32 now);
    void learnEcho(Echo echo);
    void took(const ByteBuffer &request, const ByteBuffer &answer, bool copyOnly);
    // Reads what arrives until `until`; false when nothing came, the port
    // went away or a stop was asked for.
    bool readMore(quint32 until);
    // The port went away or a stop was asked for: every wait ends.
    bool ended() const { return m_lost || m_stopped; }
    bool stopAsked();
    void dropInput(const QString &why);
    // Drops what has arrived, waiting for nothing: the raw exchanges of listen() and sendAndListen().
    void discardInput();
    void trace(const QString &line) const;
    // Takes the transport's notices; whether one has dropped a reply since the last request went out.
    bool replyDropped();
    void collect(Heard &heard, quint32 start, int ms, int overrunMs);

    SioBackend &m_sio;
    TickSource m_tick;
    int m_port = 0;
    LineFraming m_framing;
    bool m_open = false;
    bool m_lost = false;
    bool m_stopped = false;  // a stop was asked for during this request
    qint64 m_overflow = 0;   // input bytes dropped beyond kInputLimit since the last trace
    int m_timeoutMs = 0;
    int m_extraAllowanceMs = 0;
    int m_allowanceMs = kLongestAnswerMs;
    int m_copyWatchMs = -1;
    int m_retries = 1;
    Echo m_echo = Echo::Unknown;
    // Whether the module has been seen sending an answer twice; from then on
    // each answer's copy is awaited, and known by its bytes.
    bool m_copiesSeen = false;
    bool m_stationZeroAnswered = false;
    int m_moduleStation = -1;
    QList<Awaited> m_awaited;
    QList<Recent> m_recent;
    QHash<quint8, int> m_slowestMs;  // per station asked, the longest from a request to its whole answer
    struct Answered {
        ByteBuffer request;
        ByteBuffer answer;
        quint32 at;  // when it was heard
    };
    QList<Answered> m_heard;            // the last answers heard, newest last
    QList<Lost> m_lostAttempts;
    quint32 m_firstSentAt = 0;       // the first attempt of the request being tried
    int m_attempt = 0;               // and which attempt this is, from 0
    bool m_confirming = false;       // asking again to tell a copy from an answer
    ByteBuffer m_checked;            // the request whose doubtful answer a wider read checks
    std::optional<quint32> m_wroteAt;  // when the last write went out
    int m_quickestResponseMs = -1;  // from a request to its whole answer, the quickest so far; -1 before the first
    ByteBuffer m_input;      // bytes read and not yet placed
    quint32 m_lastByte = 0;  // when the last of them came
    std::function<void(const QString &)> m_trace;
    std::function<void(const ByteBuffer &, const ByteBuffer &)> m_lateAnswer;
    std::function<bool()> m_stop;
    QList<SioNotice> m_notices;
    bool m_replyDropped = false;  // since the last request went out
};
