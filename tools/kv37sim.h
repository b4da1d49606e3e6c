#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QRandomGenerator>
#include <QString>
#include <QVector>
#include <map>
#include <memory>
#include <vector>

class QSocketNotifier;
class QTimer;

// Line speeds by position, as register 0003 holds them.
extern const qint32 kKv37Speeds[12];
// Position of a speed in kKv37Speeds, or -1.
int kv37SpeedPosition(qint32 baud);

// The module's register map and its Modbus RTU answers, without any line.
class Kv37Module
{
public:
    // address and baud are the settings in effect: writes to registers 0001
    // and 0003 are stored but only a restarted module would apply them.
    explicit Kv37Module(quint8 address = 1, qint32 baud = 9600);

    // Holds the module's hardware random number.
    static constexpr quint16 kIdRegister = 0x0021;

    // The reply to one request frame (CRC included), or empty for no reply.
    QByteArray handleFrame(const QByteArray &request);

    quint8 address() const { return m_address; }
    qint32 baud() const { return m_baud; }
    bool debugMode() const { return m_debug; }

    bool hasRegister(quint16 reg) const;
    quint16 registerValue(quint16 reg) const;   // 0 for an unknown register
    void setRegister(quint16 reg, quint16 value);  // ignored for an unknown register
    // A module without this register answers "illegal data address" for it.
    void removeRegister(quint16 reg);

    // Channel and module temperatures take a small random step on each read.
    void setDrift(bool enabled) { m_drift = enabled; }
    // false: writes are checked and acknowledged, but not stored.
    void setKeepWrites(bool keep) { m_keepWrites = keep; }

private:
    // Both return 0 or a Modbus exception code.
    quint8 readRegisters(quint16 first, int count, QByteArray *data);
    quint8 writeRegisters(quint16 first, const QByteArray &values);
    QByteArray reply(QByteArray body) const;
    void drift(quint16 reg);

    quint8 m_address;
    qint32 m_baud;
    bool m_debug = false;
    bool m_drift = true;
    bool m_keepWrites = true;
    std::map<quint16, quint16> m_registers;
    std::map<quint16, qint16> m_driftCentre;
    QRandomGenerator m_random;
};

// The module on the master side of a pseudo-terminal. The console opens
// slavePath() as a serial port. Runs on the caller's event loop.
class SimServer : public QObject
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
        Late,    // each reply lateMs() after it would be due
        Twice,   // each reply sent again right after itself
    };

    explicit SimServer(qint32 baud = 9600, quint8 address = 1, QObject *parent = nullptr);
    // Several modules on one line, each with its own registers and id. They
    // all answer a request to address 0 at once, which garbles the reply.
    SimServer(qint32 baud, const QVector<quint8> &addresses, QObject *parent = nullptr);
    ~SimServer() override;

    bool start(QString *error = nullptr);
    QString slavePath() const { return m_slavePath; }
    bool isOpen() const { return m_masterFd >= 0; }
    // Simulates the device vanishing: the pseudo-terminal goes away.
    void closePty();

    Kv37Module &module() { return m_modules.front(); }
    const Kv37Module &module() const { return m_modules.front(); }
    Kv37Module *moduleAt(quint8 address);
    int moduleCount() const { return int(m_modules.size()); }

    void setFault(Fault fault);
    Fault fault() const { return m_fault; }
    void setSplitGapMs(int ms) { m_splitGapMs = ms; }
    int splitGapMs() const { return m_splitGapMs; }
    void setLateMs(int ms) { m_lateMs = ms; }
    int lateMs() const { return m_lateMs; }

    // "none", "silent", "badcrc", "split", "noise", "echo", "localecho", "flood", "ignorewrite", "late", "twice".
    static bool faultFromName(const QString &name, Fault *fault);
    static QString faultNames();

    static constexpr int kFloodBytes = 30000;
    static constexpr int kNoiseBytes = 16;
    static constexpr int kTurnaroundMs = 5;

signals:
    // A complete frame arrived at the module's speed (before any check).
    void frameReceived(const QByteArray &frame);
    // Bytes handed to the line (after the fault mode shaped them).
    void bytesSent(const QByteArray &bytes);

private:
    void onReadable();
    void onWritable();
    void onSilence();
    void takeFrames();
    void answer(const QByteArray &frame);
    void schedule(int delayMs, const QByteArray &bytes);
    void send(const QByteArray &bytes);
    bool lineSpeedMatches() const;
    int wireTimeMs(int bytes) const;

    std::vector<Kv37Module> m_modules;
    int m_masterFd = -1;
    QString m_slavePath;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    std::unique_ptr<QTimer> m_silence;
    std::unique_ptr<QTimer> m_hangupRetry;
    QByteArray m_input;
    QByteArray m_output;
    QElapsedTimer m_clock;
    qint64 m_lineFreeAt = 0;
    Fault m_fault = Fault::None;
    int m_splitGapMs = 200;
    int m_lateMs = 150;
    QRandomGenerator m_random;
};
