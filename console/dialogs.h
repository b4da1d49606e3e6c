#pragma once

#include <QStandardPaths>
#include <QString>
#include <functional>

class QWidget;

// Title of message boxes that name none of their own, in the installed language.
QString appTitle();

// File and question dialogs the windows ask through; tests replace them.
struct Dialogs
{
    // A path to save to, or empty when the user cancels. Asks nothing about an existing file.
    std::function<QString(QWidget *parent, const QString &caption, const QString &suggested, const QString &filter)>
        savePath;
    // A yes/no question; true for yes.
    std::function<bool(QWidget *parent, const QString &question)> confirm;
    // A file to read, or empty when the user cancels.
    std::function<QString(QWidget *parent, const QString &caption, const QString &folder, const QString &filter)>
        openPath;
    // A folder, or empty when the user cancels.
    std::function<QString(QWidget *parent, const QString &caption, const QString &folder)> folder;

    // Asks where to save, suggesting fileName in folder, then asks before
    // replacing a regular file that exists. Empty when the user cancels or says no;
    // *replacing says whether the user agreed to replace a file.
    QString pathToWrite(QWidget *parent, const QString &caption, QStandardPaths::StandardLocation folder,
                        const QString &fileName, const QString &filter, bool *replacing = nullptr) const;

    static Dialogs system();
};
