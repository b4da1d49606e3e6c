/*
 * Lets the user start and stop a CSV record with one button, and shows its state in a label beside
 * it. The panel works on a record owned elsewhere and keeps no open or closed flag: update() reads
 * the state from the record and has to follow each change to it. Opening goes through open(),
 * whether from the button or from code, and rows pass through append() to written(), which reports
 * failures on the status line.
 */
#include "record_panel.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>

// The record is kept by address and must outlive the panel. The button and label belong to the
// window, and the click handler captures the panel, so the panel has to exist for as long as the
// button can be clicked.
RecordPanel::RecordPanel(CsvRecord &record, QString kind, const Dialogs &dialogs, WallClock wallClock,
                         StatusLine status, QWidget *window)
    : m_record(&record)
    , m_kind(std::move(kind))
    , m_dialogs(dialogs)
    , m_wallClock(std::move(wallClock))
    , m_status(std::move(status))
    , m_window(window)
    , m_button(new QPushButton(QCoreApplication::translate("RecordPanel", "记录到文件…"), window))
    , m_label(new QLabel(window))
{
    m_button->setObjectName(QStringLiteral("cmdRecord"));
    m_label->setObjectName(QStringLiteral("labRecord"));
    m_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QObject::connect(m_button, &QPushButton::clicked, window, [this] { toggle(); });
}

// Switches the panel to another record without closing the earlier one, which stays in whatever
// state it was.
void RecordPanel::setRecord(CsvRecord &record)
{
    m_record = &record;
    update();
}

void RecordPanel::toggle()
{
    if (m_record->isOpen()) {
        m_record->close();
        m_status(QCoreApplication::translate("RecordPanel", "记录已停止。"));
        update();
        return;
    }
    // Set by the file dialog when the user agreed to replace an existing file. Any other path is
    // opened with CreateNew, which reports an existing file as an error.
    bool replacing = false;
    const QString path = m_dialogs.pathToWrite(m_window, QCoreApplication::translate("RecordPanel", "记录到文件"),
                                               QStandardPaths::DocumentsLocation,
                                               CsvRecord::defaultFileName(m_wallClock()),
                                               QCoreApplication::translate("RecordPanel", "CSV 文件 (*.csv)"),
                                               &replacing);
    if (path.isEmpty())
        return;
    // A file that appeared after the question is still not overwritten.
    if (open(path, replacing ? CsvRecord::Mode::Overwrite : CsvRecord::Mode::CreateNew, nullptr))
        m_status(QCoreApplication::translate("RecordPanel", "开始记录: %1").arg(QDir::toNativeSeparators(path)));
}

// Judge success by the return value, not by *why: after a successful open the text may still hold
// a notice that an incomplete last line was removed, and it is empty otherwise. That notice is not
// put on the status line here, so the caller has to show it; a failure is shown here.
bool RecordPanel::open(const QString &path, CsvRecord::Mode mode, QString *why)
{
    if (m_record->open(path, mode)) {
        update();
        if (why)
            *why = m_record->cutBytes() > 0
                       ? QCoreApplication::translate("RecordPanel", "记录文件末尾有一行不完整 (%1 字节)，已删除: %2")
                             .arg(m_record->cutBytes())
                             .arg(QDir::toNativeSeparators(path))
                       : QString();
        return true;
    }
    const QString text = openFailure(path);
    m_status(text);
    if (why)
        *why = text;
    update();
    return false;
}

// Rows are ignored while no record is open, so callers need not check. A successful append leaves
// the label's row count as it was until update() is called.
void RecordPanel::append(const PollRow &row)
{
    if (m_record->isOpen())
        written(m_record->append(row));
}

void RecordPanel::append(int address, const PollRow &row)
{
    if (m_record->isOpen())
        written(m_record->append(address, row));
}

void RecordPanel::append(const QString &line, int address, const PollRow &row)
{
    if (m_record->isOpen())
        written(m_record->append(line, address, row));
}

// Common end of the append overloads. The message is built from the record's own path and error,
// and the button and label are then brought in line with it.
void RecordPanel::written(bool ok)
{
    if (ok)
        return;
    m_status(QCoreApplication::translate("RecordPanel",
                                         "写入记录文件失败，记录已停止 (已写入的完整行保留): %1\n%2")
                 .arg(QDir::toNativeSeparators(m_record->path()), m_record->errorStringChinese()));
    update();
}

// Unlike a stop through the button, this puts no message on the status line.
void RecordPanel::close()
{
    m_record->close();
    update();
}

void RecordPanel::update()
{
    m_button->setText(m_record->isOpen() ? QCoreApplication::translate("RecordPanel", "停止记录")
                                        : QCoreApplication::translate("RecordPanel", "记录到文件…"));
    m_label->setText(m_record->isOpen() ? QCoreApplication::translate("RecordPanel", "记录中: %1 (%2 行)")
                                             .arg(QDir::toNativeSeparators(m_record->path()))
                                             .arg(m_record->rows())
                                       : QCoreApplication::translate("RecordPanel", "未记录"));
}

// Reads the error left by the last open(), so it has to be called before the record is used again.
QString RecordPanel::openFailure(const QString &path) const
{
    QString text;
    switch (m_record->error()) {
    case CsvRecord::Error::Exists:
        text = QCoreApplication::translate("RecordPanel", "记录文件已存在，未覆盖: %1");
        break;
    case CsvRecord::Error::NotARecord:
        // The kind goes in first and the second marker is replaced by a literal %1. "不是%1，未改动: %2"
        // thus becomes "不是本软件的记录，未改动: %1", and the shared arg() below can fill in the path as for
        // the other messages.
        text = QCoreApplication::translate("RecordPanel", "文件已存在且不是%1，未改动: %2")
                   .arg(m_kind, QStringLiteral("%1"));
        break;
    case CsvRecord::Error::NotAFile:
        text = QCoreApplication::translate("RecordPanel",
                                           "不是普通文件 (设备、管道或文件夹)，不能用作记录: %1");
        break;
    default:
        text = QCoreApplication::translate("RecordPanel", "无法创建或写入记录文件: %1");
        break;
    }
    text = text.arg(QDir::toNativeSeparators(path));
    // Only these two errors have an underlying cause worth adding; the texts for the other named
    // cases already say what is wrong.
    if (m_record->error() == CsvRecord::Error::CannotOpen || m_record->error() == CsvRecord::Error::CannotWrite)
        text += QStringLiteral("\n") + m_record->errorStringChinese();
    return text;
}
