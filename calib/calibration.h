#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVector>
#include <cmath>
#include <optional>

// What a channel is checked against at one test point: the reference
// thermometer's reading as the technician typed it, or a channel of a module
// on the same line that is kept as the rack's reference (read, never written).
struct CalibReference {
    std::optional<double> celsius;  // typed
    quint8 address = 0;             // else this module's channel
    int channel = 0;

    bool isChannel() const { return !celsius; }
    // "25.0" or "3:1": as the command line takes it.
    QString text() const;
    // "25", "-10.5" or "ADDR:CH"; nullopt with the reason in *error.
    static std::optional<CalibReference> parse(const QString &text, QString *error);
};

// What a run checks, and how.
struct CalibPlan {
    QVector<int> addresses;
    QVector<int> channels{1, 2};
    QList<CalibReference> points;
    double toleranceC = 0.5;
    // Stable: the readings of the last stableForS seconds all lie within
    // stableWithinC of their mean.
    double stableForS = 30;
    double stableWithinC = 0.1;
    int samples = 10;            // readings averaged for a measurement
    double settleLimitS = 600;   // a channel not stable by then is marked unstable
    bool adjust = false;         // calibrate: as found, adjust, as left
    int adjustPoint = 0;         // the point whose as-found errors the offsets correct
    QString operatorName;
    QString instrument;          // the reference instrument, for the certificate

    // Empty when the plan can run; else what is wrong, in English.
    QString problem() const;
};

// The offset registers: one step is 0.1 °C, and the module takes -12.8 to 12.7.
namespace CalibOffset {
constexpr quint16 kRegister = 0x01F4;  // channel 1; channel 2 at kRegister + 1
constexpr int kLeastTenths = -128;
constexpr int kMostTenths = 127;
inline quint16 registerOf(int channel) { return quint16(kRegister + channel - 1); }
// The offset that takes an error away: old - error, to the register's step.
// nullopt when the error is less than a step (nothing to correct).
std::optional<int> corrected(int oldTenths, double errorC);
inline bool inRange(int tenths) { return tenths >= kLeastTenths && tenths <= kMostTenths; }
}

// Why a channel or a module has no result, or what was done instead.
enum class CalibProblem {
    None,
    NoReply,      // the module did not answer
    SensorFault,  // the channel reads the broken-sensor value
    Unstable,     // did not settle within the limit
    OutOfRange,   // the correction would leave the offset's range
    WriteFailed,  // a write was refused or its read-back failed, and the old offset could not be put back
    Restored,     // the adjustment did not act: the as-found offset is back
    Stopped,      // the run was stopped before it was measured
};
// English words for records and kv37ctl ("no reply", "unstable", ...).
QString calibProblemWord(CalibProblem problem);

// One measurement of a channel: the mean and spread (standard deviation) of
// its last readings, against the reference's mean over the same rounds.
struct CalibMeasure {
    bool taken = false;
    CalibProblem problem = CalibProblem::None;  // why it was not taken
    double mean = 0;
    double spread = 0;
    double reference = 0;
    int count = 0;
    double error() const { return mean - reference; }
    bool passes(double tolerance) const { return taken && std::abs(error()) <= tolerance + 1e-9; }
    bool settled() const { return taken || problem != CalibProblem::None; }
};

struct CalibChannel {
    int channel = 1;
    QVector<CalibMeasure> found;  // per point
    QVector<CalibMeasure> left;   // per point; calibrate only
    std::optional<int> oldOffset;  // tenths, as read before any write
    std::optional<int> newOffset;  // tenths, as written and read back
    CalibProblem adjustProblem = CalibProblem::None;
    bool sensorFault = false;
};

// Where a module stands in the run, as its row shows it.
enum class CalibStage { Waiting, Stable, Found, Adjusted, Left, Failed };

struct CalibModule {
    int address = 0;
    std::optional<quint16> id;
    CalibStage stage = CalibStage::Waiting;
    bool noReply = false;
    QVector<CalibChannel> channels;  // in the plan's order
    // Not stored: how long the slowest of its channels has been steady, 0..1 of the rule.
    double steadyShare = 0;

    bool sensorFault() const;
    // Whether the module was measured, whole: a certificate is written for it.
    bool certifiable() const;
    // Every channel within the tolerance: as left where the run adjusts, else as found.
    bool passes(const CalibPlan &plan) const;
};

// A run: its plan, what it has measured and done, and where it stands. Kept
// in a JSON file after each phase, so that a stopped run can go on.
struct CalibRun {
    CalibPlan plan;
    QDateTime started;
    QDateTime finished;   // invalid until every phase is done
    QList<CalibModule> modules;
    bool adjustDone = false;

    // A run of the plan, nothing measured.
    static CalibRun start(const CalibPlan &plan, const QDateTime &now);
    CalibModule *module(int address);
    bool complete() const { return finished.isValid(); }

    QJsonObject toJson() const;
    static std::optional<CalibRun> fromJson(const QJsonObject &object, QString *error);
    bool save(const QString &path, QString *error) const;
    static std::optional<CalibRun> load(const QString &path, QString *error);
};

// The summary record: one row per module, channel and point.
QString calibCsvHeader();
QStringList calibCsvRows(const CalibRun &run);
bool writeCalibCsv(const CalibRun &run, const QString &path, QString *error);
// Temperatures as the record and the certificate show them: "25.03", "+0.73" for an error.
QString calibCelsius(double c);
QString calibError(double c);
QString calibOffset(int tenths);

// Whether the readings of one channel are stable under the plan's rule, and
// the mean of the last `samples` of them.
struct CalibWindow {
    struct Reading {
        qint64 ms;
        int round;  // the bus round it was read in
        double value;
    };
    QList<Reading> readings;  // oldest first

    void add(qint64 ms, int round, double value);
    // The readings within the last forMs all lie within `within` of their mean,
    // the readings reach back that far, and there are at least `samples` of them.
    bool stable(qint64 now, qint64 forMs, double within, int samples) const;
    // How long, up to forMs, the readings have stayed within `within` of the mean of that stretch.
    qint64 steadyMs(qint64 now, qint64 forMs, double within) const;
    // The mean and standard deviation of the last n readings, and their rounds.
    CalibMeasure last(int n, QVector<int> *rounds = nullptr) const;
    // The mean of the readings of those rounds; nullopt when none was read in them.
    std::optional<double> meanOf(const QVector<int> &rounds) const;
};
