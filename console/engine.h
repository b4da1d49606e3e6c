#pragma once

#include "comm.h"

#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>
#include <functional>

enum class MessageIcon { None, Information };

// Shows a modal message with an OK button. Tests replace it.
using MessageFn = std::function<void(const QString &text, const QString &title, MessageIcon icon)>;

// The request path of the main window: frames a request, writes and logs
// it, and after the reply's frame gap plus Timer1 checks the reply and, if
// it answers the request, decodes it under the code the request went out with.
class RequestEngine : public QObject
{
    Q_OBJECT

public:
    using Decoder = std::function<void(int code, const ByteBuffer &reply)>;

    RequestEngine(cComm &comm, QPlainTextEdit &monitor, MessageFn message, QString title,
                  QObject *parent = nullptr);

    void SendCommand(const QString &text);
    void AppendMonitor(const QString &text);
    void ProcessResponse();
    void setDecoder(Decoder decoder) { m_decoder = std::move(decoder); }

    qint32 PendingRequest = 0;
    bool AllowMonitor = false;
    ByteBuffer Reply;
    QTimer Timer1;

    // The last request written, with its check bytes, and the code it went out under.
    const ByteBuffer &SentFrame() const { return m_sentFrame; }
    qint32 SentCode() const { return m_sentCode; }

public slots:
    void oComm_OnComm();
    void Timer1_Timer();

private:
    // Drops a copy of the request at the head of the reply (local echo of the line).
    void StripEcho();

    cComm &m_comm;
    QPointer<QPlainTextEdit> m_monitor;
    MessageFn m_message;
    QString m_title;
    Decoder m_decoder;
    ByteBuffer m_sentFrame;
    qint32 m_sentCode = 0;
};
