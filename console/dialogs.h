#pragma once

#include <QString>
#include <functional>

class QWidget;

// File and question dialogs the windows ask through; tests replace them.
struct Dialogs
{
    // A path to save to, or empty when the user cancels. Asks nothing about an existing file.
    std::function<QString(QWidget *parent, const QString &caption, const QString &suggested, const QString &filter)>
        savePath;
    // A yes/no question; true for yes.
    std::function<bool(QWidget *parent, const QString &question)> confirm;

    static Dialogs system();
};
