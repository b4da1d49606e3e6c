#pragma once

#include "calibration.h"

#include <QString>
#include <QStringList>

// The certificate of one module of a run, as a PDF page made with Qt's own
// writer: who, when, against what, each point as found and as left, the
// offsets before and after. Needs a QGuiApplication (fonts).
enum class CertificateLanguage { Chinese, English };

// "certificate_addr5_id1005.pdf"
QString certificateFileName(const CalibModule &module);
// The certificate's text as HTML, for the PDF and for a look before printing.
QString certificateHtml(const CalibRun &run, const CalibModule &module, CertificateLanguage language);
bool writeCertificate(const CalibRun &run, const CalibModule &module, const QString &path,
                      CertificateLanguage language, QString *error);

// What a run leaves in a report folder: the summary record, the run file
// and a certificate for each module measured whole.
struct CalibReport {
    QString csvPath;
    QString runPath;
    QStringList certificates;
};
// Writes every file into dir (made if missing); false with the reason at the first that fails.
bool writeCalibReport(const CalibRun &run, const QString &dir, CertificateLanguage language, CalibReport *report,
                      QString *error);
QString calibRunFileName();   // "run.json"
QString calibCsvFileName();   // "summary.csv"
