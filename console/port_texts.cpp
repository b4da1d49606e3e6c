/*
 * Turns port failures and gateway notices into translated, multi-line monitor entries, and port
 * details into a tool tip. One table maps each failure reason to its cause, its advice and two
 * flags on start-up behaviour; failureText() is the single way into it and falls back to the last
 * row. Connection notices reuse that table, while dropped replies get a reason of their own with
 * the bytes received. Nothing is kept between calls, and strings are translated at the moment of
 * use, so the language in force then applies.
 */
#include "port_texts.h"

#include "codec.h"
#include "gateway.h"

#include <QCoreApplication>
#include <iterator>

namespace {

// One row per failure reason. cause and advice are untranslated source strings, to be passed
// through translate() with the "PortTexts" context they are marked with.
struct FailureText {
    int reason;
    bool atStart;        // told when the port list is made
    bool restartAfter;   // told at start: the list only changes with a new start
    const char *cause;
    const char *advice;  // %1: the settings file
};

// The reasons a technician can act on; anything else reads as the last row.
// Numbers without a device, and devices that fail in other ways (a ttyS
// with no chip behind it), are left out of the start-up entries: every
// computer has many.
const FailureText kFailureTexts[] = {
    // Logging in again starts the program again anyway.
    {SioDenied, true, false, QT_TRANSLATE_NOOP("PortTexts", "没有权限访问该设备。"),
     QT_TRANSLATE_NOOP("PortTexts",
                       "请将当前用户加入 dialout 组，然后注销并重新登录:\n"
                       "sudo usermod -aG dialout $USER")},
    {SioBusy, true, true, QT_TRANSLATE_NOOP("PortTexts", "设备正被其他程序占用。"),
     QT_TRANSLATE_NOOP("PortTexts", "请关闭占用该串口的程序后重试。")},
    {SioNoDevice, true, true, QT_TRANSLATE_NOOP("PortTexts", "设备不存在，可能已拔出。"),
     QT_TRANSLATE_NOOP("PortTexts", "请检查连接线和USB转串口适配器。")},
    {SioGone, false, false, QT_TRANSLATE_NOOP("PortTexts", "设备已断开。"),
     QT_TRANSLATE_NOOP("PortTexts", "请检查连接线和USB转串口适配器。")},
    {SioNotSerial, true, true, QT_TRANSLATE_NOOP("PortTexts", "该设备不是串口。"),
     QT_TRANSLATE_NOOP("PortTexts", "请检查设置文件中 [Ports] 一节的对应关系:\n%1")},
    {SioBadName, true, true, QT_TRANSLATE_NOOP("PortTexts", "端口名称含有控制字符或过长。"),
     QT_TRANSLATE_NOOP("PortTexts", "请检查设置文件中 [Ports] 一节的对应关系:\n%1")},
    {SioNoPort, false, false, QT_TRANSLATE_NOOP("PortTexts", "该串口号没有对应的设备。"),
     QT_TRANSLATE_NOOP("PortTexts", "请连接设备，或在设置文件的 [Ports] 一节中指定:\n%1")},
    // Network gateways. Only a malformed address shows when the list is made:
    // the list connects to no gateway.
    {SioBadAddress, true, true, QT_TRANSLATE_NOOP("PortTexts", "网络端口的地址格式错误。"),
     QT_TRANSLATE_NOOP("PortTexts",
                       "地址应为 tcp://主机:端口 或 modbus-tcp://主机[:端口]，请检查设置文件中 [Ports] 一节:\n%1")},
    {SioHostNotFound, false, false, QT_TRANSLATE_NOOP("PortTexts", "找不到网关的主机名。"),
     QT_TRANSLATE_NOOP("PortTexts", "请检查网关的地址，或改用IP地址。")},
    {SioConnRefused, false, false, QT_TRANSLATE_NOOP("PortTexts", "网关拒绝连接。"),
     QT_TRANSLATE_NOOP("PortTexts", "请检查网关的端口号，以及网关是否已开启该服务。")},
    {SioTimedOut, false, false, QT_TRANSLATE_NOOP("PortTexts", "连接网关超时。"),
     QT_TRANSLATE_NOOP("PortTexts", "请检查网线、网关的电源和IP地址。")},
    {SioUnreachable, false, false, QT_TRANSLATE_NOOP("PortTexts", "网络不可达。"),
     QT_TRANSLATE_NOOP("PortTexts", "请检查本机的网络设置和网关的IP地址。")},
    {SioClosed, false, false, QT_TRANSLATE_NOOP("PortTexts", "网关关闭了连接。"),
     QT_TRANSLATE_NOOP("PortTexts", "网关可能只接受一个连接，请关闭其他连接该网关的程序后重试。")},
    // The last row stands for every reason without a row of its own.
    {SioRefused, false, false, QT_TRANSLATE_NOOP("PortTexts", "设备拒绝打开或拒绝设置。"),
     QT_TRANSLATE_NOOP("PortTexts", "请检查设备，或换一个串口。")},
};

// Linear search with the last row as fallback, so that row must stay last. The row returned for an
// unlisted reason carries a different reason code, which callers can compare to detect the
// fallback.
const FailureText &failureText(int reason)
{
    for (const FailureText &row : kFailureTexts) {
        if (row.reason == reason)
            return row;
    }
    return kFailureTexts[std::size(kFailureTexts) - 1];
}

// Indents each line by four spaces, so "a\nb" becomes "    a\n    b" and an entry's details stand
// out below its heading. It works on a copy because replace() changes the string in place.
QString indented(const QString &text)
{
    return QStringLiteral("    ") + QString(text).replace(QLatin1Char('\n'), QStringLiteral("\n    "));
}

} // namespace

// The comparison keeps the fallback row from answering for a reason it does not name. SioBusy has
// its own row with atStart set and gives true; SioGone has a row without it and gives false; an
// unlisted reason gives false whatever the last row says.
bool worthTellingAtStart(int reason)
{
    const FailureText &row = failureText(reason);
    return row.reason == reason && row.atStart;
}

// Several ports that failed for the same reason share one entry: a heading with the joined names,
// then the indented cause and advice.
QString openFailureEntry(const QStringList &ports, int reason, const QString &settingsFile, bool atStart)
{
    const FailureText &row = failureText(reason);
    QString advice = QCoreApplication::translate("PortTexts", row.advice);
    // Just some rows name the settings file. QString::arg() prints a warning when the text has no
    // place marker, so the others skip it.
    if (advice.contains(QLatin1String("%1")))
        advice = advice.arg(settingsFile);
    QStringList lines{QCoreApplication::translate("PortTexts", "打开串口失败: ")
                          + ports.join(QStringLiteral(", ")),
                      indented(QCoreApplication::translate("PortTexts", row.cause)), indented(advice)};
    // SioDenied adds no restart line even at start, because its advice to log in again already
    // implies one.
    if (atStart && row.restartAfter)
        lines << indented(
            QCoreApplication::translate("PortTexts", "串口列表在启动时生成，处理后请重新启动本软件。"));
    return lines.join(QLatin1Char('\n'));
}

// Works in two stages: connection notices return from the first switch, and the remaining kinds
// are dropped replies that share one layout. What notice.got means depends on the kind: a count of
// bytes for a lost connection, otherwise the transaction, unit, protocol or length value that was
// received.
QString lineNoticeEntry(const SioNotice &notice, const QString &port, const QString &settingsFile)
{
    using Kind = SioNotice::Kind;
    switch (notice.kind) {
    case Kind::ConnectFailed:
        return openFailureEntry({port}, notice.reason, settingsFile);
    case Kind::ConnectionLost: {
        const FailureText &row = failureText(notice.reason);
        // A gateway that has carried bytes was no gateway refusing a second client.
        const QString advice = notice.reason == SioClosed && notice.got > 0
                                   ? QCoreApplication::translate("PortTexts", "请检查网关的电源、网线和网关的设置。")
                                   : QCoreApplication::translate("PortTexts", row.advice);
        return QStringList{QCoreApplication::translate("PortTexts", "网络端口连接中断: ") + port,
                           indented(QCoreApplication::translate("PortTexts", row.cause)), indented(advice)}
            .join(QLatin1Char('\n'));
    }
    // The other kinds are handled by the second switch.
    default:
        break;
    }
    QString why;
    switch (notice.kind) {
    case Kind::WrongTransaction:
        why = QCoreApplication::translate("PortTexts", "事务号 %1 与请求的 %2 不符").arg(notice.got).arg(notice.wanted);
        break;
    case Kind::LateTransaction:
        why = QCoreApplication::translate("PortTexts", "事务号 %1 是较早请求的迟到应答 (当前请求 %2)")
                  .arg(notice.got)
                  .arg(notice.wanted);
        break;
    case Kind::WrongUnit:
        why = QCoreApplication::translate("PortTexts", "单元号 %1 与请求的 %2 不符").arg(notice.got).arg(notice.wanted);
        break;
    case Kind::WrongProtocol:
        why = QCoreApplication::translate("PortTexts", "协议号 %1 不是 0").arg(notice.got);
        break;
    case Kind::BadLength:
        why = QCoreApplication::translate("PortTexts", "长度 %1 与内容不符").arg(notice.got);
        break;
    // Covers replies that arrived while no request was waiting, and kinds without a text of their
    // own.
    default:
        why = QCoreApplication::translate("PortTexts", "没有等待应答的请求");
        break;
    }
    // Limits the dump to keep the entry readable. A reply of 64 bytes is shown whole; one of 80
    // shows its first 64 followed by " ...".
    constexpr int kShownBytes = 64;
    // The three texts are passed in one arg() call, which fills the markers in a single pass, so a
    // percent sign inside one of them is not taken for a marker.
    return QCoreApplication::translate("PortTexts", "网关应答已丢弃: %1\n    %2%3")
        .arg(why, GetHEXString(notice.bytes.left(kShownBytes)),
             notice.bytes.size() > kShownBytes ? QStringLiteral(" ...") : QString());
}

QString portToolTip(const SioPortInfo &info)
{
    // A device text that parses as a gateway address has no USB details, so it gets its own two
    // lines and skips the table below.
    if (const std::optional<GatewayAddress> gateway = GatewayAddress::parse(info.device))
        return QCoreApplication::translate("PortTexts", "网关: %1\n协议: %2").arg(gateway->text(), gateway->kindName());
    // The entries refer to the strings in info without copying them, which is fine as long as the
    // array stays inside this call.
    const struct {
        const char *label;
        const QString &value;
    } lines[] = {
        {QT_TRANSLATE_NOOP("PortTexts", "设备: "), info.device},
        {QT_TRANSLATE_NOOP("PortTexts", "厂商: "), info.manufacturer},
        {QT_TRANSLATE_NOOP("PortTexts", "产品: "), info.product},
        {QT_TRANSLATE_NOOP("PortTexts", "序列号: "), info.serialNumber},
    };
    QStringList out;
    // Unknown details are left out with their labels: with just a device and a product known, the
    // tip has two lines.
    for (const auto &line : lines) {
        if (!line.value.isEmpty())
            out << QCoreApplication::translate("PortTexts", line.label) + line.value;
    }
    return out.join(QLatin1Char('\n'));
}
