#pragma once

#include "line_doctor.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

// kv37ctl's words for the doctor's and the rescue's reports, in English, and
// their JSON: the one place they are made. `port` names the port as the
// command line does.

// "module at address 17, 4800 bit/s, parity even, 2 stop bits; ...": the finding in one sentence.
QString doctorSentence(const DoctorReport &report, const QString &port);
// The evidence and what to do next, a line each.
QStringList doctorDetails(const DoctorReport &report, const QString &port);
QJsonObject doctorJson(const DoctorReport &report, const QString &port);
// One step as it runs, for the progress on stderr; empty for none.
QString doctorStep(const DoctorProgress &progress);

QString rescueSentence(const RescueReport &report, const QString &port);
QJsonObject rescueJson(const RescueReport &report, const QString &port);

// "4800 bit/s, parity even, 2 stop bits".
QString framingWords(const LineFraming &framing);
// "none", "odd", "even".
QString parityName(LineFraming::Parity parity);
