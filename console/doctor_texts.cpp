/*
 * Turns the reports of the line doctor and the rescue into Chinese text by choosing a sentence
 * from an outcome and filling in its numbers. The functions only read the report they are given
 * and keep no state, so they can be called in any order. Small helpers turn values into words and
 * words into a description of the module found, which is added to a finding where it fits. Two
 * styles run side by side: translated words for sentences, and fixed forms such as EVEN and 2.0
 * for compact settings.
 */
#include "doctor_texts.h"

#include "port_texts.h"

#include <QCoreApplication>

#include <algorithm>

namespace {

using Outcome = FramingTrial::Outcome;
using Setting = SettingDifference::Setting;

// As the window's hidden lists "usart_PS" and "usart_stop" write them.
QString parityText(LineFraming::Parity parity)
{
    switch (parity) {
    case LineFraming::Parity::Odd: return QStringLiteral("ODD");
    case LineFraming::Parity::Even: return QStringLiteral("EVEN");
    case LineFraming::Parity::None: break;
    }
    return QStringLiteral("NONE");
}

// Takes a count of stop bits, unlike the functions for a position below; anything but 2 reads as
// 1.0.
QString stopBitsText(int stopBits)
{
    return stopBits == 2 ? QStringLiteral("2.0") : QStringLiteral("1.0");
}

// In a finding's words.
QString parityWords(LineFraming::Parity parity)
{
    switch (parity) {
    case LineFraming::Parity::Odd: return QCoreApplication::translate("DoctorTexts", "奇校验");
    case LineFraming::Parity::Even: return QCoreApplication::translate("DoctorTexts", "偶校验");
    case LineFraming::Parity::None: break;
    }
    return QCoreApplication::translate("DoctorTexts", "无校验");
}

QString stopWords(int stopBits)
{
    return stopBits == 2 ? QStringLiteral("2") : QStringLiteral("1");
}

// Takes an index into the list 1, 1.5, 2, not a number of stop bits: 0 gives 1, 1 gives 1.5, 2
// gives 2. Passing a count here would turn 1 stop bit into 1.5. Other values fall back to 1.
QString stopPositionWords(int position)
{
    return position == 2 ? QStringLiteral("2") : position == 1 ? QStringLiteral("1.5") : QStringLiteral("1");
}

QString stopPositionText(int position)
{
    return position == 2 ? QStringLiteral("2.0") : position == 1 ? QStringLiteral("1.5") : QStringLiteral("1.0");
}

// An Outcome missing from the switch gives an empty text, which in the list of trials would show
// as a framing with nothing after it, so a new outcome needs its case here.
QString outcomeText(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Unsettable: return QCoreApplication::translate("DoctorTexts", "串口不支持");
    case Outcome::Silence: return QCoreApplication::translate("DoctorTexts", "无应答");
    case Outcome::EchoOnly: return QCoreApplication::translate("DoctorTexts", "只有回显");
    case Outcome::Answer: return QCoreApplication::translate("DoctorTexts", "模块应答");
    case Outcome::Garbled: return QCoreApplication::translate("DoctorTexts", "应答互相干扰");
    case Outcome::Garbage: return QCoreApplication::translate("DoctorTexts", "收到无法组成数据帧的字节");
    case Outcome::Unconfirmed: return QCoreApplication::translate("DoctorTexts", "应答来迟");
    }
    return QString();
}

QString numbers(const QVector<int> &values)
{
    QStringList texts;
    for (int v : values)
        texts << QString::number(v);
    return texts.join(QStringLiteral(", "));
}

// "站地址 17，波特率 4800，偶校验，停止位 2"
QString moduleText(int address, const LineFraming &framing)
{
    return QCoreApplication::translate("DoctorTexts", "站地址 %1，波特率 %2，%3，停止位 %4")
        .arg(address)
        .arg(framing.baud)
        .arg(parityWords(framing.parity), stopWords(framing.stopBits));
}

// A difference carries its value as a plain int, whatever the setting, so the setting decides how
// to read it. For Parity the int is cast back to the enum, and an unknown one reads as no parity;
// for StopBits it is a count; speed and address are printed as numbers.
QString valueText(Setting setting, int value)
{
    switch (setting) {
    case Setting::Parity: return parityWords(LineFraming::Parity(value));
    case Setting::StopBits: return stopWords(value);
    case Setting::Speed:
    case Setting::Address: break;
    }
    return QString::number(value);
}

QString settingText(Setting setting)
{
    switch (setting) {
    case Setting::Speed: return QCoreApplication::translate("DoctorTexts", "波特率");
    case Setting::Parity: return QCoreApplication::translate("DoctorTexts", "校验方式");
    case Setting::StopBits: return QCoreApplication::translate("DoctorTexts", "停止位");
    case Setting::Address: return QCoreApplication::translate("DoctorTexts", "站地址");
    }
    return QString();
}

// "模块 (站地址 1) 波特率为 4800，校验方式 偶校验；当前为 9600, 无校验"
QString differenceText(const QList<SettingDifference> &differences, int address)
{
    // Both lists grow together, one entry for each difference and in the same order, so the reader
    // can match a found value with the current one. With no differences the sentence would have
    // blanks, so it needs at least one.
    QStringList found;
    QStringList current;
    for (const SettingDifference &d : differences) {
        // Only the first entry has the verb 为: speed 4800 and even parity give "波特率为 4800" and
        // then "校验方式 偶校验".
        found << (found.isEmpty() ? QCoreApplication::translate("DoctorTexts", "%1为 %2") : QStringLiteral("%1 %2"))
                     .arg(settingText(d.setting), valueText(d.setting, d.found));
        current << valueText(d.setting, d.current);
    }
    // An address that differs is already among the found values, so naming it again in brackets
    // would repeat it. Otherwise the sentence needs the address to say which module is meant.
    const bool addressNamed = std::any_of(differences.begin(), differences.end(),
                                          [](const SettingDifference &d) { return d.setting == Setting::Address; });
    const QString foundText = found.join(QCoreApplication::translate("DoctorTexts", "，"));
    const QString currentText = current.join(QStringLiteral(", "));
    if (addressNamed)
        return QCoreApplication::translate("DoctorTexts", "模块%1；当前为 %2").arg(foundText, currentText);
    return QCoreApplication::translate("DoctorTexts", "模块 (站地址 %1) %2；当前为 %3")
        .arg(address)
        .arg(foundText, currentText);
}

// A slow module, as a sentence after the finding.
QString slowText(const DoctorReport &report)
{
    return report.slowMs > 0
        ? QCoreApplication::translate("DoctorTexts", "模块应答很慢，约 %1 毫秒后才应答。").arg(report.slowMs)
        : QString();
}

// The module found, as a sentence after another finding; empty for none.
QString alsoFound(const DoctorReport &report)
{
    // With two or more modules there is no single one to describe, so the finding then goes
    // without a module.
    if (!report.found || report.modules.size() >= 2)
        return QString();
    const QList<SettingDifference> differences = report.differences();
    return differences.isEmpty()
        ? QCoreApplication::translate("DoctorTexts", "模块应答: %1").arg(moduleText(report.address, report.framing))
        : differenceText(differences, report.address);
}

// alone, or withModule with the module found in its last placeholder.
QString withFound(const QString &alone, const QString &withModule, const DoctorReport &report)
{
    // withModule must come with exactly one placeholder left, since arg() fills the lowest number
    // still there. In the echo finding that is %1; in the noise finding %1 already holds the byte
    // count and %2 is left.
    const QString also = alsoFound(report);
    return also.isEmpty() ? alone : withModule.arg(also);
}

} // namespace

QString framingText(const LineFraming &framing)
{
    return QStringLiteral("%1, %2, %3").arg(framing.baud).arg(parityText(framing.parity), stopBitsText(framing.stopBits));
}

// Each cause has its own return, so the text after the switch is for a value outside the enum.
// slowText() is joined on for the two causes where a module's answer is the finding itself, and
// adds nothing when slowMs is 0.
QString doctorFinding(const DoctorReport &report)
{
    switch (report.cause) {
    case DoctorCause::Answers:
        return QCoreApplication::translate("DoctorTexts", "模块按当前设置应答正常 (%1)，线路无故障。")
                   .arg(moduleText(report.address, report.framing))
            + slowText(report);
    case DoctorCause::OtherSettings:
        return QCoreApplication::translate("DoctorTexts", "%1。可按此设置打开串口。")
                   .arg(differenceText(report.differences(), report.address))
            + slowText(report);
    case DoctorCause::Echo:
        // An echo with no module behind it calls for advice on power and wiring. withFound() below
        // is reached only with a module found; its short form is then used when two or more
        // modules are listed.
        if (!report.found)
            return QCoreApplication::translate(
                "DoctorTexts", "适配器回送发出的数据 (回显)，但在任何设置下均无模块应答。请检查模块电源和 A/B 接线。");
        return withFound(QCoreApplication::translate("DoctorTexts", "适配器回送发出的数据 (回显)，已忽略回显。"),
                         QCoreApplication::translate("DoctorTexts", "适配器回送发出的数据 (回显)，已忽略回显。%1。"),
                         report);
    case DoctorCause::OtherMaster: {
        const QString polls = numbers(report.otherMasterPolls);
        return withFound(
            QCoreApplication::translate("DoctorTexts", "另一主站正在通讯，轮询站地址 %1。两个主站同时通讯会互相干扰。")
                .arg(polls),
            QCoreApplication::translate("DoctorTexts", "另一主站正在通讯，轮询站地址 %1。两个主站同时通讯会互相干扰。%2。")
                .arg(polls),
            report);
    }
    case DoctorCause::Noise:
        return withFound(
            QCoreApplication::translate("DoctorTexts", "线路上有干扰: %1 个字节无法组成数据帧。").arg(report.noiseBytes),
            QCoreApplication::translate("DoctorTexts", "线路上有干扰: %1 个字节无法组成数据帧。%2。").arg(report.noiseBytes),
            report);
    case DoctorCause::SeveralModules: {
        QVector<int> addresses;
        for (const FoundModule &m : report.modules)
            addresses << m.address;
        // Modules at different framings cannot share one description, so each is listed with its
        // own, such as address 1 at 4800 and address 2 at 9600. When the framings agree, the
        // addresses are listed together and report.framing is given once.
        if (report.modulesAtSeveralFramings()) {
            QStringList each;
            for (const FoundModule &m : report.modules)
                each << QCoreApplication::translate("DoctorTexts", "站地址 %1 (波特率 %2，%3，停止位 %4)")
                            .arg(m.address)
                            .arg(m.framing.baud)
                            .arg(parityWords(m.framing.parity), stopWords(m.framing.stopBits));
            return QCoreApplication::translate("DoctorTexts", "线路上有 %1 个模块，通讯参数各不相同: %2。"
                                                              "请按其中一个模块的参数打开串口，并选择其站地址。")
                .arg(report.modules.size())
                .arg(each.join(QCoreApplication::translate("DoctorTexts", "；")));
        }
        return QCoreApplication::translate("DoctorTexts", "线路上有 %1 个模块，对站地址 0 同时应答而互相干扰: "
                                                          "站地址 %2 (%3)。请选择一个站地址。")
            .arg(report.modules.size())
            .arg(numbers(addresses), framingText(report.framing));
    }
    case DoctorCause::NoFrames:
        return QCoreApplication::translate("DoctorTexts", "在任何设置下收到的字节都无法组成数据帧。请依次检查: "
                                                          "A/B 线是否接反；模块波特率是否为电脑不支持的"
                                                          "速率 (43000, 56000)；线路干扰。");
    case DoctorCause::Silence:
        return QCoreApplication::translate("DoctorTexts", "在任何设置下均无应答，线路上没有任何数据。请依次检查: "
                                                          "模块电源；接线 (A/B 接反、未连接)；所选串口"
                                                          "是否正确。");
    case DoctorCause::PortFailed:
        return openFailureEntry({QStringLiteral("COM%1").arg(report.port)}, report.openError, QString());
    case DoctorCause::Stopped:
        return QCoreApplication::translate("DoctorTexts", "诊断已停止。");
    }
    return QString();
}

QStringList doctorEvidence(const DoctorReport &report)
{
    // The order of these blocks is the order of the lines on screen: what was read from the
    // modules first, then what was heard, tried and counted. A port that failed to open gives no
    // lines at all, as its error is already in the finding.
    QStringList lines;
    if (report.cause == DoctorCause::PortFailed)
        return lines;
    if (report.found && report.id)
        lines << QCoreApplication::translate("DoctorTexts", "模块 ID: %1").arg(*report.id);
    for (const FoundModule &m : report.modules)
        lines << QCoreApplication::translate("DoctorTexts", "站地址 %1: ID %2")
                     .arg(m.address)
                     .arg(m.id ? QString::number(*m.id) : QStringLiteral("-"));
    // These are the values kept in the module, which may differ from the ones it answers at until
    // it is powered up again. The stop bits are a list position here, so 1 is written as 1.5.
    if (report.stored)
        lines << QCoreApplication::translate("DoctorTexts",
                                             "模块内保存的设置 (重新上电后生效): 站地址 %1，波特率 %2，%3，停止位 %4")
                     .arg(report.stored->address)
                     .arg(report.stored->baud)
                     .arg(parityWords(report.stored->parity), stopPositionWords(report.stored->stopBitsPosition));
    lines << QCoreApplication::translate("DoctorTexts", "监听 %1 毫秒 (%2，不发送): %3")
                 .arg(report.listenMs)
                 .arg(report.current.framing.text(),
                      report.unasked.isEmpty()
                          ? QCoreApplication::translate("DoctorTexts", "无数据")
                          : QCoreApplication::translate("DoctorTexts", "收到 %1 个字节").arg(report.unasked.size()));
    if (report.echo)
        lines << QCoreApplication::translate("DoctorTexts", "适配器回显: 每次发出的数据先原样返回");
    // One late answer among the trials is enough, and the line is written once however many there
    // are.
    if (std::any_of(report.trials.begin(), report.trials.end(),
                    [](const FramingTrial &t) { return t.outcome == Outcome::Unconfirmed; }))
        lines << QCoreApplication::translate("DoctorTexts", "模块应答较慢，此后等待其应答 %1 毫秒")
                     .arg(report.turnaroundMs);
    QStringList tried;
    for (const FramingTrial &trial : report.trials)
        tried << QStringLiteral("%1 %2").arg(trial.framing.text(), outcomeText(trial.outcome));
    lines << QCoreApplication::translate("DoctorTexts", "已尝试的设置 (%1): %2")
                 .arg(report.trials.size())
                 .arg(tried.join(QStringLiteral("; ")));
    // Dividing by 1000.0 keeps the fraction, and one decimal is shown: 12340 ms gives 12.3.
    lines << QCoreApplication::translate("DoctorTexts", "共收到 %1 个字节，用时 %2 秒")
                 .arg(report.bytesSeen())
                 .arg(report.elapsedMs / 1000.0, 0, 'f', 1);
    return lines;
}

// An empty result means the step has nothing to write; the window still moves its bar for it.
QString doctorStepText(const DoctorProgress &progress)
{
    using Step = DoctorProgress::Step;
    switch (progress.step) {
    case Step::Listening:
        return QCoreApplication::translate("DoctorTexts", "监听线路 (%1，不发送)…").arg(progress.framing.text());
    case Step::Probing:
        return progress.trial ? QStringLiteral("%1: %2").arg(progress.trial->framing.text(), outcomeText(progress.trial->outcome))
                              : QString();
    case Step::Reading:
        return QCoreApplication::translate("DoctorTexts", "%1: 读取模块参数…").arg(progress.framing.text());
    case Step::Scanning:
        // Only the report with scanned at 0 gives a line, so a scan of many addresses does not
        // fill the list of steps.
        return progress.scanned == 0
            ? QCoreApplication::translate("DoctorTexts", "%1: 多个模块同时应答，逐个询问 %2 个站地址…")
                  .arg(progress.framing.text())
                  .arg(progress.scanTotal)
            : QString();
    }
    return QString();
}

QString rescueFinding(const RescueReport &report)
{
    // Put together before the outcome is looked at; only Reset and a NotReset that was read back
    // use it. Address 1 at 9600 without parity and with stop position 0 gives "1, 9600, NONE,
    // 1.0".
    const StoredSettings &s = report.settings;
    const QString settings = QStringLiteral("%1, %2, %3, %4")
                                 .arg(s.address)
                                 .arg(s.baud)
                                 .arg(parityText(s.parity), stopPositionText(s.stopBitsPosition));
    switch (report.outcome) {
    case RescueReport::Outcome::Reset:
        return QCoreApplication::translate("DoctorTexts",
                                           "通讯参数已恢复，现为 %1 (站地址，波特率，校验，停止位)。可按 9600 打开串口。")
            .arg(settings);
    case RescueReport::Outcome::NotReset:
        // Without a read-back the values in settings were not confirmed by the module, so the text
        // gives just the station that answered.
        if (!report.readBack)
            return QCoreApplication::translate("DoctorTexts", "模块 (站地址 %1) 已应答，但无法读回其参数。")
                .arg(report.station);
        return QCoreApplication::translate("DoctorTexts", "模块 (站地址 %1) 已应答，但参数未恢复，现为 %2。"
                                                          "请再试一次，并在发送期间给模块断电后重新上电。")
            .arg(report.station)
            .arg(settings);
    case RescueReport::Outcome::NoAnswer:
        return QCoreApplication::translate("DoctorTexts", "%1 秒内无模块应答。"
                                                          "请确认在发送期间给模块断电后重新上电，并检查电源、接线和串口。")
            .arg(LineDoctor::kRescueMs / 1000);
    case RescueReport::Outcome::Stopped:
        return QCoreApplication::translate("DoctorTexts", "已取消。");
    case RescueReport::Outcome::PortFailed:
        return openFailureEntry({QStringLiteral("COM%1").arg(report.port)}, report.openError, QString());
    }
    return QString();
}
