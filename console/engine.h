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

    // How a request goes out. A polled one is logged only if LogPolled is set
    // and fails without a message box: the poller reports it in its own window.
    enum class Origin { Manual, Polled };

    // How long a request counts as waiting for its reply. A later reply is
    // still handled; only the question "is a request waiting?" stops saying yes.
    static constexpr quint32 kReplyWaitMs = 900;

    RequestEngine(cComm &comm, QPlainTextEdit &monitor, MessageFn message, QString title,
                  TickSource tick = systemTickCount, QObject *parent = nullptr);

    // Returns whether the request went out.
    bool SendCommand(const QString &text, Origin origin = Origin::Manual);
    // A complete reply still in its delay is handled now, under the request it
    // answers. A command does this first, before it clears its fields.
    void HandleWaitingReply();
    void AppendMonitor(const QString &text);
    void ProcessResponse();
    void setDecoder(Decoder decoder) { m_decoder = std::move(decoder); }

    qint32 PendingRequest = 0;
    bool AllowMonitor = false;
    ByteBuffer Reply;
    QTimer Timer1;

    bool LogPolled = false;

    // The number of the last request written, counting every request written.
    quint32 SentSequence() const { return m_sentSequence; }
    // A request went out, no frame has been taken since, and it is younger than kReplyWaitMs.
    bool RequestWaiting() const { return ReplyWaitLeftMs() > 0; }
    // How much longer RequestWaiting() says yes; 0 when it says no.
    quint32 ReplyWaitLeftMs() const;

signals:
    // A request numbered `sequence` was written.
    void RequestSent(quint32 sequence);
    // A received frame was taken for the request numbered `sequence`.
    // check says whether it could be decoded; BadCrc also stands for too short.
    void ReplyHandled(quint32 sequence, ReplyCheck check, const ByteBuffer &reply);

public slots:
    void oComm_OnComm();
    void Timer1_Timer();

private:
    // Whether the monitor box gets the frames of the last request.
    bool logsFrames() const { return AllowMonitor && (!m_sentPolled || LogPolled); }

    cComm &m_comm;
    QPointer<QPlainTextEdit> m_monitor;
    MessageFn m_message;
    QString m_title;
    Decoder m_decoder;
    TickSource m_tick;
    ByteBuffer m_sentFrame;
    qint32 m_sentCode = 0;
    quint32 m_sentSequence = 0;
    quint32 m_sentAt = 0;
    bool m_sentPolled = false;
    bool m_awaiting = false;
};
