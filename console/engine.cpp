#include "engine.h"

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
            if (logsFrames())
                AppendMonitor(QStringLiteral("发送: ") + kLineBreak + GetHEXString(bytes));
            emit RequestSent(m_sentSequence);
            return true;
        }
    }
    if (origin == Origin::Manual)
        m_message(QStringLiteral("串口未打开!"), m_title, MessageIcon::Information);
    return false;
}

void RequestEngine::HandleWaitingReply()
{
    if (!Timer1.isActive())
        return;
    Timer1.stop();
    ProcessResponse();
}

quint32 RequestEngine::ReplyWaitLeftMs() const
{
    if (!m_awaiting)
        return 0;
    const quint32 age = m_tick() - m_sentAt;
    return age < kReplyWaitMs ? kReplyWaitMs - age : 0;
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
        return;
    }
    // Only a reply of the request's function and size carries its values; an
    // echo, an exception or a stray frame is logged and decodes nothing.
    const ReplyCheck check = CheckReply(m_sentFrame, Reply);
    if (m_decoder && check == ReplyCheck::Fits)
        m_decoder(m_sentCode, Reply);
    if (logsFrames())
        AppendMonitor(QStringLiteral("接收: ") + kLineBreak + GetHEXString(Reply));
    emit ReplyHandled(m_sentSequence, check, Reply);
}
