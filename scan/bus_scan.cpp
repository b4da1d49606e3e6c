/*
 * Asks each address in turn for one register and gathers the modules that answer. Answers in time
 * come back from readRegisters, late ones through the handler set on the link; both paths feed
 * run's list and the observer.
 */
#include "bus_scan.h"

#include "answer_rule.h"

BusScan::BusScan(ModbusLink &link, quint16 reg)
    : m_link(link)
    , m_reg(reg)
{
}

int BusScan::longestMs(int count) const
{
    // Address 1 stands for all, as the requests have the same length: 10 addresses at 200 ms with
    // 2 retries give 10 * 200 * 3 = 6000 ms.
    return count * m_link.timeoutMs(ModbusLink::readRequest(1, m_reg, 1)) * (m_link.retries() + 1);
}

QList<ScanAnswer> BusScan::run(const QVector<int> &addresses)
{
    QList<ScanAnswer> modules;
    m_stopped = false;
    // A module slower than the deadline answers while the next address is asked.
    m_link.setLateAnswerHandler([&](const ByteBuffer &request, const ByteBuffer &frame) {
        ScanAnswer answer;
        // The request's station byte credits the answer to its own address, not to the one being
        // asked now.
        answer.address = quint8(request.at(0));
        answer.late = true;
        answer.reply.frame = frame;
        answer.reply.attempts = 1;
        answer.reply.status = JudgeAnswer(request, frame) == ReplyCheck::Exception ? ReplyStatus::Exception
                                                                                   : ReplyStatus::Answered;
        modules << answer;
        if (m_observer.answered)
            m_observer.answered(answer);
    });
    for (int k = 0; k < addresses.size() && m_link.isOpen(); ++k) {
        if (stopRequested()) {
            m_stopped = true;
            break;
        }
        if (m_observer.trying)
            m_observer.trying(k, int(addresses.size()), int(modules.size()));
        ScanAnswer answer;
        answer.address = addresses.at(k);
        answer.reply = m_link.readRegisters(quint8(answer.address), m_reg, 1);
        if (answer.reply.status == ReplyStatus::NoReply)
            continue;
        if (answer.isModule())
            modules << answer;
        if (m_observer.answered)
            m_observer.answered(answer);
    }
    // The last addresses' answers may still come.
    m_link.drain();
    // The handler holds references to run's locals, so it must be gone before they are.
    m_link.setLateAnswerHandler(nullptr);
    return modules;
}
