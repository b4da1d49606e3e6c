/*
 * Writes the results of a run into a folder: the run as JSON, a CSV summary, and a PDF for each
 * module that qualifies for a certificate. A certificate is first built as an HTML string, which
 * QTextDocument lays out and prints through QPdfWriter. Its fixed wording comes from a table with
 * two languages, and texts are escaped on their way into the HTML. The run is only read here.
 * Writing stops at the first failure, with the reason left in *error.
 */
#include "certificate.h"

#include <QDir>
#include <QFileInfo>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>

namespace {

// Each text in both languages: the certificate follows the console's
// language, and kv37ctl writes English.
enum Text {
    CalibrationTitle,
    VerificationTitle,
    ModuleId,
    Address,
    DateTime,
    Operator,
    Instrument,
    Tolerance,
    Stability,
    StabilityRule,
    Channel,
    Point,
    Reference,
    AsFound,
    AsLeft,
    Mean,
    Spread,
    Error,
    Result,
    Pass,
    Fail,
    NotMeasured,
    OffsetBefore,
    OffsetAfter,
    Note,
    Overall,
    // Some of these share their names with members of CalibProblem. They don't clash because that
    // is a scoped enum, so its members need the prefix.
    Restored,
    OutOfRange,
    WriteFailed,
    Unstable,
    ReferenceChannel,
    Unknown,
    Signature,
};

// Indexed by the Text enumerators, so the rows must keep their order: a new text goes in at the
// same place in both lists. Column 0 is Chinese, column 1 English. Places such as %1 have to mean
// the same in both columns.
const char *const kTexts[][2] = {
    {"温度变送器校准证书", "Temperature transmitter calibration certificate"},
    {"温度变送器检验证书", "Temperature transmitter verification certificate"},
    {"模块ID", "Module id"},
    {"地址", "Address"},
    {"日期时间", "Date and time"},
    {"操作人员", "Operator"},
    {"参考仪器", "Reference instrument"},
    {"允差", "Tolerance"},
    {"稳定判据", "Stability rule"},
    {"最近 %1 s 内所有读数与其均值之差不超过 %2 ℃，取 %3 个读数", "all readings of the last %1 s within %2 °C of their mean; %3 readings averaged"},
    {"通道", "Channel"},
    {"测试点", "Point"},
    {"参考值(℃)", "Reference (°C)"},
    {"调整前", "As found"},
    {"调整后", "As left"},
    {"均值(℃)", "Mean (°C)"},
    {"标准差(℃)", "Std dev (°C)"},
    {"误差(℃)", "Error (°C)"},
    {"结论", "Result"},
    {"合格", "pass"},
    {"不合格", "fail"},
    {"未测", "not measured"},
    {"调整前偏移(℃)", "Offset before (°C)"},
    {"调整后偏移(℃)", "Offset after (°C)"},
    {"说明", "Note"},
    {"总结论", "Overall result"},
    {"调整无效，已恢复", "adjustment had no effect, restored"},
    {"修正超出偏移范围，未写入", "correction out of the offset's range, not written"},
    {"写入失败", "write failed"},
    {"不稳定", "unstable"},
    {"模块 %1 通道 %2", "module %1 channel %2"},
    {"—", "-"},
    {"签名", "Signature"},
};

// Texts with places come back unfilled, and the caller adds the values with arg(). Any language
// other than English gets the Chinese column.
QString t(Text text, CertificateLanguage language)
{
    return QString::fromUtf8(kTexts[text][language == CertificateLanguage::English ? 1 : 0]);
}

QString escaped(const QString &text)
{
    return text.toHtmlEscaped();
}

// Escapes its argument, so callers pass plain text. Markup would show up as literal characters,
// and text already escaped would be escaped twice.
QString cell(const QString &text)
{
    return QStringLiteral("<td>%1</td>").arg(escaped(text));
}

QString headerCell(const QString &text)
{
    return QStringLiteral("<th>%1</th>").arg(escaped(text));
}

} // namespace

// Address 3 with id 1207 gives certificate_addr3_id1207.pdf; while the id is unknown the name is
// certificate_addr3.pdf.
QString certificateFileName(const CalibModule &module)
{
    return module.id ? QStringLiteral("certificate_addr%1_id%2.pdf").arg(module.address).arg(*module.id)
                     : QStringLiteral("certificate_addr%1.pdf").arg(module.address);
}

QString certificateHtml(const CalibRun &run, const CalibModule &module, CertificateLanguage lang)
{
    const CalibPlan &plan = run.plan;
    const QString none = t(Unknown, lang);
    // A measurement that was not taken is neither pass nor fail. Only Unstable has a word of its
    // own here; no reply, a sensor fault and a stopped run all read as not measured.
    const auto result = [&](const CalibMeasure &m) {
        if (!m.taken)
            return m.problem == CalibProblem::Unstable ? t(Unstable, lang) : t(NotMeasured, lang);
        return m.passes(plan.toleranceC) ? t(Pass, lang) : t(Fail, lang);
    };
    // A measured point shows the reference value its error was worked out from. Otherwise the
    // plan's entry is shown: the typed temperature, or which module and channel was to serve as
    // reference.
    const auto referenceText = [&](int point, const CalibMeasure &m) {
        const CalibReference &r = plan.points.at(point);
        if (m.taken)
            return calibCelsius(m.reference);
        return r.isChannel() ? t(ReferenceChannel, lang).arg(r.address).arg(r.channel) : calibCelsius(*r.celsius);
    };
    // A run that is not finished is dated by its start.
    const QDateTime when = run.finished.isValid() ? run.finished : run.started;

    QString html;
    html += QStringLiteral("<html><body style=\"font-size:9pt\">");
    html += QStringLiteral("<h2>KV37 %1</h2>").arg(escaped(t(plan.adjust ? CalibrationTitle : VerificationTitle, lang)));
    html += QStringLiteral("<table cellspacing=\"0\" cellpadding=\"3\">");
    const auto row = [&](Text label, const QString &value) {
        html += QStringLiteral("<tr><td><b>%1</b></td><td>%2</td></tr>").arg(escaped(t(label, lang)), escaped(value));
    };
    row(ModuleId, module.id ? QString::number(*module.id) : none);
    row(Address, QString::number(module.address));
    row(DateTime, when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    row(Operator, plan.operatorName.isEmpty() ? none : plan.operatorName);
    row(Instrument, plan.instrument.isEmpty() ? none : plan.instrument);
    row(Tolerance, QStringLiteral("± %1 °C").arg(calibCelsius(plan.toleranceC)));
    // Each arg() fills the lowest-numbered place still open, so the order has to be seconds, band,
    // number of samples.
    row(Stability, t(StabilityRule, lang).arg(plan.stableForS).arg(calibCelsius(plan.stableWithinC)).arg(plan.samples));
    html += QStringLiteral("</table><p></p>");

    html += QStringLiteral("<table width=\"100%\" border=\"1\" cellspacing=\"0\" cellpadding=\"4\"><tr>");
    // The first three headings span both header rows. Each group after them spans four columns,
    // which has to match the four headings in the second row and the four cells from measured().
    // That makes 7 columns for a verification and 11 for a calibration.
    html += QStringLiteral("<th rowspan=\"2\">%1</th><th rowspan=\"2\">%2</th><th rowspan=\"2\">%3</th>")
                .arg(escaped(t(Channel, lang)), escaped(t(Point, lang)), escaped(t(Reference, lang)));
    html += QStringLiteral("<th colspan=\"4\">%1</th>").arg(escaped(t(AsFound, lang)));
    if (plan.adjust)
        html += QStringLiteral("<th colspan=\"4\">%1</th>").arg(escaped(t(AsLeft, lang)));
    html += QStringLiteral("</tr><tr>");
    for (int i = 0; i < (plan.adjust ? 2 : 1); ++i)
        html += headerCell(t(Mean, lang)) + headerCell(t(Spread, lang)) + headerCell(t(Error, lang))
            + headerCell(t(Result, lang));
    html += QStringLiteral("</tr>");
    // Gives four cells in either case, so the rows keep to the grid. For a measurement not taken,
    // three are dashes and the last says why.
    const auto measured = [&](const CalibMeasure &m) {
        if (!m.taken)
            return cell(none) + cell(none) + cell(none) + cell(result(m));
        return cell(calibCelsius(m.mean)) + cell(calibCelsius(m.spread)) + cell(calibError(m.error())) + cell(result(m));
    };
    for (const CalibChannel &c : module.channels) {
        for (int p = 0; p < plan.points.size(); ++p) {
            // value() returns an empty measurement when the list is shorter than the plan's
            // points, so such a point is printed as not measured instead of being read past the
            // end. Points are numbered from 1 on paper.
            const CalibMeasure found = c.found.value(p);
            html += QStringLiteral("<tr>") + cell(QStringLiteral("CH%1").arg(c.channel)) + cell(QString::number(p + 1))
                + cell(referenceText(p, found)) + measured(found);
            if (plan.adjust)
                html += measured(c.left.value(p));
            html += QStringLiteral("</tr>");
        }
    }
    html += QStringLiteral("</table><p></p>");

    // Printed for a verification too, where no offset was written and both offset columns show the
    // value that was read.
    html += QStringLiteral("<table width=\"100%\" border=\"1\" cellspacing=\"0\" cellpadding=\"4\"><tr>") + headerCell(t(Channel, lang))
        + headerCell(t(OffsetBefore, lang)) + headerCell(t(OffsetAfter, lang)) + headerCell(t(Note, lang))
        + QStringLiteral("</tr>");
    for (const CalibChannel &c : module.channels) {
        QString note;
        switch (c.adjustProblem) {
        case CalibProblem::Restored:
            note = t(Restored, lang);
            break;
        case CalibProblem::OutOfRange:
            note = t(OutOfRange, lang);
            break;
        case CalibProblem::WriteFailed:
            note = t(WriteFailed, lang);
            break;
        // Other states leave the note empty.
        default:
            break;
        }
        // Where no new offset was recorded the old one is repeated; a dash appears only when
        // neither is known.
        const std::optional<int> after = c.newOffset ? c.newOffset : c.oldOffset;
        html += QStringLiteral("<tr>") + cell(QStringLiteral("CH%1").arg(c.channel))
            + cell(c.oldOffset ? calibOffset(*c.oldOffset) : none) + cell(after ? calibOffset(*after) : none)
            + cell(note) + QStringLiteral("</tr>");
    }
    html += QStringLiteral("</table>");
    html += QStringLiteral("<h3>%1: %2</h3>")
                .arg(escaped(t(Overall, lang)), escaped(module.passes(plan) ? t(Pass, lang) : t(Fail, lang)));
    html += QStringLiteral("<p></p><p>%1: ______________________</p>").arg(escaped(t(Signature, lang)));
    html += QStringLiteral("</body></html>");
    return html;
}

bool writeCertificate(const CalibRun &run, const CalibModule &module, const QString &path,
                      CertificateLanguage language, QString *error)
{
    QPdfWriter writer(path);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setResolution(300);
    // The title has 0 in place of an unknown id, while the certificate itself shows a dash.
    writer.setTitle(QStringLiteral("KV37 %1 %2").arg(module.address).arg(module.id ? *module.id : 0));
    writer.setCreator(QStringLiteral("kv37"));
    QTextDocument document;
    document.setHtml(certificateHtml(run, module, language));
    document.print(&writer);
    // QPdfWriter tells nothing of a failed write; the file shows it.
    if (!QFileInfo(path).isFile() || QFileInfo(path).size() == 0) {
        *error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}

QString calibRunFileName()
{
    return QStringLiteral("run.json");
}

QString calibCsvFileName()
{
    return QStringLiteral("summary.csv");
}

// The record and the summary are written before any certificate, so the measured data is already
// on disk if a PDF fails. Both report and error are written through without a test and must not be
// null.
bool writeCalibReport(const CalibRun &run, const QString &dir, CertificateLanguage language, CalibReport *report,
                      QString *error)
{
    // Creates missing parent folders as well, and succeeds when the folder is already there.
    if (!QDir().mkpath(dir)) {
        *error = QStringLiteral("cannot make the folder %1").arg(dir);
        return false;
    }
    const QDir folder(dir);
    report->runPath = folder.filePath(calibRunFileName());
    report->csvPath = folder.filePath(calibCsvFileName());
    // A report object used before would otherwise still list the certificates of its previous run.
    report->certificates.clear();
    if (!run.save(report->runPath, error) || !writeCalibCsv(run, report->csvPath, error))
        return false;
    for (const CalibModule &module : run.modules) {
        if (!module.certifiable())
            continue;
        const QString path = folder.filePath(certificateFileName(module));
        if (!writeCertificate(run, module, path, language, error))
            return false;
        // Added only after the file was written, so after a failure the list holds just the
        // certificates finished until then.
        report->certificates << path;
    }
    return true;
}
