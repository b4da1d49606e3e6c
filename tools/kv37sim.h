#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QRandomGenerator>
#include <QString>
#include <QVector>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;
class QTcpServer;
class QTcpSocket;
class QTimer;

// Line speeds by position, as register 0003 holds them.
extern const qint32 kKv37Speeds[12];
// Position of a speed in kKv37Speeds, or -1.
int kv37SpeedPosition(qint32 baud);

// How characters travel on a line: speed, parity and stop bits, always with
// 8 data bits. A module hears a request only when the line runs as it does.
struct SimFraming {
    enum class Parity { None, Odd, Even };  // as register 0009 holds them

    qint32 baud = 9600;
    Parity parity = Parity::None;
    // 1 or 2; 0 for the module's 1.5, which no PC serial port can match.
    int stopBits = 1;

    // "9600 8N1", "4800 8E2".
    QString text() const;
    bool operator==(const SimFraming &o) const
    {
        return baud == o.baud && parity == o.parity && stopBits == o.stopBits;
    }
    bool operator!=(const SimFraming &o) const { return !(*this == o); }
};

// The bath the sensors of a line's modules sit in, to check and adjust them
// against a reference: a true temperature per channel. A step moves it in a
// straight line from where it is to the new value over the settling time.
class SimBath
{
public:
    // Milliseconds, on a clock that does not go back.
    using Clock = std::function<qint64()>;

    static constexpr double kMinCelsius = -270.0;
    static constexpr double kMaxCelsius = 1800.0;

    // Without a clock, a QElapsedTimer started here.
    explicit SimBath(double ch1 = 25.0, double ch2 = 25.0, Clock clock = Clock());

    // For the steps to come; one under way keeps its own.
    void setSettleMs(int ms) { m_settleMs = qMax(0, ms); }
    int settleMs() const { return m_settleMs; }
    // Both channels set out now, from where they are, for their new values.
    void step(double ch1, double ch2);
    // In °C, channel 1 or 2: now, and where it is heading.
    double trueCelsius(int channel) const;
    double targetCelsius(int channel) const;

    // "T" for both channels or "T1,T2", in °C from kMinCelsius to kMaxCelsius,
    // whitespace tolerated. false, and nothing set, for anything else.
    static bool parseTemperatures(const QString &text, double *ch1, double *ch2);

private:
    qint64 nowMs() const;

    Clock m_clock;
    QElapsedTimer m_started;
    double m_from[2];
    double m_to[2];
    qint64 m_stepAt = 0;
    int m_rampMs = 0;  // of the last step
    int m_settleMs = 0;
};

// The module's register map and its Modbus RTU answers, without any line.
class Kv37Module
{
public:
    // address and framing are the settings in effect: writes to registers
    // 0001, 0003, 0008 and 0009 are stored, and a power cycle applies them.
    explicit Kv37Module(quint8 address = 1, qint32 baud = 9600);
    Kv37Module(quint8 address, const SimFraming &framing);

    // Holds the module's hardware random number.
    static constexpr quint16 kIdRegister = 0x0021;
    // After power-up the module listens this long at 9600 8N1 for the
    // enter-debug write, which resets its line settings.
    static constexpr int kResetWindowMs = 2000;

    // The reply to one request frame (CRC included), or empty for no reply.
    QByteArray handleFrame(const QByteArray &request);
    // The same for a frame that came over a line running at `line`, at nowMs
    // on the caller's clock: empty when the module does not hear it.
    QByteArray hear(const QByteArray &request, const SimFraming &line, qint64 nowMs);

    // Power off and on at nowMs: the stored address, speed, parity and stop
    // bits take effect, the debug mode ends, and the reset window opens.
    void powerCycle(qint64 nowMs);
    // The framing the module listens at, at nowMs.
    SimFraming listensAt(qint64 nowMs) const;
    bool inResetWindow(qint64 nowMs) const { return nowMs < m_resetWindowEnd; }
    // How often the enter-debug write reset the line settings.
    int resets() const { return m_resets; }

    quint8 address() const { return m_address; }
    qint32 baud() const { return m_framing.baud; }
    const SimFraming &framing() const { return m_framing; }
    bool debugMode() const { return m_debug; }

    bool hasRegister(quint16 reg) const;
    quint16 registerValue(quint16 reg) const;   // 0 for an unknown register
    void setRegister(quint16 reg, quint16 value);  // ignored for an unknown register
    // A module without this register answers "illegal data address" for it.
    void removeRegister(quint16 reg);

    // Channel and module temperatures take a small random step on each read.
    void setDrift(bool enabled) { m_drift = enabled; }
    // How far (in tenths) a drifting reading may wander from where it
    // started; 0: the module's own spans.
    void setDriftSpan(int tenths) { m_driftSpan = tenths; }
    // false: writes are checked and acknowledged, but not stored.
    void setKeepWrites(bool keep) { m_keepWrites = keep; }
    // Every setting a module may hold any value in, and the id, get a value
    // of this module's own: a value read from the wrong register or module shows.
    void setDistinctValues();
    // true: a request to station 0 is answered under 0, as some modules do;
    // false (the default): under the module's own address.
    void setAnswerAsked(bool asked) { m_answerAsked = asked; }

    // In a bath, channels 1 and 2 read its true temperature plus the
    // sensor's error, their offset register (01F4, 01F5) and noise, to the
    // tenth, and do not drift. A channel set to F800 stays broken.
    void setBath(std::shared_ptr<const SimBath> bath) { m_bath = std::move(bath); }
    // In °C, channel 1 or 2: the sensor's own error, and how far noise takes
    // each reading, at random either way.
    void setSensorError(int channel, double celsius);
    void setSensorNoise(int channel, double celsius);

private:
    // Both return 0 or a Modbus exception code.
    quint8 readRegisters(quint16 first, int count, QByteArray *data);
    quint8 writeRegisters(quint16 first, const QByteArray &values);
    // Under the station asked: its own address, or 0 for a request to 0 when it answers as asked.
    QByteArray reply(QByteArray body, quint8 to) const;
    void drift(quint16 reg);
    // What the sensor of a channel register reads in the bath.
    void measure(quint16 reg);
    void storeFraming(const SimFraming &framing);
    // The enter-debug write heard in the reset window.
    QByteArray resetLine(const QByteArray &request);

    quint8 m_address;
    SimFraming m_framing;
    qint64 m_resetWindowEnd = 0;  // no window before the first power cycle
    int m_resets = 0;
    bool m_debug = false;
    bool m_drift = true;
    bool m_keepWrites = true;
    bool m_answerAsked = false;
    int m_driftSpan = 0;
    std::map<quint16, quint16> m_registers;
    std::map<quint16, qint16> m_driftCentre;
    std::shared_ptr<const SimBath> m_bath;
    double m_sensorError[2] = {0.0, 0.0};
    double m_sensorNoise[2] = {0.0, 0.0};
    QRandomGenerator m_random;
};

// The module's side of a line, without the line: frames what comes in by
// length and silence, lets the modules answer, shapes the answer by the
// fault mode and paces it at the module's speed. A transport (the
// pseudo-terminal, a TCP gateway) feeds it bytes and writes what it transmits.
class SimLine : public QObject
{
    Q_OBJECT

public:
    enum class Fault {
        None,
        Silent,  // no reply at all
        BadCrc,  // last byte of the reply altered
        Split,   // reply written in two halves, splitGapMs() apart
        Noise,   // 16 random bytes written just before the reply
        Echo,    // the request written back instead of the reply
        LocalEcho, // the request written back, then the reply (an adapter that echoes)
        Flood,   // 30000 random bytes instead of the reply
        IgnoreWrite, // writes are acknowledged but not stored
        Chatter, // another master polls other stations every kChatterMs
        Swapped, // A and B swapped: no module hears a request, and what comes
                 // back after each one never forms a frame
        Late,    // each reply lateMs() after it would be due
        Twice,   // each reply sent again right after itself
    };
    // Puts an RTU frame into the transport's own form (Modbus TCP's header and PDU).
    using Wrap = std::function<QByteArray(const QByteArray &rtuFrame)>;

    // Several modules on one line, each with its own registers and id. They
    // all answer a request to address 0 at once, which garbles the reply.
    SimLine(qint32 baud, const QVector<quint8> &addresses, QObject *parent = nullptr);
    SimLine(const SimFraming &framing, const QVector<quint8> &addresses, QObject *parent = nullptr);

    Kv37Module &module() { return m_modules.front(); }
    const Kv37Module &module() const { return m_modules.front(); }
    Kv37Module *moduleAt(quint8 address);
    int moduleCount() const { return int(m_modules.size()); }

    void setFault(Fault fault);
    Fault fault() const { return m_fault; }
    // A fault of one module's own: it shapes that module's answers (and
    // none for silent), whatever the line's fault is.
    void setModuleFault(quint8 address, Fault fault);
    // The temperatures each module of a bus starts at, in tenths: its address
    // in whole degrees above the lone module's, so that a reading taken for
    // the wrong address shows.
    static qint16 busChannelTenths(quint8 address, int channel);  // channel 1 or 2
    static qint16 busModuleTenths(quint8 address);
    // How far the temperatures of a bus's modules drift, in tenths.
    static constexpr int kBusDriftSpan = 4;
    // Puts every module's sensors in the one bath (see Kv37Module::setBath);
    // none, the default, leaves their channels drifting.
    void setBath(std::shared_ptr<SimBath> bath);
    SimBath *bath() const { return m_bath.get(); }
    void setSplitGapMs(int ms) { m_splitGapMs = ms; }
    int splitGapMs() const { return m_splitGapMs; }
    void setLateMs(int ms) { m_lateMs = ms; }
    int lateMs() const { return m_lateMs; }

    // Manners of the field, at random, on top of the fault mode: a share
    // (percent) of the replies comes up to lateMs() later, a share is sent
    // again up to splitGapMs() after itself, each reply goes out with the one
    // before glued in front, and with several modules a request to address 0
    // is answered by one of them alone, the second in strayShare percent.
    struct FieldManners {
        int lateShare = 0;
        int twiceShare = 0;
        bool gluePrevious = false;
        int strayShare = 0;
    };
    void setFieldManners(const FieldManners &manners) { m_field = manners; }

    // "none", "silent", "badcrc", "split", "noise", "echo", "localecho", "flood", "ignorewrite",
    // "chatter", "swapped", "late", "twice".
    static bool faultFromName(const QString &name, Fault *fault);
    static QString faultNames();
    // The stations the other master of the chatter fault polls: none of the modules'.
    QVector<quint8> chatterStations() const;

    // Every module loses power and gets it back now (see Kv37Module::powerCycle).
    void powerCycle();
    // Milliseconds on the line's own clock, the one the modules' reset window runs on.
    qint64 nowMs() const { return m_clock.elapsed(); }

    static constexpr int kFloodBytes = 30000;
    static constexpr int kNoiseBytes = 16;
    static constexpr int kTurnaroundMs = 5;
    static constexpr int kChatterMs = 200;

    // Bytes as they come off a serial line running at `line`. Without one (a
    // gateway's own serial side) the line runs as the first module listens.
    void receive(const QByteArray &bytes, const std::optional<SimFraming> &line = std::nullopt);
    // One whole request from a transport that frames its own (Modbus TCP):
    // the answer is wrapped before the fault mode shapes it. A frame it
    // cannot carry damaged (badcrc) becomes the gateway's exception 0B.
    void receiveFrame(const QByteArray &frame, const Wrap &wrap);
    // Forgets a request cut short (the line went quiet or away).
    void dropInput();
    // Also drops what is still to be sent: the other side went away.
    void reset();
    int wireTimeMs(int bytes) const;

signals:
    // A complete frame arrived (before any check).
    void frameReceived(const QByteArray &frame);
    // Bytes arrived while the line ran at a framing no module listens at (`line`, "4800 8N1").
    void bytesIgnored(const QByteArray &bytes, const QString &line);
    // Bytes for the transport to write, at the time the line carries them.
    void transmit(const QByteArray &bytes);

private:
    void onSilence();
    void takeFrames();
    void answer(const QByteArray &frame, const Wrap &wrap);
    void schedule(int delayMs, const QByteArray &bytes);
    void chatter();
    bool anyModuleListens(const SimFraming &line) const;

    std::vector<Kv37Module> m_modules;
    QTimer *m_silence;
    QTimer *m_chatter;
    int m_chatterTurn = 0;
    SimFraming m_lineFraming;  // as the line was set when the input was read
    QByteArray m_input;
    QElapsedTimer m_clock;
    qint64 m_lineFreeAt = 0;
    quint64 m_generation = 0;
    Fault m_fault = Fault::None;
    std::map<quint8, Fault> m_moduleFaults;
    std::shared_ptr<SimBath> m_bath;
    int m_splitGapMs = 200;
    int m_lateMs = 150;
    FieldManners m_field;
    QByteArray m_previousReply;
    QRandomGenerator m_random;
};

// The module on the master side of a pseudo-terminal. The console opens
// slavePath() as a serial port. Runs on the caller's event loop.
class SimServer : public QObject
{
    Q_OBJECT

public:
    using Fault = SimLine::Fault;

    explicit SimServer(qint32 baud = 9600, quint8 address = 1, QObject *parent = nullptr);
    // Several modules on one line, each with its own registers and id. They
    // all answer a request to address 0 at once, which garbles the reply.
    SimServer(qint32 baud, const QVector<quint8> &addresses, QObject *parent = nullptr);
    SimServer(const SimFraming &framing, const QVector<quint8> &addresses, QObject *parent = nullptr);
    ~SimServer() override;

    bool start(QString *error = nullptr);
    QString slavePath() const { return m_slavePath; }
    bool isOpen() const { return m_masterFd >= 0; }
    // Simulates the device vanishing: the pseudo-terminal goes away.
    void closePty();

    SimLine &line() { return m_line; }
    Kv37Module &module() { return m_line.module(); }
    const Kv37Module &module() const { return m_line.module(); }
    Kv37Module *moduleAt(quint8 address) { return m_line.moduleAt(address); }
    int moduleCount() const { return m_line.moduleCount(); }

    void setFault(Fault fault) { m_line.setFault(fault); }
    Fault fault() const { return m_line.fault(); }
    void setSplitGapMs(int ms) { m_line.setSplitGapMs(ms); }
    int splitGapMs() const { return m_line.splitGapMs(); }
    void setLateMs(int ms) { m_line.setLateMs(ms); }
    QVector<quint8> chatterStations() const { return m_line.chatterStations(); }
    void powerCycle() { m_line.powerCycle(); }

    static bool faultFromName(const QString &name, Fault *fault) { return SimLine::faultFromName(name, fault); }
    static QString faultNames() { return SimLine::faultNames(); }

    static constexpr int kFloodBytes = SimLine::kFloodBytes;
    static constexpr int kNoiseBytes = SimLine::kNoiseBytes;
    static constexpr int kTurnaroundMs = SimLine::kTurnaroundMs;
    static constexpr int kChatterMs = SimLine::kChatterMs;

signals:
    // A complete frame arrived at the module's speed (before any check).
    void frameReceived(const QByteArray &frame);
    // Bytes arrived while the line ran at a framing no module listens at (`line`, "4800 8N1").
    void bytesIgnored(const QByteArray &bytes, const QString &line);
    // Bytes handed to the line (after the fault mode shaped them).
    void bytesSent(const QByteArray &bytes);

private:
    void onReadable();
    void onWritable();
    void send(const QByteArray &bytes);
    // How the console's side of the pseudo-terminal is set; false if it cannot be read.
    bool lineFraming(SimFraming *framing) const;

    SimLine m_line;
    int m_masterFd = -1;
    QString m_slavePath;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    std::unique_ptr<QTimer> m_hangupRetry;
    QByteArray m_output;
};

// The module behind a network gateway on 127.0.0.1: RTU over TCP (the
// frames as on the line) or Modbus TCP (MBAP header and PDU). Replies are
// paced at the module's speed as on the line. A gateway serves one client
// at a time: a second one's connection is taken by the system and waits,
// unanswered, until the first has gone; then what it sent is answered.
class SimTcpServer : public QObject
{
    Q_OBJECT

public:
    enum class Framing { Rtu, Mbap };

    SimTcpServer(Framing framing, qint32 baud = 9600, const QVector<quint8> &addresses = {1},
                 QObject *parent = nullptr);
    // The line's parity and stop bits are the module's own: the gateway's serial side runs at them.
    SimTcpServer(Framing framing, const SimFraming &line, const QVector<quint8> &addresses,
                 QObject *parent = nullptr);
    ~SimTcpServer() override;

    // port 0: a free port. Listens on 127.0.0.1 only.
    bool start(quint16 port = 0, QString *error = nullptr);
    quint16 port() const;
    // "tcp://127.0.0.1:40123" or "modbus-tcp://127.0.0.1:40123".
    QString address() const;
    // Closes the client's connection, as a gateway that restarts does.
    void dropClient();
    bool hasClient() const { return m_client != nullptr; }
    int clientsServed() const { return m_served; }

    SimLine &line() { return m_line; }
    Kv37Module &module() { return m_line.module(); }
    Kv37Module *moduleAt(quint8 address) { return m_line.moduleAt(address); }
    void setFault(SimLine::Fault fault) { m_line.setFault(fault); }

signals:
    void frameReceived(const QByteArray &frame);
    void bytesSent(const QByteArray &bytes);

private:
    void takeNextClient();
    void onReadyRead();
    void onDisconnected();
    void send(const QByteArray &bytes);

    Framing m_framing;
    SimLine m_line;
    QTcpServer *m_server;
    QTcpSocket *m_client = nullptr;
    QByteArray m_mbapInput;
    int m_served = 0;
};
