#pragma once

#include "comm.h"

#include <QList>
#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>
#include <functional>

enum class MessageIcon { None, Information };

// Shows a modal message with an OK button. Tests replace it.
using MessageFn = std::function<void(const QString &text, const QString &title, MessageIcon icon)>;

// The request path of the main window and the one owner of its line: frames
// a request, writes and logs it, and after the reply's frame gap plus Timer1
// checks the reply and, if it answers the request, decodes it under the code
// the request went out with. A hand-made command that comes while a polled
// exchange is out, or while a reply is still arriving, waits for the line.
class RequestEngine : public QObject
{
    Q_OBJECT

public:
    using Decoder = std::function<void(int code, const ByteBuffer &reply)>;
    // A hand-made command's clear, code and request, run when the line is free.
    using Command = std::function<void()>;

    // How a request goes out. A polled one is logged only if LogPolled is set
    // and fails without a message box: the poller reports it in its own window.
    enum class Origin { Manual, Polled };

    // How long a request counts as waiting for the start of its reply. A later
    // reply is still handled; only the question "is a request waiting?" stops saying yes.
    static constexpr quint32 kReplyWaitMs = 900;
    // A reply that started in time but whose frame has not ended by then
    // (bytes that never stop) is taken as it is, so that nothing waits forever.
    static constexpr quint32 kExchangeLimitMs = 3000;

    RequestEngine(cComm &comm, QPlainTextEdit &monitor, MessageFn message, QString title,
                  TickSource tick = systemTickCount, QObject *parent = nullptr);

    // Returns whether the request went out.
    bool SendCommand(const QString &text, Origin origin = Origin::Manual);
    // Runs a hand-made command now if the line is free for it, else as soon
    // as it is (in the order given); a complete reply still in its delay is
    // handled first, under the request it answers.
    void Submit(Command command);
    // A complete reply still in its delay is handled now, under the request it
    // answers. A command does this first, before it clears its fields.
    void HandleWaitingReply();
    // A search takes the line: the exchange and the commands waiting are forgotten.
    void ReleaseLine();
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
    // The last request's exchange has not ended: no frame has been taken since
    // it went out, and either its reply is arriving or it is younger than kReplyWaitMs.
    bool RequestWaiting() { return ReplyWaitLeftMs() > 0; }
    // How much longer RequestWaiting() says yes at the least; 0 when it says no.
    // The first look after kReplyWaitMs that finds nothing received ends the exchange.
    quint32 ReplyWaitLeftMs();
    // Hand-made commands wait for the line.
    int QueuedCommands() const { return int(m_queue.size()); }
    // No polled request may go out: an exchange is on or a command waits.
    bool LineBusy() { return RequestWaiting() || !m_queue.isEmpty(); }

signals:
    // A request numbered `sequence` was written.
    void RequestSent(quint32 sequence);
    // A received frame was taken for the request numbered `sequence`.
    // check says whether it could be decoded; BadCrc also stands for too short.
    void ReplyHandled(quint32 sequence, ReplyCheck check, const ByteBuffer &reply);

public slots:
    void oComm_OnComm();
    void Timer1_Timer();
    // Ends an exchange whose time is over and sends what waits for the line.
    // Runs on its own timer; tests on the fake clock call it.
    void ServiceLine();

private:
    // Whether the monitor box gets the frames of the last request.
    bool logsFrames() const { return AllowMonitor && (!m_sentPolled || LogPolled); }
    bool replyArriving() const { return m_awaiting && m_comm.DataLen() > 0; }
    // A hand-made command may not go out now.
    bool busyForManual();
    void runQueue();
    void armLineTimer();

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
    QList<Command> m_queue;
    bool m_runningQueue = false;
    QTimer m_lineTimer;
};
