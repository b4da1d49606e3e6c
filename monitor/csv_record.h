#pragma once

#include "poll_row.h"

#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QStringList>
#include <functional>

// A record as CSV: a header, then one row at a time, each on the disk
// (written, synced) as it ends. A row reaches the file whole or not at all:
// a write that fails part-way is cut back to the last complete row, and the
// record closes, leaving what was written before untouched. A record of
// readings has the columns of readingColumns(); others add their own.
class CsvRecord
{
public:
    enum class Mode {
        CreateNew,       // refuse a file that exists
        Overwrite,       // the user agreed to replace it
        AppendOrCreate,  // go on with a record of ours, or start one
    };
    enum class Error { None, Exists, NotARecord, NotAFile, CannotOpen, CannotWrite };

    // Writes bytes to the file; returns how many it wrote, and sets errno
    // when that is fewer. Tests pass one that fails part-way.
    using WriteFn = std::function<qint64(QFile &file, const QByteArray &bytes)>;

    // time,ch1_c,ch2_c,module_c,status
    static QStringList readingColumns();
    static QString header();  // of a record of readings
    static QString formatRow(const PollRow &row);
    // time,address,ch1_c,ch2_c,module_c,status: a record of the readings of a
    // bus, one row a reading of one module.
    static QStringList busColumns();
    static QString formatBusRow(int address, const PollRow &row);
    // time,line,address,ch1_c,ch2_c,module_c,status: the readings of a plant's lines.
    static QStringList plantColumns();
    static QString formatPlantRow(const QString &line, int address, const PollRow &row);
    // Local time with milliseconds and its offset from UTC: 2026-12-13T20:45:01.250+01:00.
    static QString timeText(const QDateTime &time);
    // kv37-YYYYMMDD-HHMMSS.csv
    static QString defaultFileName(const QDateTime &now);

    explicit CsvRecord(QStringList columns = readingColumns(), WriteFn write = {});
    ~CsvRecord();

    bool open(const QString &path, Mode mode);
    bool append(const PollRow &row);
    // A row of a bus record.
    bool append(int address, const PollRow &row);
    // A row of a plant record.
    bool append(const QString &line, int address, const PollRow &row);
    // Each row is written as it comes; 0 (the default) syncs it to the disk
    // at once, ms syncs at most that often (and at close): a bus gives a row
    // every few milliseconds, and a sync takes about as long.
    void setSyncIntervalMs(int ms) { m_syncIntervalMs = ms; }
    // One row of the record's columns; a comma in a field becomes ';'.
    bool appendFields(QStringList fields);
    void close();

    bool isOpen() const { return m_file.isOpen(); }
    QString path() const { return m_file.fileName(); }
    int rows() const { return m_rows; }
    Error error() const { return m_error; }
    // errno of the last failure, 0 when it is not known.
    int errorCode() const { return m_errorCode; }
    // The last failure in English words ("no space left on the device").
    QString errorString() const { return m_errorString; }
    // The same in the window's words ("磁盘空间已满", or its translation).
    QString errorStringChinese() const;
    // Bytes of an incomplete last row cut away when open() went on with a record.
    qint64 cutBytes() const { return m_cutBytes; }

private:
    bool fail(Error error, int code, const QString &fallback);
    bool continueRecord(const QString &path);
    bool writeLine(const QString &line);
    // Returns errno of a failed sync, 0 when it went.
    int sync();

    QString m_header;
    WriteFn m_write;
    QFile m_file;
    qint64 m_size = 0;  // where the last complete row ends
    int m_rows = 0;
    Error m_error = Error::None;
    int m_errorCode = 0;
    QString m_errorString;
    qint64 m_cutBytes = 0;
    int m_syncIntervalMs = 0;
    QElapsedTimer m_sinceSync;
    bool m_unsynced = false;
};
