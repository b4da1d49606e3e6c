#include "engine.h"

#include "answer_rule.h"

#include <QTextCursor>

namespace {
const QString kLineBreak = QStringLiteral("\n");
}

RequestEngine::RequestEngine(cComm &comm, QPlainTextEdit &monitor, MessageFn message, QString title,
                             TickSource tick, QObject *parent)
    : QObject(parent)
    , m_comm(comm)
    , m_monitor(&monitor)
    , m_message(std::move(message))
    , m_title(std::move(title))
    , m_tick(std::move(tick))
{
    Timer1.setTimerType(Qt::PreciseTimer);
    Timer1.setInterval(300);
    // Connected here, before any detector borrows the timer or the port, so
    // the window's handlers always run first.
    connect(&Timer1, &QTimer::timeout, this, &RequestEngine::Timer1_Timer);
    connect(&m_comm, &cComm::OnComm, this, &RequestEngine::oComm_OnComm);
    m_lineTimer.setSingleShot(true);
    m_lineTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_lineTimer, &QTimer::timeout, this, &RequestEngine::ServiceLine);
}

bool RequestEngine::SendCommand(const QString &text, Origin origin)
{
    ByteBuffer bytes = GetByteArrForHexString(text, QStringLiteral(" "));
    AppendCRC(bytes);
    if (m_comm.PortOpen()) {
        // A complete reply still in its delay belongs to the earlier request.
        HandleWaitingReply();
        // Noise, a partial frame or bytes a search left would be glued to the new reply.
        m_comm.DiscardData();
        m_comm.SendData(bytes);
        // A port that vanished under the write sent nothing: say so, log nothing.
        if (m_comm.PortOpen()) {
            m_sentFrame = bytes;
            m_sentCode = PendingRequest;
            ++m_sentSequence;
            m_sentAt = m_tick();
            m_sentPolled = origin == Origin::Polled;
            m_awaiting = true;
            armLineTimer();
            if (logsFrames())
                AppendMonitor(tr("发送: ") + kLineBreak + GetHEXString(bytes));
            emit RequestSent(m_sentSequence);
            return true;
        }
    }
    if (origin == Origin::Manual)
        m_message(tr("串口未打开!"), m_title, MessageIcon::Information);
    return false;
}

void RequestEngine::Submit(Command command)
{
    m_queue.append(std::move(command));
    // A reply whose frame is complete has no reason to wait out Timer1's delay.
    HandleWaitingReply();
    runQueue();
}

void RequestEngine::HandleWaitingReply()
{
    if (!Timer1.isActive())
        return;
    Timer1.stop();
    ProcessResponse();
}

void RequestEngine::ReleaseLine()
{
    m_awaiting = false;
    m_queue.clear();
    m_lineTimer.stop();
}

quint32 RequestEngine::ReplyWaitLeftMs()
{
    if (!m_awaiting)
        return 0;
    const quint32 age = m_tick() - m_sentAt;
    // A reply on its way ends the exchange when it is handled, not at a deadline.
    if (m_comm.DataLen() > 0)
        return age < kExchangeLimitMs ? kExchangeLimitMs - age : 1;
    if (age < kReplyWaitMs)
        return kReplyWaitMs - age;
    // Nothing came in time: whatever comes later no longer holds the line.
    m_awaiting = false;
    return 0;
}

bool RequestEngine::busyForManual()
{
    if (!m_awaiting)
        return false;
    // Its reply has started: it is handled first, under its own request.
    if (m_comm.DataLen() > 0)
        return true;
    // A hand-made request has no deadline (a later command replaces it); a
    // polled one holds the line until its reply or its wait is over.
    return m_sentPolled && ReplyWaitLeftMs() > 0;
}

void RequestEngine::runQueue()
{
    if (m_runningQueue)
        return;
    m_runningQueue = true;
    while (!m_queue.isEmpty() && !busyForManual()) {
        HandleWaitingReply();
        const Command command = m_queue.takeFirst();
        command();
    }
    m_runningQueue = false;
    armLineTimer();
}

void RequestEngine::armLineTimer()
{
    const quint32 left = ReplyWaitLeftMs();
    if (left == 0) {
        m_lineTimer.stop();
        return;
    }
    m_lineTimer.start(int(left));
}

void RequestEngine::ServiceLine()
{
    // Bytes that never make a frame: take them as they are, so the line is freed.
    if (m_awaiting && m_comm.DataLen() > 0 && m_tick() - m_sentAt >= kExchangeLimitMs) {
        Timer1.stop();
        ProcessResponse();
        return;
    }
    runQueue();
}

void RequestEngine::AppendMonitor(const QString &text)
{
    if (!m_monitor)
        return;
    // Insert at the end instead of setting the whole text: the log grows for hours.
    QTextCursor cursor(m_monitor->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text + kLineBreak);
    m_monitor->setTextCursor(cursor);
    m_monitor->ensureCursorVisible();
}

void RequestEngine::oComm_OnComm()
{
    if (PendingRequest == -1)
        return;
    Timer1.stop();
    // A command waits for this reply: no reason to wait out the delay.
    if (!m_queue.isEmpty()) {
        ProcessResponse();
        return;
    }
    Timer1.start();
}

void RequestEngine::Timer1_Timer()
{
    Timer1.stop();
    if (PendingRequest != -1)
        ProcessResponse();
}

void RequestEngine::ProcessResponse()
{
    if (PendingRequest == -1)
        return;
    Reply = m_comm.GetData();
    DropEcho(m_sentFrame, Reply);
    m_awaiting = false;
    // At most the receive buffer's 20480 bytes: the length fits the check's count.
    if (Reply.size() < 2 || !CheckCRC(Reply, int16_t(Reply.size()))) {
        emit ReplyHandled(m_sentSequence, ReplyCheck::BadCrc, Reply);
    } else {
        // Only an answer to the request (its function and size, from the station
        // asked) carries its values; an echo, an exception, another station's
        // answer or a stray frame is logged and decodes nothing.
        const ReplyCheck check = JudgeAnswer(m_sentFrame, Reply);
        if (m_decoder && check == ReplyCheck::Fits)
            m_decoder(m_sentCode, Reply);
        if (logsFrames())
            AppendMonitor(tr("接收: ") + kLineBreak + GetHEXString(Reply));
        emit ReplyHandled(m_sentSequence, check, Reply);
    }
    // Handled and recorded: now a command that waited for the line may go.
    runQueue();
}
