/*
 * Puts a CsvRecord's state into the Chinese sentences the windows show, and asks for the file it
 * is to use. The message functions read the error, the cut bytes and the path from the record at
 * the time of the call, so they have to run before the record is put to another use. None of them
 * changes the record.
 */
#include "record_texts.h"

#include <QDir>

QString recordOpenFailure(const CsvRecord &record, const QString &path, const QString &kind)
{
    QString text;
    switch (record.error()) {
    case CsvRecord::Error::Exists:
        text = QStringLiteral("记录文件已存在，未覆盖: %1");
        break;
    case CsvRecord::Error::NotARecord:
        // The kind is filled in now, and %2 becomes a fresh %1, so this text too still waits for
        // the path that is put in after the switch.
        text = QStringLiteral("文件已存在且不是%1，未改动: %2").arg(kind, QStringLiteral("%1"));
        break;
    case CsvRecord::Error::NotAFile:
        text = QStringLiteral("不是普通文件 (设备、管道或文件夹)，不能用作记录: %1");
        break;
    default:
        text = QStringLiteral("无法创建或写入记录文件: %1");
        break;
    }
    text = text.arg(QDir::toNativeSeparators(path));
    if (record.error() == CsvRecord::Error::CannotOpen || record.error() == CsvRecord::Error::CannotWrite)
        text += QStringLiteral("\n") + record.errorStringChinese();
    return text;
}

QString recordCutNote(const CsvRecord &record, const QString &path)
{
    if (record.cutBytes() <= 0)
        return QString();
    return QStringLiteral("记录文件末尾有一行不完整 (%1 字节)，已删除: %2")
        .arg(record.cutBytes())
        .arg(QDir::toNativeSeparators(path));
}

QString recordWriteFailure(const CsvRecord &record)
{
    // Both arguments go in at one pass, so a path that itself contains "%2" is not filled with the
    // reason.
    return QStringLiteral("写入记录文件失败，记录已停止 (已写入的完整行保留): %1\n%2")
        .arg(QDir::toNativeSeparators(record.path()), record.errorStringChinese());
}

QString askRecordPath(const Dialogs &dialogs, QWidget *parent, const QDateTime &now, CsvRecord::Mode *mode)
{
    bool replacing = false;
    const QString path = dialogs.pathToWrite(parent, QStringLiteral("记录到文件"), QStandardPaths::DocumentsLocation,
                                             CsvRecord::defaultFileName(now), QStringLiteral("CSV 文件 (*.csv)"),
                                             &replacing);
    // A file that appeared after the question is still not overwritten.
    *mode = replacing ? CsvRecord::Mode::Overwrite : CsvRecord::Mode::CreateNew;
    return path;
}
