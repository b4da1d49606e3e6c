#pragma once

#include "plant_file.h"

#include <QDialog>
#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

// "添加线路…" of the bus view: a line's name, its port (a COM number of the
// port list, or a gateway's address), its framing and the addresses of its
// modules, typed or to be found by a scan. The view adds the line when the
// dialog is accepted; what it refuses is said in the dialog, which stays open.
class frmAddLine : public QDialog
{
    Q_OBJECT

public:
    // Adds the line to the view; false, with the reason, when it cannot.
    using AddFn = std::function<bool(const PlantLine &line, bool scan, QString *why)>;

    frmAddLine(const QStringList &ports, const LineFraming &framing, AddFn add, QWidget *parent = nullptr);

    QString status() const;

public slots:
    void accept() override;

private:
    void portEdited(const QString &port);

    AddFn m_add;
    QLineEdit *m_name;
    QComboBox *m_port;
    QComboBox *m_baud;
    QComboBox *m_parity;
    QComboBox *m_stopBits;
    QLineEdit *m_addresses;
    QCheckBox *m_scan;
    QLabel *m_status;
    // The name follows the port until the technician types one.
    QString m_suggestedName;
};
