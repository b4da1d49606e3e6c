#include "dialogs.h"
#include "main_window.h"

#include <QFileDialog>
#include <QMessageBox>

Dialogs Dialogs::system()
{
    Dialogs d;
    d.savePath = [](QWidget *parent, const QString &caption, const QString &suggested, const QString &filter) {
        // The window asks before replacing a file, so the dialog must not ask as well.
        return QFileDialog::getSaveFileName(parent, caption, suggested, filter, nullptr,
                                            QFileDialog::DontConfirmOverwrite);
    };
    d.confirm = [](QWidget *parent, const QString &question) {
        return QMessageBox::question(parent, kAppTitle, question, QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No)
            == QMessageBox::Yes;
    };
    return d;
}
