/*
 * Collects the broker address, CA file and login file for publishing readings over MQTT and turns
 * them into a checked target. The constructor fills the fields from an earlier choice; a browse
 * button can overwrite a path field, and the accept button runs the checks in accept(). Each
 * failed check writes its reason to the status label and leaves the dialog open. The target is
 * stored just before the dialog closes with success, so target() is meaningful only after
 * acceptance, while choice() reads the fields at any time.
 */
#include "mqtt_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

frmMqtt::frmMqtt(const MqttChoice &choice, Dialogs dialogs, QWidget *parent)
    : QDialog(parent)
    , m_dialogs(std::move(dialogs))
    , m_url(new QLineEdit(choice.url, this))
    , m_ca(new QLineEdit(choice.caFile, this))
    , m_insecure(new QCheckBox(tr("不检查服务器证书 (不安全，仅用于可信网络)"), this))
    , m_auth(new QLineEdit(choice.authFile, this))
    , m_status(new QLabel(this))
{
    setObjectName(QStringLiteral("frmMqtt"));
    setWindowTitle(tr("发布到 MQTT"));
    m_url->setObjectName(QStringLiteral("txtMqttUrl"));
    m_url->setPlaceholderText(QStringLiteral("mqtts://broker.example:8883/plant"));
    m_url->setMinimumWidth(360);
    m_ca->setObjectName(QStringLiteral("txtMqttCa"));
    m_insecure->setObjectName(QStringLiteral("chkMqttInsecure"));
    m_insecure->setChecked(choice.insecure);
    m_auth->setObjectName(QStringLiteral("txtMqttAuth"));
    m_status->setObjectName(QStringLiteral("labMqttStatus"));
    m_status->setWordWrap(true);

    // Returns a row without a parent; the form layout takes ownership of it in addRow().
    const auto withBrowse = [this](QLineEdit *field, const char *name, const QString &caption, const QString &filter) {
        auto *row = new QHBoxLayout;
        row->addWidget(field, 1);
        auto *button = new QPushButton(tr("浏览…"), this);
        button->setObjectName(QString::fromLatin1(name));
        // Push buttons in a QDialog are auto-default, so without this Enter in a text field could
        // open a file chooser instead of accepting.
        button->setAutoDefault(false);
        // Captures by value: the click comes long after this helper and its reference parameters
        // are gone.
        connect(button, &QPushButton::clicked, this, [this, field, caption, filter] { browse(field, caption, filter); });
        row->addWidget(button);
        return row;
    };
    auto *hint = new QLabel(tr("mqtt://主机[:端口]/前缀 或 mqtts://主机[:端口]/前缀 (TLS)\n"
                               "每个读数发布到 前缀/线路/站地址，模块状态发布到 前缀/线路/站地址/state"),
                            this);
    auto *authHint = new QLabel(tr("登录文件每行一项: user=用户名、password=密码，仅限本人可读；\n"
                                   "不填时使用环境变量 KV37_MQTT_USER 和 KV37_MQTT_PASSWORD，都没有则匿名"),
                                this);
    auto *form = new QFormLayout;
    form->addRow(tr("服务器地址:"), m_url);
    form->addRow(QString(), hint);
    form->addRow(tr("CA 证书文件:"), withBrowse(m_ca, "cmdMqttCa", tr("CA 证书文件"), tr("证书 (*.pem *.crt);;所有文件 (*)")));
    form->addRow(QString(), m_insecure);
    form->addRow(tr("登录文件:"), withBrowse(m_auth, "cmdMqttAuth", tr("登录文件"), tr("所有文件 (*)")));
    form->addRow(QString(), authHint);

    auto *buttons = new QDialogButtonBox(this);
    QPushButton *ok = buttons->addButton(tr("开始发布"), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("ok"));
    buttons->addButton(tr("取消"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &frmMqtt::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &frmMqtt::reject);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(m_status);
    layout->addWidget(buttons);
}

MqttChoice frmMqtt::choice() const
{
    // The order must match the fields of MqttChoice. Trimming makes a path of blanks count as
    // empty, which accept() relies on.
    return {m_url->text().trimmed(), m_ca->text().trimmed(), m_insecure->isChecked(), m_auth->text().trimmed()};
}

QString frmMqtt::status() const
{
    return m_status->text();
}

void frmMqtt::browse(QLineEdit *field, const QString &caption, const QString &filter)
{
    if (!m_dialogs.openPath)
        return;
    // Starts where the current file lies: /etc/ssl/ca.pem opens /etc/ssl, an empty field the home
    // folder.
    const QString folder = field->text().isEmpty() ? QDir::homePath() : QFileInfo(field->text()).absolutePath();
    const QString path = m_dialogs.openPath(this, caption, folder, filter);
    // An empty path means nothing was chosen, so the field keeps its text.
    if (!path.isEmpty())
        field->setText(QDir::toNativeSeparators(path));
}

// Works on a local target, so a failed check leaves m_target as it was.
void frmMqtt::accept()
{
    const MqttChoice c = choice();
    QString error;
    std::optional<MqttTarget> target = MqttTarget::parse(c.url, &error);
    if (!target) {
        m_status->setText(tr("服务器地址有误: %1").arg(error));
        return;
    }
    // The certificate's check is for mqtts only; a plain connection has none.
    if (target->tls) {
        target->insecure = c.insecure;
        // With the check switched off the CA path is dropped, so a stale or unreadable one left in
        // the field doesn't block acceptance.
        target->caFile = c.insecure ? QString() : c.caFile;
        if (!c.insecure && c.caFile.isEmpty()) {
            m_status->setText(tr("mqtts 需要签发服务器证书的 CA 证书文件；或勾选 \"不检查服务器证书\" (不安全)。"));
            return;
        }
        const QFileInfo ca(c.caFile);
        if (!c.insecure && (!ca.isFile() || !ca.isReadable())) {
            m_status->setText(tr("无法读取 CA 证书文件: %1").arg(QDir::toNativeSeparators(c.caFile)));
            return;
        }
        // Asked only after insecure and caFile are set, so the target is complete when it judges
        // its TLS settings.
        const QString noTls = target->tlsProblem();
        if (!noTls.isEmpty()) {
            m_status->setText(tr("服务器地址有误: %1").arg(noTls));
            return;
        }
    }
    // Runs for plain and TLS targets alike.
    if (!target->loadCredentials(c.authFile, &error)) {
        m_status->setText(tr("无法读取登录信息: %1").arg(error));
        return;
    }
    // Must precede QDialog::accept(), which emits accepted(): a slot connected to it may read
    // target() at once.
    m_target = *target;
    QDialog::accept();
}
