#pragma once

#include "csv_record.h"
#include "dialogs.h"

#include <QDateTime>
#include <QString>

// What the monitoring window and the bus view say about their record, in one place.

// Why `record` did not open at path, in the windows' words; `kind` names the
// record the file is not ("本软件的记录").
QString recordOpenFailure(const CsvRecord &record, const QString &path, const QString &kind);
// The note of an incomplete last row cut away when a record was continued; empty when none was.
QString recordCutNote(const CsvRecord &record, const QString &path);
// The status line of a record that stopped on a failed write.
QString recordWriteFailure(const CsvRecord &record);
// Asks where to record, suggesting a name from `now`; empty when the user cancels.
// *mode says whether the user agreed to replace a file that exists.
QString askRecordPath(const Dialogs &dialogs, QWidget *parent, const QDateTime &now, CsvRecord::Mode *mode);
