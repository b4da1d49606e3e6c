#pragma once

#include "poll_row.h"

#include <QFile>
#include <QString>

// The record of continuous reading as CSV: a header, then one row a tick,
// each written and flushed to the disk as it ends. A failed write closes
// the record and leaves what was written before untouched.
class CsvRecord
{
public:
    enum class Mode {
        CreateNew,       // refuse a file that exists
        Overwrite,       // the user agreed to replace it
        AppendOrCreate,  // go on with a record of ours, or start one
    };
    enum class Error { None, Exists, NotARecord, CannotOpen, CannotWrite };

    static QString header();
    static QString formatRow(const PollRow &row);
    // Local time with milliseconds and its offset from UTC: 2026-12-13T20:45:01.250+01:00.
    static QString timeText(const QDateTime &time);
    // kv37-YYYYMMDD-HHMMSS.csv
    static QString defaultFileName(const QDateTime &now);

    ~CsvRecord();

    bool open(const QString &path, Mode mode);
    bool append(const PollRow &row);
    void close();

    bool isOpen() const { return m_file.isOpen(); }
    QString path() const { return m_file.fileName(); }
    int rows() const { return m_rows; }
    Error error() const { return m_error; }
    // The system's words for the last failure.
    QString errorString() const { return m_errorString; }

private:
    bool fail(Error error, const QString &text);
    bool writeLine(const QString &line);

    QFile m_file;
    int m_rows = 0;
    Error m_error = Error::None;
    QString m_errorString;
};
