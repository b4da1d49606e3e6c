#pragma once

#include "line_doctor.h"

#include <QString>
#include <QStringList>

// The doctor window's words for the doctor's and the rescue's reports: the
// one place they are made in Chinese. Values are written as the module's
// lists write them ("EVEN", "2.0").

// The finding in words: "模块 (站地址 1) 波特率为 4800，校验方式 偶校验；当前为 9600, 无校验".
QString doctorFinding(const DoctorReport &report);
// The evidence, a line each: what was heard, the framings tried, the bytes seen.
QStringList doctorEvidence(const DoctorReport &report);
// One step as it runs, for the list of steps; empty for none.
QString doctorStepText(const DoctorProgress &progress);
QString rescueFinding(const RescueReport &report);
// "9600, NONE, 1.0"
QString framingText(const LineFraming &framing);
