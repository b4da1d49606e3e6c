#include "auto_comm.h"

#include "answer_rule.h"

#include <QCoreApplication>
#include <cmath>

const char kSpeedList[] = "300,600,1200,2400,4800,9600,19200,38400,56000,57600,115200";

namespace {

constexpr int kInitialIntervalMs = 300;
constexpr int kPauseMs = 10;

// The module answers only after the request's end-of-frame silence of
// 3.5 characters, plus its own processing time.
constexpr double kSilenceChars = 3.5;
constexpr int kTurnaroundMs = 50;
// cComm raises OnComm only after its reads found no bytes for more than
// 100 ms, polling every 50 ms: up to 200 ms after the last byte.
constexpr int kReportDelayMs = 200;
constexpr int kMarginMs = 100;
// A gateway's own round trip on top of its serial line's time.
constexpr int kGatewayAllowanceMs = 500;
constexpr qint32 kSlowestSpeed = 300;
// Any speed with a code: a gateway port takes it and ignores it.
constexpr qint32 kGatewayOpenSpeed = 9600;

} // namespace

void cAutoComm::processPendingEvents()
{
    QCoreApplication::processEvents();
}

cAutoComm::cAutoComm(QObject *parent, YieldFn yield)
    : QObject(parent)
    , m_yield(std::move(yield))
    , m_BaudList(initArr_Long(QString::fromLatin1(kSpeedList)))
{
}

cAutoComm::~cAutoComm()
{
    Detach();
}

void cAutoComm::Detach()
{
    if (m_oComm)
        disconnect(m_oComm, nullptr, this, nullptr);
    if (m_oTimer)
        disconnect(m_oTimer, nullptr, this, nullptr);
}

void cAutoComm::InitComm(cComm *oFrmComm, QTimer *oFrmTimer, const ByteBuffer &arrSendBuff)
{
    if (oFrmComm)
        oFrmComm->CloseComm();
    if (oFrmTimer) {
        oFrmTimer->stop();
        oFrmTimer->setInterval(kInitialIntervalMs);
    }

    Detach();
    m_oComm = oFrmComm;
    m_oTimer = oFrmTimer;
    // The window subscribed before us; its timer handler stops the timer on
    // every tick, so ours must run after it for our restarts to stand.
    if (m_oComm) {
        connect(m_oComm, &cComm::OnComm, this, &cAutoComm::oComm_OnComm, Qt::DirectConnection);
        connect(m_oComm, &cComm::OnSend, this, &cAutoComm::oComm_OnSend, Qt::DirectConnection);
    }
    if (m_oTimer)
        connect(m_oTimer, &QTimer::timeout, this, &cAutoComm::oTimer_Timer, Qt::DirectConnection);

    m_ProbeFrame = arrSendBuff;
    m_DetectState = 0;
    m_ComPort = 0;
    m_BaudIndex = -1;
}

void cAutoComm::StartAutoDetect()
{
    m_DetectState = 1;
    m_ComPort = 0;
    m_BaudIndex = -1;
    if (m_oTimer)
        m_oTimer->start();
}

qint32 cAutoComm::Baudrate() const
{
    return m_network ? kNoSpeed : m_BaudList.value(m_BaudIndex, 0);
}

qint32 cAutoComm::GatewayReplyWindowMs(qint32 ProbeLength)
{
    return ReplyWindowMs(kSlowestSpeed, ProbeLength) + kGatewayAllowanceMs;
}

qint32 cAutoComm::ReplyWindowMs(qint32 Baudrate, qint32 ProbeLength)
{
    if (Baudrate <= 0)
        return kInitialIntervalMs;
    const double msPerChar = 10.0 * 1000.0 / Baudrate;

    qint32 window = qint32(std::nearbyint(ProbeLength * msPerChar * 4.5));
    if (window < 100)
        window = 100;

    // Long enough for the port object to report the reply to this very
    // probe; otherwise the reply is credited to the next attempt.
    const double chars = ProbeLength + kSilenceChars + kReplyLength;
    const qint32 needed = qint32(std::ceil(chars * msPerChar)) + kTurnaroundMs + kReportDelayMs + kMarginMs;
    return qMax(window, needed);
}

void cAutoComm::oComm_OnComm()
{
    RestartTimer(kInitialIntervalMs);
    m_DetectState = 3;
}

void cAutoComm::oComm_OnSend(const ByteBuffer &SendBytes)
{
    Q_UNUSED(SendBytes);
}

void cAutoComm::oTimer_Timer()
{
    if (m_oTimer)
        m_oTimer->stop();
    switch (m_DetectState) {
    case 1:
        NextAttempt();
        break;
    case 2:
        ReplyWindowOver();
        break;
    case 3:
        TakeReply();
        break;
    default:
        break;
    }
    // Nothing may touch members here: an AllOK subscriber may release us.
}

void cAutoComm::NextAttempt()
{
    const qint32 lastIndex = qint32(m_BaudList.size()) - 1;
    if (m_BaudIndex >= lastIndex || m_ComPort == 0) {
        m_BaudIndex = -1;
        ++m_ComPort;
        if (m_ComPort > kLastPort) {
            emit AllOK();
            return;
        }
        m_network = m_oComm && m_oComm->IsNetworkPort(m_ComPort);
    }
    ++m_BaudIndex;
    const qint32 port = m_ComPort;
    const qint32 baud = Baudrate();
    emit StartDetect(port, baud);
    // Speeds do not apply to a gateway: its port is tried once.
    if (m_network)
        m_BaudIndex = lastIndex;

    // A yield runs other handlers; one of them may close the window that owns us.
    const QPointer<cAutoComm> self(this);
    qint32 result = cComm::OpenFailed;
    if (m_oComm) {
        m_oComm->CloseComm();
        m_yield();
        if (!self)
            return;
        if (m_oComm)
            result = m_oComm->OpenComm(port, m_network ? kGatewayOpenSpeed : baud, 0, 0);
    }

    if (m_oComm && m_oComm->PortOpen()) {
        m_oComm->SendData(m_ProbeFrame);
        m_yield();
        if (!self)
            return;
        m_DetectState = 2;
        const qint32 probe = qint32(m_ProbeFrame.size());
        RestartTimer(m_network ? GatewayReplyWindowMs(probe) : ReplyWindowMs(baud, probe));
        return;
    }

    emit EndDetect(port, baud, false);
    // A speed the port object has no code for only skips that speed; a port
    // that does not open is left for the next one.
    if (result != cComm::NoSpeedCode)
        m_BaudIndex = lastIndex;
    RestartTimer(kPauseMs);
    m_DetectState = 1;
}

void cAutoComm::ReplyWindowOver()
{
    if (m_oComm)
        m_oComm->CloseComm();
    RestartTimer(kPauseMs);
    m_DetectState = 1;
    emit EndDetect(m_ComPort, Baudrate(), false);
}

bool cAutoComm::AnswersProbe(ByteBuffer &bytes) const
{
    DropEcho(m_ProbeFrame, bytes);
    // An exception reply still comes from a module; an echo, noise or a
    // damaged frame does not.
    const ReplyCheck check = JudgeAnswer(m_ProbeFrame, bytes);
    return check == ReplyCheck::Fits || check == ReplyCheck::Exception;
}

void cAutoComm::TakeReply()
{
    if (m_oComm)
        m_RecvBytes = m_oComm->GetData();
    m_isContinue = false;
    if (m_oComm)
        m_oComm->CloseComm();
    if (!AnswersProbe(m_RecvBytes)) {
        emit EndDetect(m_ComPort, Baudrate(), false);
        RestartTimer(kPauseMs);
        m_DetectState = 1;
        return;
    }
    emit RecvData(m_RecvBytes, m_isContinue);
    emit EndDetect(m_ComPort, Baudrate(), true);
    if (!m_isContinue) {
        emit AllOK();
        return;
    }
    RestartTimer(kPauseMs);
    m_DetectState = 1;
}

void cAutoComm::RestartTimer(int intervalMs)
{
    if (!m_oTimer)
        return;
    m_oTimer->stop();
    m_oTimer->setInterval(intervalMs);
    m_oTimer->start();
}

QString cAutoComm::GetHEXString(const ByteBuffer &bData)
{
    return ::GetHEXString(bData);
}

ByteBuffer cAutoComm::GetByteArrForHexString(const QString &inHexString, const QString &Delimiter)
{
    return ::GetByteArrForHexString(inHexString, Delimiter);
}

void cAutoComm::GetCRC(const ByteBuffer &Data, int16_t Nums, uint8_t &crcL, uint8_t &crcH)
{
    ::GetCRC(Data, Nums, crcL, crcH);
}

bool cAutoComm::CheckCRC(const ByteBuffer &Data, int16_t Nums)
{
    return ::CheckCRC(Data, Nums);
}
