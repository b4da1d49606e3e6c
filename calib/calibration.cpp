/*
 * Holds the data side of a calibration run: it checks the plan, works out figures and offsets,
 * judges modules, and stores the run as JSON and CSV. CalibRun::start() lays out an empty slot for
 * each module, channel and point of a plan; results are put into those slots, and saving, judging
 * and the CSV rows read them from there. Loading checks the plan again and rebuilds the same
 * layout with start() before filling it, so a loaded run has the shape of a new one. CalibWindow
 * stands apart from the files: it gathers timed readings, tells whether they have settled, and
 * condenses the newest into a CalibMeasure.
 */
#include "calibration.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>
#include <algorithm>
#include <cmath>

namespace {

// Both the format word and the version must match exactly on loading, so changing either makes the
// run files already saved unreadable.
constexpr char kFormat[] = "kv37-calibration";
constexpr int kFormatVersion = 1;

// Used in both directions: the words go into run files and CSV notes, and are matched letter for
// letter on loading. If a word is changed, files holding the old one load as if there had been no
// problem.
const struct {
    CalibProblem problem;
    const char *word;
} kProblemWords[] = {
    {CalibProblem::None, ""},
    {CalibProblem::NoReply, "no reply"},
    {CalibProblem::SensorFault, "sensor fault"},
    {CalibProblem::Unstable, "unstable"},
    {CalibProblem::OutOfRange, "correction out of range"},
    {CalibProblem::WriteFailed, "write failed"},
    {CalibProblem::Restored, "adjustment had no effect, restored"},
    {CalibProblem::Stopped, "stopped"},
};

// A word that is not in the table counts as no problem; loading does not fail over it.
CalibProblem problemOfWord(const QString &word)
{
    for (const auto &row : kProblemWords) {
        if (word == QLatin1String(row.word))
            return row.problem;
    }
    return CalibProblem::None;
}

// No value becomes JSON null, so that an offset of 0 stays distinct from an offset that was never
// read.
QJsonValue optionalNumber(const std::optional<int> &value)
{
    return value ? QJsonValue(*value) : QJsonValue();
}

// The inverse of optionalNumber(): null, a missing key or a value of another type all give no
// number.
std::optional<int> numberOrNone(const QJsonValue &value)
{
    return value.isDouble() ? std::optional<int>(value.toInt()) : std::nullopt;
}

// The figures are written only for a measure that was taken. The problem is stored independently,
// so a measure may carry figures, a problem, both or neither.
QJsonObject measureJson(const CalibMeasure &m)
{
    QJsonObject o;
    if (m.taken) {
        o[QStringLiteral("mean")] = m.mean;
        o[QStringLiteral("spread")] = m.spread;
        o[QStringLiteral("reference")] = m.reference;
        o[QStringLiteral("count")] = m.count;
    }
    if (m.problem != CalibProblem::None)
        o[QStringLiteral("problem")] = calibProblemWord(m.problem);
    return o;
}

CalibMeasure measureOf(const QJsonObject &o)
{
    CalibMeasure m;
    // There is no key for "taken" itself: the presence of "mean" stands for it, which is why
    // measureJson() must leave the key out of an untaken measure.
    m.taken = o.contains(QStringLiteral("mean"));
    m.mean = o.value(QStringLiteral("mean")).toDouble();
    m.spread = o.value(QStringLiteral("spread")).toDouble();
    m.reference = o.value(QStringLiteral("reference")).toDouble();
    m.count = o.value(QStringLiteral("count")).toInt();
    m.problem = problemOfWord(o.value(QStringLiteral("problem")).toString());
    return m;
}

QJsonArray measuresJson(const QVector<CalibMeasure> &measures)
{
    QJsonArray a;
    for (const CalibMeasure &m : measures)
        a.append(measureJson(m));
    return a;
}

// The result has exactly `points` entries whatever the file holds, so it can be indexed by point.
// With 3 points and an array of 2, the third stays a default measure; entries beyond the third are
// dropped.
QVector<CalibMeasure> measuresOf(const QJsonValue &value, int points)
{
    QVector<CalibMeasure> measures(points);
    const QJsonArray a = value.toArray();
    for (int i = 0; i < points && i < a.size(); ++i)
        measures[i] = measureOf(a.at(i).toObject());
    return measures;
}

// Indexed by the numeric value of CalibStage when writing, and the index is cast back when
// reading: the order here must follow the enum.
const char *const kStageWords[] = {"waiting", "stable", "found", "adjusted", "left", "failed"};

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a "b", c becomes "a ""b"", c".
QString csvField(const QString &text)
{
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n')))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace

// The form in which a run file keeps its points; parse() reads both kinds back.
QString CalibReference::text() const
{
    if (celsius)
        return QString::number(*celsius);  // as typed: "25", "25.03"
    return QStringLiteral("%1:%2").arg(address).arg(channel);
}

// The channel form is tried first. Text such as "12:3" fits neither the pattern nor a number and
// gets the general message, while "300:1" fits the pattern and is refused for its address. `error`
// is written without a null check, on failure only.
std::optional<CalibReference> CalibReference::parse(const QString &text, QString *error)
{
    const QString t = text.trimmed();
    static const QRegularExpression channelPattern(QStringLiteral("^(\\d{1,3}):([12])$"));
    const QRegularExpressionMatch match = channelPattern.match(t);
    CalibReference reference;
    if (match.hasMatch()) {
        const int address = match.captured(1).toInt();
        // The pattern lets through up to 999. The range test also protects the cast below, where
        // 300 would wrap to 44 and name another module.
        if (address < 1 || address > 247) {
            *error = QStringLiteral("the reference module's address must be 1 to 247, not %1").arg(address);
            return std::nullopt;
        }
        reference.address = quint8(address);
        reference.channel = match.captured(2).toInt();
        return reference;
    }
    bool ok = false;
    const double c = t.toDouble(&ok);
    // What a channel can read: -204.7 to 3276.7.
    if (!ok || !std::isfinite(c) || c < -200 || c > 3000) {
        *error = QStringLiteral("a reference is a temperature in °C (-200 to 3000) or a channel ADDR:CH, not \"%1\"")
                     .arg(text);
        return std::nullopt;
    }
    reference.celsius = c;
    return reference;
}

// Returns the first thing wrong with the plan, in words for the user, or an empty string when it
// can be run. Channel numbers and the range of the addresses are not looked at here; fromJson()
// tests those itself.
QString CalibPlan::problem() const
{
    if (addresses.isEmpty())
        return QStringLiteral("no module to check");
    if (channels.isEmpty())
        return QStringLiteral("no channel to check");
    if (points.isEmpty())
        return QStringLiteral("no reference: give a temperature or a channel ADDR:CH");
    for (const CalibReference &point : points) {
        if (point.isChannel() && addresses.contains(point.address))
            return QStringLiteral("module %1 is the reference: it cannot be checked against itself").arg(point.address);
    }
    // Written as a negated range so that NaN is refused too: every comparison with NaN is false,
    // and "toleranceC <= 0 || toleranceC > 100" would let it pass. The other limits given as
    // fractions are tested the same way.
    if (!(toleranceC > 0 && toleranceC <= 100))
        return QStringLiteral("the tolerance must be above 0 and at most 100 °C");
    if (!(stableForS >= 0 && stableForS <= 86400))
        return QStringLiteral("the stable time must be 0 to 86400 s");
    if (!(stableWithinC > 0 && stableWithinC <= 100))
        return QStringLiteral("the stability band must be above 0 and at most 100 °C");
    if (samples < 1 || samples > 1000)
        return QStringLiteral("the samples must be 1 to 1000");
    if (!(settleLimitS > 0 && settleLimitS <= 7 * 86400))
        return QStringLiteral("the settling limit must be above 0 s and at most a week");
    // Counted from 0, so two points allow 0 and 1. It is tested even when the plan does not
    // adjust.
    if (adjustPoint < 0 || adjustPoint >= points.size())
        return QStringLiteral("the point to adjust at is none of the points");
    return QString();
}

// Works in the register's tenths of a degree. A channel that reads too high gets a lower offset:
// with an old offset of 5 and an error of +0.26, steps is 3 and the result 2; with -0.26 it is 8.
// No value means there is nothing to correct.
std::optional<int> CalibOffset::corrected(int oldTenths, double errorC)
{
    // A tenth is the register's step; anything less is left as it is.
    const int steps = int(std::lround(errorC * 10));
    // Rounding alone would turn an error of 0.06 into a whole step, so the size is tested as well.
    // The 1e-9 keeps an error of one tenth that was computed as slightly less from being dropped.
    if (std::abs(errorC) < 0.1 - 1e-9 || steps == 0)
        return std::nullopt;
    return oldTenths - steps;
}

QString calibProblemWord(CalibProblem problem)
{
    for (const auto &row : kProblemWords) {
        if (row.problem == problem)
            return QString::fromLatin1(row.word);
    }
    return QString();
}

bool CalibModule::sensorFault() const
{
    return std::any_of(channels.begin(), channels.end(), [](const CalibChannel &c) { return c.sensorFault; });
}

// One measure taken as found, on any channel, is enough, but a sensor fault on a single channel
// rules out the whole module.
bool CalibModule::certifiable() const
{
    if (noReply || sensorFault())
        return false;
    return std::any_of(channels.begin(), channels.end(), [](const CalibChannel &c) {
        return std::any_of(c.found.begin(), c.found.end(), [](const CalibMeasure &m) { return m.taken; });
    });
}

// Every point of every channel must pass, judged on the values as left when the plan adjusts and
// as found otherwise. Empty lists are refused explicitly, because the loops would find nothing to
// fail in them and report a pass.
bool CalibModule::passes(const CalibPlan &plan) const
{
    if (noReply || channels.isEmpty())
        return false;
    for (const CalibChannel &channel : channels) {
        const QVector<CalibMeasure> &final = plan.adjust ? channel.left : channel.found;
        if (final.isEmpty())
            return false;
        for (const CalibMeasure &m : final) {
            if (!m.passes(plan.toleranceC))
                return false;
        }
    }
    return true;
}

// `left` gets its slots only when the plan adjusts; otherwise it stays empty, and readers of it
// must allow for that.
CalibRun CalibRun::start(const CalibPlan &plan, const QDateTime &now)
{
    CalibRun run;
    run.plan = plan;
    run.started = now;
    for (int address : plan.addresses) {
        CalibModule module;
        module.address = address;
        for (int channel : plan.channels) {
            CalibChannel c;
            c.channel = channel;
            c.found.resize(plan.points.size());
            if (plan.adjust)
                c.left.resize(plan.points.size());
            module.channels << c;
        }
        run.modules << module;
    }
    return run;
}

// The pointer leads into `modules`, so it must not be kept across a change to that list. Null when
// the plan does not have the address.
CalibModule *CalibRun::module(int address)
{
    for (CalibModule &m : modules) {
        if (m.address == address)
            return &m;
    }
    return nullptr;
}

// The keys are repeated as literals in fromJson(), and a key changed on one side only is silently
// read as missing there.
QJsonObject CalibRun::toJson() const
{
    QJsonObject p;
    QJsonArray addresses;
    for (int a : plan.addresses)
        addresses.append(a);
    QJsonArray channels;
    for (int c : plan.channels)
        channels.append(c);
    QJsonArray points;
    for (const CalibReference &r : plan.points)
        points.append(r.text());
    p[QStringLiteral("addresses")] = addresses;
    p[QStringLiteral("channels")] = channels;
    p[QStringLiteral("points")] = points;
    p[QStringLiteral("tolerance_c")] = plan.toleranceC;
    p[QStringLiteral("stable_for_s")] = plan.stableForS;
    p[QStringLiteral("stable_within_c")] = plan.stableWithinC;
    p[QStringLiteral("samples")] = plan.samples;
    p[QStringLiteral("settle_limit_s")] = plan.settleLimitS;
    p[QStringLiteral("adjust")] = plan.adjust;
    p[QStringLiteral("adjust_point")] = plan.adjustPoint;
    p[QStringLiteral("operator")] = plan.operatorName;
    p[QStringLiteral("instrument")] = plan.instrument;

    QJsonArray ms;
    for (const CalibModule &m : modules) {
        QJsonObject o;
        o[QStringLiteral("address")] = m.address;
        o[QStringLiteral("id")] = m.id ? QJsonValue(int(*m.id)) : QJsonValue();
        o[QStringLiteral("stage")] = QString::fromLatin1(kStageWords[int(m.stage)]);
        o[QStringLiteral("no_reply")] = m.noReply;
        QJsonArray cs;
        for (const CalibChannel &c : m.channels) {
            QJsonObject co;
            co[QStringLiteral("channel")] = c.channel;
            co[QStringLiteral("found")] = measuresJson(c.found);
            co[QStringLiteral("left")] = measuresJson(c.left);
            co[QStringLiteral("old_offset")] = optionalNumber(c.oldOffset);
            co[QStringLiteral("new_offset")] = optionalNumber(c.newOffset);
            co[QStringLiteral("adjust_problem")] = calibProblemWord(c.adjustProblem);
            co[QStringLiteral("sensor_fault")] = c.sensorFault;
            cs.append(co);
        }
        o[QStringLiteral("channels")] = cs;
        ms.append(o);
    }

    QJsonObject root;
    root[QStringLiteral("format")] = QLatin1String(kFormat);
    root[QStringLiteral("version")] = kFormatVersion;
    root[QStringLiteral("plan")] = p;
    // This format has no milliseconds: a run loaded again has its times cut to the whole second.
    root[QStringLiteral("started")] = started.toString(Qt::ISODate);
    root[QStringLiteral("finished")] = finished.isValid() ? finished.toString(Qt::ISODate) : QString();
    root[QStringLiteral("adjust_done")] = adjustDone;
    root[QStringLiteral("modules")] = ms;
    return root;
}

// Strict about the plan, lenient about the results: a bad plan refuses the file with a message,
// while results that match no module or channel of the plan are skipped.
std::optional<CalibRun> CalibRun::fromJson(const QJsonObject &root, QString *error)
{
    if (root.value(QStringLiteral("format")).toString() != QLatin1String(kFormat)
        || root.value(QStringLiteral("version")).toInt() != kFormatVersion) {
        *error = QStringLiteral("not a calibration run file");
        return std::nullopt;
    }
    const QJsonObject p = root.value(QStringLiteral("plan")).toObject();
    CalibPlan plan;
    // Whatever a default plan lists must not be mixed with the file's own entries.
    plan.addresses.clear();
    for (const QJsonValue &v : p.value(QStringLiteral("addresses")).toArray())
        plan.addresses << v.toInt();
    plan.channels.clear();
    for (const QJsonValue &v : p.value(QStringLiteral("channels")).toArray()) {
        if (v.toInt() != 1 && v.toInt() != 2) {
            *error = QStringLiteral("a channel is 1 or 2");
            return std::nullopt;
        }
        plan.channels << v.toInt();
    }
    for (const QJsonValue &v : p.value(QStringLiteral("points")).toArray()) {
        // parse() has already filled in `error` when it fails.
        const std::optional<CalibReference> r = CalibReference::parse(v.toString(), error);
        if (!r)
            return std::nullopt;
        plan.points << *r;
    }
    // A missing number reads as 0. problem() then refuses the tolerance, the stability band, the
    // samples and the settling limit, but takes 0 as a valid stable time and adjustment point.
    plan.toleranceC = p.value(QStringLiteral("tolerance_c")).toDouble();
    plan.stableForS = p.value(QStringLiteral("stable_for_s")).toDouble();
    plan.stableWithinC = p.value(QStringLiteral("stable_within_c")).toDouble();
    plan.samples = p.value(QStringLiteral("samples")).toInt();
    plan.settleLimitS = p.value(QStringLiteral("settle_limit_s")).toDouble();
    plan.adjust = p.value(QStringLiteral("adjust")).toBool();
    plan.adjustPoint = p.value(QStringLiteral("adjust_point")).toInt();
    plan.operatorName = p.value(QStringLiteral("operator")).toString();
    plan.instrument = p.value(QStringLiteral("instrument")).toString();
    for (int a : plan.addresses) {
        if (a < 1 || a > 247) {
            *error = QStringLiteral("an address is 1 to 247");
            return std::nullopt;
        }
    }
    const QString problem = plan.problem();
    if (!problem.isEmpty()) {
        *error = problem;
        return std::nullopt;
    }

    // The layout comes from the checked plan and not from the file's module list, so modules the
    // file leaves out are still there, with empty measures.
    CalibRun run = start(plan, QDateTime::fromString(root.value(QStringLiteral("started")).toString(), Qt::ISODate));
    run.finished = QDateTime::fromString(root.value(QStringLiteral("finished")).toString(), Qt::ISODate);
    run.adjustDone = root.value(QStringLiteral("adjust_done")).toBool();
    const int points = plan.points.size();
    for (const QJsonValue &v : root.value(QStringLiteral("modules")).toArray()) {
        const QJsonObject o = v.toObject();
        // An entry without an address reads as 0, which no module has after the range test above.
        CalibModule *m = run.module(o.value(QStringLiteral("address")).toInt());
        if (!m)
            continue;
        const QJsonValue id = o.value(QStringLiteral("id"));
        // Tested before narrowing, since a larger number would wrap into a different, believable
        // id.
        if (id.isDouble() && id.toInt() >= 0 && id.toInt() <= 0xFFFF)
            m->id = quint16(id.toInt());
        const QString stage = o.value(QStringLiteral("stage")).toString();
        // An unknown word matches nothing and leaves the stage that start() gave the module.
        for (int i = 0; i < int(std::size(kStageWords)); ++i) {
            if (stage == QLatin1String(kStageWords[i]))
                m->stage = CalibStage(i);
        }
        m->noReply = o.value(QStringLiteral("no_reply")).toBool();
        for (const QJsonValue &cv : o.value(QStringLiteral("channels")).toArray()) {
            const QJsonObject co = cv.toObject();
            for (CalibChannel &c : m->channels) {
                if (c.channel != co.value(QStringLiteral("channel")).toInt())
                    continue;
                c.found = measuresOf(co.value(QStringLiteral("found")), points);
                if (plan.adjust)
                    c.left = measuresOf(co.value(QStringLiteral("left")), points);
                c.oldOffset = numberOrNone(co.value(QStringLiteral("old_offset")));
                c.newOffset = numberOrNone(co.value(QStringLiteral("new_offset")));
                c.adjustProblem = problemOfWord(co.value(QStringLiteral("adjust_problem")).toString());
                c.sensorFault = co.value(QStringLiteral("sensor_fault")).toBool();
            }
        }
    }
    return run;
}

bool CalibRun::save(const QString &path, QString *error) const
{
    // Whole or not at all: a run stopped by a crash keeps its last good state.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    // The result of the write is not looked at because QSaveFile remembers a write error and makes
    // commit() fail, which is tested next.
    file.write(QJsonDocument(toJson()).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

std::optional<CalibRun> CalibRun::load(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return std::nullopt;
    }
    // A run of 247 modules is far below this; anything bigger is not ours.
    constexpr qint64 kLargestRun = 16 * 1024 * 1024;
    // Tested before readAll(), so that a huge file chosen by mistake is not pulled into memory.
    if (file.size() > kLargestRun) {
        *error = QStringLiteral("too large for a calibration run file");
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    // Also reached by valid JSON whose root is an array; there is no parse error to show then,
    // hence the second message.
    if (!document.isObject()) {
        *error = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                              : QStringLiteral("not a calibration run file");
        return std::nullopt;
    }
    return fromJson(document.object(), error);
}

namespace {

// To the hundredth, and never "-0.00".
double hundredths(double c)
{
    const double r = std::round(c * 100) / 100;
    // Negative zero compares equal to 0, so -0.004, which rounds to -0, leaves here as plain 0.
    return r == 0 ? 0.0 : r;
}

} // namespace

QString calibCelsius(double c)
{
    return QString::number(hundredths(c), 'f', 2);
}

// The sign is chosen after rounding: 0.256 gives "+0.26" and -0.004 gives "+0.00". The minus comes
// from the number itself.
QString calibError(double c)
{
    const double r = hundredths(c);
    return (r >= 0 ? QStringLiteral("+") : QString()) + QString::number(r, 'f', 2);
}

// One decimal loses nothing, as the offset is whole tenths: -15 gives "-1.5".
QString calibOffset(int tenths)
{
    return QString::number(tenths / 10.0, 'f', 1);
}

// The 17 names must keep the order in which calibCsvRows() appends its fields.
QString calibCsvHeader()
{
    return QStringLiteral("address,id,channel,point,found_reference_c,found_mean_c,found_spread_c,found_error_c,"
                          "found_pass,old_offset_c,new_offset_c,left_reference_c,left_mean_c,left_spread_c,"
                          "left_error_c,left_pass,result");
}

// One row per module, channel and point: 2 modules with 2 channels and 3 points give 12 rows.
// Offsets and the adjustment's problem belong to the channel and are repeated on each of its rows.
QStringList calibCsvRows(const CalibRun &run)
{
    QStringList rows;
    const double tolerance = run.plan.toleranceC;
    // A measure not taken gives an empty field, so that it is not mistaken for a failed one.
    const auto pass = [tolerance](const CalibMeasure &m) {
        return m.taken ? (m.passes(tolerance) ? QStringLiteral("pass") : QStringLiteral("fail")) : QString();
    };
    for (const CalibModule &module : run.modules) {
        for (const CalibChannel &c : module.channels) {
            for (int p = 0; p < run.plan.points.size(); ++p) {
                // value() gives a default measure past the end of a list, which covers the empty
                // `left` of a run without adjustment; at() would not allow that.
                const CalibMeasure found = c.found.value(p);
                const CalibMeasure left = c.left.value(p);
                QStringList notes;
                if (module.noReply)
                    notes << calibProblemWord(CalibProblem::NoReply);
                if (c.sensorFault)
                    notes << calibProblemWord(CalibProblem::SensorFault);
                if (found.problem != CalibProblem::None)
                    notes << QStringLiteral("found: ") + calibProblemWord(found.problem);
                if (c.adjustProblem != CalibProblem::None)
                    notes << calibProblemWord(c.adjustProblem);
                if (left.problem != CalibProblem::None)
                    notes << QStringLiteral("left: ") + calibProblemWord(left.problem);
                QStringList f;
                // Points are numbered from 1 here, although the plan's adjustPoint counts from 0.
                // Absent values still add an empty field, which keeps the later columns in place.
                f << QString::number(module.address) << (module.id ? QString::number(*module.id) : QString())
                  << QString::number(c.channel) << QString::number(p + 1)
                  << (found.taken ? calibCelsius(found.reference) : QString())
                  << (found.taken ? calibCelsius(found.mean) : QString())
                  << (found.taken ? calibCelsius(found.spread) : QString())
                  << (found.taken ? calibError(found.error()) : QString()) << pass(found)
                  << (c.oldOffset ? calibOffset(*c.oldOffset) : QString())
                  << (c.newOffset ? calibOffset(*c.newOffset) : QString())
                  << (left.taken ? calibCelsius(left.reference) : QString())
                  << (left.taken ? calibCelsius(left.mean) : QString())
                  << (left.taken ? calibCelsius(left.spread) : QString())
                  << (left.taken ? calibError(left.error()) : QString()) << pass(left)
                  << csvField(notes.join(QStringLiteral("; ")));
                // Only the notes went through csvField(): one of the problem words holds a comma,
                // while the other fields are numbers, fixed words or empty.
                rows << f.join(QLatin1Char(','));
            }
        }
    }
    return rows;
}

bool writeCalibCsv(const CalibRun &run, const QString &path, QString *error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    QByteArray text = calibCsvHeader().toUtf8() + '\n';
    for (const QString &row : calibCsvRows(run))
        text += row.toUtf8() + '\n';
    file.write(text);
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

// Readings must be added in order of time, since the methods below take the last as the newest and
// stop walking back at the first that is too old.
void CalibWindow::add(qint64 ms, int round, double value)
{
    readings.append({ms, round, value});
    // Enough for any rule: a day of readings at most, far more than one window.
    constexpr int kKept = 4096;
    if (readings.size() > kKept)
        readings.remove(0, readings.size() - kKept);
}

namespace {

// Whether every value of [from, end) lies within `within` of their mean.
bool withinBand(const QList<CalibWindow::Reading> &readings, int from, double within)
{
    // An empty range counts as not within the band, and this also guards the at() and the division
    // below.
    if (from >= readings.size())
        return false;
    double sum = 0;
    double low = readings.at(from).value;
    double high = low;
    for (int i = from; i < readings.size(); ++i) {
        const double v = readings.at(i).value;
        sum += v;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    const double mean = sum / (readings.size() - from);
    // The lowest and highest values are the farthest from the mean, so testing these two covers
    // all the others.
    return high - mean <= within + 1e-9 && mean - low <= within + 1e-9;
}

} // namespace

// Tests the last `samples` readings or all those of the last forMs, whichever reaches further
// back. With readings every 10 s from 20 s to 100 s, now at 100 s, forMs 60 s and 3 samples, it
// starts from 80 s, walks back to 40 s and tests seven readings.
bool CalibWindow::stable(qint64 now, qint64 forMs, double within, int samples) const
{
    // The oldest reading must be at least forMs old; otherwise two seconds of even readings would
    // pass for a steady minute.
    if (readings.size() < samples || readings.isEmpty() || readings.first().ms > now - forMs)
        return false;
    int from = int(readings.size()) - samples;
    while (from > 0 && readings.at(from - 1).ms >= now - forMs)
        --from;
    return withinBand(readings, from, within);
}

// How long the readings have kept within the band up to now, at most forMs. It can stay below
// forMs although stable() holds: with readings at 35, 45, 55 s and so on, now at 100 s and forMs
// 60 s, the one at 35 s is too old and the result is 55 s.
qint64 CalibWindow::steadyMs(qint64 now, qint64 forMs, double within) const
{
    int from = int(readings.size());
    // The band is tested afresh at each step because an older reading shifts the mean. The work
    // thus grows with the square of the readings covered.
    while (from > 0 && withinBand(readings, from - 1, within) && readings.at(from - 1).ms >= now - forMs)
        --from;
    if (from >= readings.size())
        return 0;
    return std::min(forMs, now - readings.at(from).ms);
}

// Takes the last n readings, or as many as there are, so the caller must look at `count` to know.
// The rounds are appended to whatever the list holds; given to meanOf() of another window, they
// yield its mean over the same rounds. The reference is not set here.
CalibMeasure CalibWindow::last(int n, QVector<int> *rounds) const
{
    CalibMeasure m;
    const int from = std::max(0, int(readings.size()) - n);
    const int count = int(readings.size()) - from;
    if (count == 0)
        return m;
    double sum = 0;
    for (int i = from; i < readings.size(); ++i) {
        sum += readings.at(i).value;
        if (rounds)
            rounds->append(readings.at(i).round);
    }
    m.mean = sum / count;
    double squares = 0;
    for (int i = from; i < readings.size(); ++i)
        squares += (readings.at(i).value - m.mean) * (readings.at(i).value - m.mean);
    // The sample standard deviation: 20.0, 20.2 and 20.4 have squares summing to 0.08, divided by
    // 2, which gives 0.2. A single reading has no spread and would divide by zero.
    m.spread = count > 1 ? std::sqrt(squares / (count - 1)) : 0;
    m.count = count;
    m.taken = true;
    return m;
}

// Each reading weighs the same, so a round with two readings counts twice. When none of the rounds
// is in the window the result is no value, not a mean of 0.
std::optional<double> CalibWindow::meanOf(const QVector<int> &rounds) const
{
    double sum = 0;
    int count = 0;
    for (const Reading &r : readings) {
        if (rounds.contains(r.round)) {
            sum += r.value;
            ++count;
        }
    }
    if (count == 0)
        return std::nullopt;
    return sum / count;
}
