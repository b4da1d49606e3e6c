/*
 * Turns the results of a line diagnosis or a module rescue into sentences for people and JSON for
 * programs. The sentence functions choose their text by cause or outcome, and both JSON functions
 * embed that same sentence as the summary, so a change of wording shows in both outputs. Helpers
 * shared by the two forms render framings, stored registers and outcomes. Nothing here opens the
 * port or keeps state: each function works only from the report or progress it is given, and the
 * port's name serves purely as text.
 */
#include "doctor_words.h"

#include <QJsonArray>

#include <algorithm>

namespace {

using Outcome = FramingTrial::Outcome;

// These words serve the detail lines, the progress steps and the "outcome" values of the JSON
// trials, so rewording one also changes what a program reading the JSON has to match.
QString outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Unsettable: return QStringLiteral("cannot be set");
    case Outcome::Silence: return QStringLiteral("silence");
    case Outcome::EchoOnly: return QStringLiteral("echo only");
    case Outcome::Answer: return QStringLiteral("answer");
    case Outcome::Garbled: return QStringLiteral("garbled reply");
    case Outcome::Garbage: return QStringLiteral("bytes of no frame");
    case Outcome::Unconfirmed: return QStringLiteral("a late reply");
    }
    // Reached only by a value outside the enumerators. With no default case, a compiler that
    // checks switches over enums can point out an enumerator added later but not handled here.
    return QString();
}

// "5", "5 and 9", "3, 9 and 12".
QString numberList(const QVector<int> &numbers)
{
    QStringList texts;
    for (int n : numbers)
        texts << QString::number(n);
    // None gives an empty text and one gives the bare number. Leaving here also guards takeLast,
    // which must not be called on an empty list.
    if (texts.size() < 2)
        return texts.join(QString());
    // The last number is taken off before the join, so that commas stand only between the others:
    // 3, 9, 12 becomes "3, 9" and then "3, 9 and 12".
    const QString last = texts.takeLast();
    return texts.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

// Takes a real count of stop bits, as LineFraming holds it, unlike stopBitsText, which takes a
// position.
QString stopBitsWords(int stopBits)
{
    return stopBits == 1 ? QStringLiteral("1 stop bit") : QStringLiteral("%1 stop bits").arg(stopBits);
}

// Takes the stored position, not a count: 0 is "1", 1 is "1.5" and 2 is "2". Passing a LineFraming
// count here would turn 1 stop bit into "1.5".
QString stopBitsText(int position)
{
    return position == 2 ? QStringLiteral("2") : position == 1 ? QStringLiteral("1.5") : QStringLiteral("1");
}

QString storedWords(const StoredSettings &stored)
{
    // Position 0 is handled apart for the singular "stop bit"; 1.5 and 2 take the plural.
    const QString stops = stored.stopBitsPosition == 0 ? QStringLiteral("1 stop bit")
                                                       : stopBitsText(stored.stopBitsPosition) + QStringLiteral(" stop bits");
    // The last two texts go in with one arg call, which fills %3 and %4 in a single pass over the
    // string.
    return QStringLiteral("address %1, %2 bit/s, parity %3, %4")
        .arg(stored.address)
        .arg(stored.baud)
        .arg(parityName(stored.parity), stops);
}

// Describes the single module held in the report's own address, framing and id, not the entries of
// its modules list. The id is optional and its bracket is left out when it was not read.
QString moduleWords(const DoctorReport &report)
{
    QString text = QStringLiteral("module at address %1, %2").arg(report.address).arg(framingWords(report.framing));
    if (report.id)
        text += QStringLiteral(" (id %1)").arg(*report.id);
    return text;
}

// A slow module, as a clause after the finding.
QString slowWords(const DoctorReport &report)
{
    // Zero or less means there is no slowness to report. The clause brings its own "; ", so
    // callers append it without checking whether it is empty.
    return report.slowMs > 0 ? QStringLiteral("; slow: it answers only after about %1 ms").arg(report.slowMs) : QString();
}

// Lists only the settings that differ, with the values in use now rather than those found, since
// the caller has already named the module's own. At 9600 bit/s and address 5 against a module
// elsewhere it gives "; you use 9600 bit/s, address 5". No difference gives an empty text, so it
// can be appended unconditionally.
QString differenceWords(const DoctorReport &report)
{
    QStringList yours;
    for (const SettingDifference &d : report.differences()) {
        switch (d.setting) {
        case SettingDifference::Setting::Speed:
            yours << QStringLiteral("%1 bit/s").arg(d.current);
            break;
        case SettingDifference::Setting::Parity:
            // A difference carries each setting as a plain integer, so parity has to be cast back
            // to its enum before it can be named.
            yours << QStringLiteral("parity ") + parityName(LineFraming::Parity(d.current));
            break;
        case SettingDifference::Setting::StopBits:
            yours << stopBitsWords(d.current);
            break;
        case SettingDifference::Setting::Address:
            yours << QStringLiteral("address %1").arg(d.current);
            break;
        }
    }
    return yours.isEmpty() ? QString() : QStringLiteral("; you use ") + yours.join(QStringLiteral(", "));
}

// The options that reach what was found.
QString optionsFor(const LineSettings &settings)
{
    // Speed is always written out; parity none, 1 stop bit and address 0 are omitted because they
    // are the defaults in CtlOptions. 19200 bit/s, even, 1 stop bit, address 7 gives "--baud 19200
    // --parity even --address 7". If those defaults change, these conditions must follow.
    QString text = QStringLiteral("--baud %1").arg(settings.framing.baud);
    if (settings.framing.parity != LineFraming::Parity::None)
        text += QStringLiteral(" --parity ") + parityName(settings.framing.parity);
    if (settings.framing.stopBits != 1)
        text += QStringLiteral(" --stop-bits %1").arg(settings.framing.stopBits);
    if (settings.address != 0)
        text += QStringLiteral(" --address %1").arg(settings.address);
    return text;
}

QJsonObject framingJson(const LineFraming &framing)
{
    return {{QStringLiteral("baud"), int(framing.baud)},
            {QStringLiteral("parity"), parityName(framing.parity)},
            {QStringLiteral("stop-bits"), framing.stopBits}};
}

// Here "stop-bits" is a text, because a stored position can mean 1.5, whereas framingJson writes
// the same key as a whole number. A reader of the JSON has to accept both types.
QJsonObject storedJson(const StoredSettings &stored)
{
    return {{QStringLiteral("address"), stored.address},
            {QStringLiteral("baud"), int(stored.baud)},
            {QStringLiteral("parity"), parityName(stored.parity)},
            {QStringLiteral("stop-bits"), stopBitsText(stored.stopBitsPosition)}};
}

// Gives the JSON spelling of a setting, which matches the keys framingJson uses, so a difference
// can be looked up in a framing object by its name.
QString settingName(SettingDifference::Setting setting)
{
    switch (setting) {
    case SettingDifference::Setting::Speed: return QStringLiteral("baud");
    case SettingDifference::Setting::Parity: return QStringLiteral("parity");
    case SettingDifference::Setting::StopBits: return QStringLiteral("stop-bits");
    case SettingDifference::Setting::Address: return QStringLiteral("address");
    }
    return QString();
}

// Keeps the JSON readable: parity appears as its word instead of an enum number, the other
// settings as numbers.
QJsonValue differenceValue(SettingDifference::Setting setting, int value)
{
    if (setting == SettingDifference::Setting::Parity)
        return parityName(LineFraming::Parity(value));
    return value;
}

} // namespace

// Besides sentences and JSON, these words become the value of --parity in the command line that
// optionsFor suggests, so they must stay words the option parser accepts.
QString parityName(LineFraming::Parity parity)
{
    switch (parity) {
    case LineFraming::Parity::None: return QStringLiteral("none");
    case LineFraming::Parity::Odd: return QStringLiteral("odd");
    case LineFraming::Parity::Even: return QStringLiteral("even");
    }
    return QString();
}

QString framingWords(const LineFraming &framing)
{
    return QStringLiteral("%1 bit/s, parity %2, %3")
        .arg(framing.baud)
        .arg(parityName(framing.parity), stopBitsWords(framing.stopBits));
}

// One sentence for the cause. Extra clauses are appended as texts that are empty when they do not
// apply, which keeps the cases free of further branching.
QString doctorSentence(const DoctorReport &report, const QString &port)
{
    // Used by the causes where a module may have been found beside the trouble, such as another
    // master or noise. With two or more modules no single address describes the finding, so the
    // clause stays empty.
    const QString alsoFound = report.found && report.modules.size() < 2 ? QStringLiteral("; ") + moduleWords(report)
                                                                        : QString();
    switch (report.cause) {
    case DoctorCause::Answers:
        return moduleWords(report) + QStringLiteral(" answers as asked: the line works") + slowWords(report);
    case DoctorCause::OtherSettings:
        return moduleWords(report) + differenceWords(report) + slowWords(report);
    case DoctorCause::Echo:
        return report.found ? QStringLiteral("the adapter echoes what it sends; ") + moduleWords(report)
                                  + QStringLiteral(" answers once the copy is dropped") + differenceWords(report)
                            : QStringLiteral("the adapter echoes what it sends, and no module answers at any "
                                             "setting: check the module's power and the A/B wiring");
    case DoctorCause::OtherMaster:
        // The plural "s" is filled in separately: one poll of 3 reads "station 3", polls of 3 and
        // 9 read "stations 3 and 9".
        return QStringLiteral("another master is polling station%1 %2: two masters on one line garble each other")
                   .arg(report.otherMasterPolls.size() == 1 ? QString() : QStringLiteral("s"),
                        numberList(report.otherMasterPolls))
            + alsoFound + differenceWords(report);
    case DoctorCause::Noise:
        return QStringLiteral("noise on the line: %1 bytes that never form a frame").arg(report.noiseBytes) + alsoFound
            + differenceWords(report);
    // The braces give the case its own scope; without them the later case labels would jump past
    // the initialisation of its local variables, which C++ forbids.
    case DoctorCause::SeveralModules: {
        QVector<int> addresses;
        for (const FoundModule &m : report.modules)
            addresses << m.address;
        // With different framings, no single setting of the line reaches all the modules, so each
        // address is listed with its own framing. Otherwise the shared framing is named once after
        // the addresses.
        if (report.modulesAtSeveralFramings()) {
            QStringList each;
            for (const FoundModule &m : report.modules)
                each << QStringLiteral("address %1 at %2").arg(m.address).arg(framingWords(m.framing));
            return QStringLiteral("%1 modules answer, at different settings: %2; open the line at one module's "
                                  "settings and pick it with --address")
                .arg(report.modules.size())
                .arg(each.join(QStringLiteral(", ")));
        }
        return QStringLiteral("%1 modules answer: addresses %2, at %3; address 0 reaches them all at once, "
                              "so pick one with --address")
            .arg(report.modules.size())
            .arg(numberList(addresses), framingWords(report.framing));
    }
    case DoctorCause::NoFrames:
        return QStringLiteral("bytes come back but never form a frame at any setting: check, in this order, "
                              "the A/B wires (swapped?), a speed this computer cannot set (43000, 56000), "
                              "and noise on the line");
    case DoctorCause::Silence:
        return QStringLiteral("nothing answers at any setting and the line is silent: check, in this order, "
                              "the module's power, the wiring (A/B swapped, not connected), and that %1 is "
                              "the port the module is on")
            .arg(port);
    case DoctorCause::PortFailed:
        return QStringLiteral("%1 cannot be opened").arg(port);
    case DoctorCause::Stopped:
        return QStringLiteral("stopped after %1 framing(s), before anything answered").arg(report.trials.size());
    }
    return QString();
}

// Lines that follow the sentence, the most useful first: what to type, then what the registers
// hold, then the evidence of listening and trials.
QStringList doctorDetails(const DoctorReport &report, const QString &port)
{
    QStringList lines;
    // A command is suggested only when one module was found and at least one setting differs; when
    // the settings in use already match, there is nothing to change. The trailing "..." stands for
    // the user's own command.
    if (report.found && report.modules.size() < 2 && !report.differences().isEmpty())
        lines << QStringLiteral("use: kv37ctl --port %1 %2 ...").arg(port, optionsFor(report.foundSettings()));
    if (report.stored)
        lines << QStringLiteral("its registers hold %1, which apply after its next power-up")
                     .arg(storedWords(*report.stored));
    // One late reply is enough for this line, and it appears once however many trials ended that
    // way.
    if (std::any_of(report.trials.begin(), report.trials.end(),
                    [](const FramingTrial &t) { return t.outcome == Outcome::Unconfirmed; }))
        lines << QStringLiteral("the module answers late: its reply came after the probe's window; allowed %1 ms "
                                "for its turnaround from then on")
                     .arg(report.turnaroundMs);
    // A port that did not open gave nothing to listen to or try, so the lines below would only
    // report empty measurements.
    if (report.cause == DoctorCause::PortFailed)
        return lines;
    lines << QStringLiteral("listened %1 ms at %2: %3")
                 .arg(report.listenMs)
                 .arg(report.current.framing.text(),
                      report.unasked.isEmpty() ? QStringLiteral("nothing unasked")
                                               : QStringLiteral("%1 unasked byte(s)").arg(report.unasked.size()));
    QStringList tried;
    for (const FramingTrial &trial : report.trials)
        tried << QStringLiteral("%1 %2").arg(trial.framing.text(), outcomeName(trial.outcome));
    lines << QStringLiteral("framings tried (%1): %2").arg(report.trials.size()).arg(tried.join(QStringLiteral("; ")));
    if (report.echo)
        lines << QStringLiteral("the adapter echoes: each request came back before anything else");
    // Dividing by 1000.0 keeps the fraction: 12340 ms is shown as 12.3 s.
    lines << QStringLiteral("bytes seen: %1, in %2 s").arg(report.bytesSeen()).arg(report.elapsedMs / 1000.0, 0, 'f', 1);
    return lines;
}

// The keys "differences", "other-master", "listened" and "trials" are present even when their
// lists are empty, while "open-error", "module", "modules" and "stored" appear only when they
// apply. Readers should test for the second group.
QJsonObject doctorJson(const DoctorReport &report, const QString &port)
{
    QJsonObject json{
        {QStringLiteral("port"), port},
        {QStringLiteral("cause"), doctorCauseName(report.cause)},
        {QStringLiteral("summary"), doctorSentence(report, port)},
        {QStringLiteral("found"), report.found},
        {QStringLiteral("echo"), report.echo},
        {QStringLiteral("noise-bytes"), report.noiseBytes},
        {QStringLiteral("bytes-seen"), report.bytesSeen()},
        {QStringLiteral("elapsed-ms"), qint64(report.elapsedMs)},
        {QStringLiteral("current"), QJsonObject{{QStringLiteral("framing"), framingJson(report.current.framing)},
                                                {QStringLiteral("address"), report.current.address}}},
    };
    if (report.cause == DoctorCause::PortFailed)
        json.insert(QStringLiteral("open-error"), report.openError);
    // "module" and "modules" exclude each other: a single finding is an object, two or more become
    // an array.
    if (report.found && report.modules.size() < 2) {
        QJsonObject module = framingJson(report.framing);
        module.insert(QStringLiteral("address"), report.address);
        // An id that was not read is written as null, so the key stays present and differs from an
        // id of 0.
        module.insert(QStringLiteral("id"), report.id ? QJsonValue(int(*report.id)) : QJsonValue());
        if (report.slowMs > 0)
            module.insert(QStringLiteral("slow-ms"), report.slowMs);
        json.insert(QStringLiteral("module"), module);
    }
    if (report.modules.size() >= 2) {
        QJsonArray modules;
        // Every entry carries its own framing, as modules on one line may answer at different
        // settings.
        for (const FoundModule &m : report.modules)
            modules.append(QJsonObject{{QStringLiteral("address"), m.address},
                                       {QStringLiteral("id"), m.id ? QJsonValue(int(*m.id)) : QJsonValue()},
                                       {QStringLiteral("framing"), framingJson(m.framing)}});
        json.insert(QStringLiteral("modules"), modules);
        json.insert(QStringLiteral("framing"), framingJson(report.framing));
    }
    QJsonArray differences;
    for (const SettingDifference &d : report.differences())
        differences.append(QJsonObject{{QStringLiteral("setting"), settingName(d.setting)},
                                       {QStringLiteral("found"), differenceValue(d.setting, d.found)},
                                       {QStringLiteral("current"), differenceValue(d.setting, d.current)}});
    json.insert(QStringLiteral("differences"), differences);
    if (report.stored)
        json.insert(QStringLiteral("stored"), storedJson(*report.stored));
    QJsonArray polled;
    for (int station : report.otherMasterPolls)
        polled.append(station);
    json.insert(QStringLiteral("other-master"), QJsonObject{{QStringLiteral("polled-addresses"), polled}});
    json.insert(QStringLiteral("listened"), QJsonObject{{QStringLiteral("ms"), report.listenMs},
                                                        {QStringLiteral("unasked"), GetHEXString(report.unasked)}});
    QJsonArray trials;
    for (const FramingTrial &trial : report.trials)
        trials.append(QJsonObject{{QStringLiteral("framing"), trial.framing.text()},
                                  {QStringLiteral("outcome"), outcomeName(trial.outcome)},
                                  {QStringLiteral("window-ms"), trial.windowMs},
                                  {QStringLiteral("bytes"), GetHEXString(trial.bytes)}});
    json.insert(QStringLiteral("trials"), trials);
    return json;
}

// An empty result means that this progress step has nothing worth printing, so callers should
// expect it and not print a blank line.
QString doctorStep(const DoctorProgress &progress)
{
    using Step = DoctorProgress::Step;
    switch (progress.step) {
    case Step::Listening:
        return QStringLiteral("listening at %1, sending nothing").arg(progress.framing.text());
    case Step::Probing:
        // Probing can be reported without a trial attached; only one that carries its trial has an
        // outcome to name.
        if (!progress.trial)
            return QString();
        return QStringLiteral("%1: %2").arg(progress.trial->framing.text(), outcomeName(progress.trial->outcome));
    case Step::Reading:
        return QStringLiteral("%1: reading the module's settings").arg(progress.framing.text());
    case Step::Scanning:
        // Only the start of the scan, with no address asked yet, gives a line. Later progress
        // stays quiet instead of repeating the sentence for each address.
        if (progress.scanned != 0)
            return QString();
        return QStringLiteral("%1: several modules answer at once; asking %2 addresses one by one")
            .arg(progress.framing.text())
            .arg(progress.scanTotal);
    }
    return QString();
}

// As with the diagnosis, one sentence for the outcome. The settings text is prepared up front but
// used only for a reset, or for a module that was not reset and could be read back.
QString rescueSentence(const RescueReport &report, const QString &port)
{
    const QString settings = storedWords(report.settings);
    switch (report.outcome) {
    case RescueReport::Outcome::Reset:
        return QStringLiteral("module reset: now %1 (it answered %2 s after the first write)%3")
            .arg(settings)
            .arg(report.answeredAfterMs / 1000.0, 0, 'f', 1)
            .arg(report.left ? QString() : QStringLiteral("; it did not confirm leaving the debug mode"));
    case RescueReport::Outcome::NotReset:
        // Without a read-back the settings in the report say nothing about the module, so the
        // sentence gives only the address that answered.
        return report.readBack
            ? QStringLiteral("a module answered from address %1 but was not reset: it holds %2. Run rescue again "
                             "and switch the module off and on while it runs")
                  .arg(report.station)
                  .arg(settings)
            : QStringLiteral("a module answered from address %1, but its settings could not be read back")
                  .arg(report.station);
    case RescueReport::Outcome::NoAnswer:
        return QStringLiteral("no module answered within %1 s at 9600 bit/s: check that it was switched off and on "
                              "while rescue ran, its power, the wiring, and that %2 is its port")
            .arg(LineDoctor::kRescueMs / 1000)
            .arg(port);
    case RescueReport::Outcome::Stopped:
        return QStringLiteral("stopped after %1 write(s), before a module answered").arg(report.attempts);
    case RescueReport::Outcome::PortFailed:
        return QStringLiteral("%1 cannot be opened").arg(port);
    }
    return QString();
}

QJsonObject rescueJson(const RescueReport &report, const QString &port)
{
    QJsonObject json{
        {QStringLiteral("port"), port},
        {QStringLiteral("outcome"), rescueOutcomeName(report.outcome)},
        {QStringLiteral("summary"), rescueSentence(report, port)},
        {QStringLiteral("attempts"), report.attempts},
        {QStringLiteral("elapsed-ms"), qint64(report.elapsedMs)},
    };
    // A negative time means that no module answered; 0 is a valid answer time. The three keys
    // belong together and are absent together, so an address is never given without an answer.
    if (report.answeredAfterMs >= 0) {
        json.insert(QStringLiteral("answered-after-ms"), qint64(report.answeredAfterMs));
        json.insert(QStringLiteral("answered-from-address"), report.station);
        json.insert(QStringLiteral("left-debug"), report.left);
    }
    // The settings are written only if they were read back from the module, so a missing "module"
    // key tells a program that they are unknown.
    if (report.readBack)
        json.insert(QStringLiteral("module"), storedJson(report.settings));
    return json;
}
