#pragma once

#include "csv_record.h"
#include "dialogs.h"

#include <QDateTime>
#include <QString>
#include <functional>

class QLabel;
class QPushButton;
class QWidget;

// The "记录到文件…" button and the line beside it, and the record they drive:
// what the monitoring window and the bus view share about their record.
class RecordPanel
{
public:
    using WallClock = std::function<QDateTime()>;
    using StatusLine = std::function<void(const QString &)>;

    // The widgets are the window's children; `kind` names the record a foreign
    // file is not ("本软件的记录"); `status` shows a line in the window.
    RecordPanel(CsvRecord &record, QString kind, const Dialogs &dialogs, WallClock wallClock, StatusLine status,
                QWidget *window);

    QPushButton *button() const { return m_button; }
    // The record the panel drives from now on: a bus view that comes to
    // watch several lines records with a line column. Not while one is open.
    void setRecord(CsvRecord &record);
    QLabel *label() const { return m_label; }

    // The button's click: stops the record, or asks for a file and starts one.
    void toggle();
    // Opens path; false, with the reason shown and in *why, if it cannot. On
    // success *why gets the note of an incomplete last row cut away, if any.
    bool open(const QString &path, CsvRecord::Mode mode, QString *why);
    // A row into the record, if one is open; a failed write stops it, and is said.
    void append(const PollRow &row);
    void append(int address, const PollRow &row);
    void append(const QString &line, int address, const PollRow &row);
    void close();
    // The button's text and the line: the file and its rows, or none.
    void update();

private:
    void written(bool ok);
    QString openFailure(const QString &path) const;

    CsvRecord *m_record;
    QString m_kind;
    Dialogs m_dialogs;
    WallClock m_wallClock;
    StatusLine m_status;
    QWidget *m_window;
    QPushButton *m_button;
    QLabel *m_label;
};
