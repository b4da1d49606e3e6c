#pragma once

#include "dialogs.h"
#include "mqtt_target.h"

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;

// What "发布到 MQTT…" asks: the broker's address with the topic prefix, the
// CA file of an mqtts broker or, named as insecure, no check of its
// certificate, and the file the user name and password are read from. The
// secrets themselves are never typed here, shown or kept.
struct MqttChoice {
    QString url;
    QString caFile;
    bool insecure = false;
    QString authFile;
};

// Accepted only with a target a publisher can start with, its credentials
// loaded (from the file, else from KV37_MQTT_USER and KV37_MQTT_PASSWORD);
// what is wrong is said in the dialog, which stays open.
class frmMqtt : public QDialog
{
    Q_OBJECT

public:
    frmMqtt(const MqttChoice &choice, Dialogs dialogs, QWidget *parent = nullptr);

    MqttChoice choice() const;
    // The accepted target, with its credentials.
    const MqttTarget &target() const { return m_target; }
    QString status() const;

public slots:
    void accept() override;

private:
    void browse(QLineEdit *field, const QString &caption, const QString &filter);

    Dialogs m_dialogs;
    QLineEdit *m_url;
    QLineEdit *m_ca;
    QCheckBox *m_insecure;
    QLineEdit *m_auth;
    QLabel *m_status;
    MqttTarget m_target;
};
