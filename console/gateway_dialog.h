#pragma once

#include "gateway.h"
#include "tcp_sio.h"

#include <QDialog>
#include <QList>

class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

// "添加网络端口…": a COM number and a gateway's address, written into the
// port table only after a test of the connection, which never blocks the
// window. The caller writes the mapping when the dialog is accepted.
class frmAddGateway : public QDialog
{
    Q_OBJECT

public:
    // taken: the numbers the port list already holds.
    frmAddGateway(const QList<int> &taken, QWidget *parent = nullptr);

    // The number a gateway is offered: the first free one from COM20 up, then
    // below; 0 when every number is taken.
    static int suggestedNumber(const QList<int> &taken);

    int portNumber() const;
    // The accepted address, in the table's form.
    GatewayAddress address() const { return m_address; }
    QString status() const;

public slots:
    void testConnection();
    void accept() override;

private:
    // Checks the fields; false with the reason shown.
    bool readFields();
    void showResult(int result, int elapsedMs);
    void setBusy(bool busy);

    QList<int> m_taken;
    QSpinBox *m_number;
    QLineEdit *m_addressEdit;
    QLabel *m_status;
    QPushButton *m_test;
    QPushButton *m_ok;
    GatewayProbe m_probe;
    GatewayAddress m_address;
    bool m_acceptWhenDone = false;
};
