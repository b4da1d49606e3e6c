/*
 * Asks the user for paths and yes/no answers through replaceable std::function members, and fills
 * those members with Qt's own dialogs in system(). pathToWrite() builds on two of them: savePath
 * picks the path, then confirm asks about a regular file already there. A member must be set
 * before it is called, because an empty std::function throws.
 */
#include "dialogs.h"
#include "path_kind.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

QString Dialogs::pathToWrite(QWidget *parent, const QString &caption, QStandardPaths::StandardLocation folder,
                             const QString &fileName, const QString &filter, bool *replacing) const
{
    const QString suggested = QDir(QStandardPaths::writableLocation(folder)).filePath(fileName);
    const QString path = savePath(parent, caption, suggested, filter);
    if (path.isEmpty())
        return {};
    // Only a file can be replaced; a device or a folder is for the caller to refuse.
    const bool exists = pathKind(path) == PathKind::RegularFile;
    if (exists
        && !confirm(parent, QCoreApplication::translate("Dialogs", "文件已存在，是否覆盖？\n%1")
                                .arg(QDir::toNativeSeparators(path))))
        return {};
    // Written only on success, so after a cancel or a no the caller's flag keeps its old value;
    // the empty return is the sign to test.
    if (replacing)
        *replacing = exists;
    return path;
}

Dialogs Dialogs::system()
{
    Dialogs d;
    d.savePath = [](QWidget *parent, const QString &caption, const QString &suggested, const QString &filter) {
        // The window asks before replacing a file, so the dialog must not ask as well.
        return QFileDialog::getSaveFileName(parent, caption, suggested, filter, nullptr,
                                            QFileDialog::DontConfirmOverwrite);
    };
    // No is the default button, so Enter pressed by habit, or Escape, gives false and
    // pathToWrite() returns empty.
    d.confirm = [](QWidget *parent, const QString &question) {
        return QMessageBox::question(parent, appTitle(), question, QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No)
            == QMessageBox::Yes;
    };
    d.openPath = [](QWidget *parent, const QString &caption, const QString &folder, const QString &filter) {
        return QFileDialog::getOpenFileName(parent, caption, folder, filter);
    };
    d.folder = [](QWidget *parent, const QString &caption, const QString &folder) {
        return QFileDialog::getExistingDirectory(parent, caption, folder);
    };
    return d;
}
