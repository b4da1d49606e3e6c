/*
 * Runs one serial port through the sio layer. OpenComm sets up the line and starts the lent timer;
 * each tick appends what it reads to one buffer, and a silence longer than the frame gap raises
 * OnComm, upon which the listener fetches the frame with GetData. SendData writes at once, without
 * the timer. InitObject has to come before OpenComm, which is what starts the polling.
 */
#include "comm.h"

#include <chrono>
#include <cmath>

quint32 systemTickCount()
{
    using namespace std::chrono;
    // The cast keeps the low 32 bits, which wrap after about 49.7 days, so only differences
    // between ticks mean anything.
    return quint32(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

qint16 BaudCode(qint32 Baudrate)
{
    for (const SioSpeed &entry : kSioSpeeds) {
        if (QString::fromLatin1(entry.speed).toInt() == Baudrate)
            return qint16(entry.code);
    }
    return -1;
}

cComm::cComm(SioBackend &sio, TickSource tick, QObject *parent)
    : QObject(parent)
    , m_sio(sio)
    , m_tick(std::move(tick))
    , m_readChunk(kReadChunkSize, '\0')
    , m_recvBuffer(kRecvBufferSize, '\0')
{
}

cComm::~cComm()
{
    if (m_timer)
        m_timer->stop();
    CloseComm();
}

void cComm::InitObject(QTimer *oFrmTimer)
{
    // Without this, a second call with the same timer would poll twice per tick.
    if (m_timer)
        disconnect(m_timer, nullptr, this, nullptr);
    m_timer = oFrmTimer;
    if (!m_timer)
        return;
    m_timer->stop();
    // Coarse timers may fire 5% late, which the frame gap and reply delay would add up.
    m_timer->setTimerType(Qt::PreciseTimer);
    m_timer->setInterval(50);
    connect(m_timer, &QTimer::timeout, this, &cComm::oTimer_Timer);
}

qint32 cComm::GetComPortList(QVector<qint32> &outComPortList)
{
    // The list always has 100 entries: the ports that opened come first, zeros fill the rest.
    outComPortList.fill(0, 100);
    qint32 count = 0;
    m_listFailures.clear();
    for (int n = 1; n <= 100; ++n) {
        const int r = m_sio.sio_open(n);
        if (r == SioOk)
            outComPortList[count++] = n;
        else
            m_listFailures.insert(n, r);
        m_sio.sio_close(n);
    }
    return count;
}

qint32 cComm::OpenComm(qint32 ComPort, qint32 Baudrate, qint32 StopBit, qint32 Parity)
{
    if (m_settings.PortOpen)
        return AlreadyOpen;
    m_settings.PortNo = ComPort;
    m_settings.BaudCode = BaudCode(Baudrate);
    // StopBit and Parity are selectors, not counts: StopBit 1 means two stop bits. Any other value
    // keeps the code set before.
    if (StopBit == 0)
        m_settings.StopBitsCode = SioStop1;
    else if (StopBit == 1)
        m_settings.StopBitsCode = SioStop2;
    if (Parity == 0)
        m_settings.ParityCode = SioParityNone;
    else if (Parity == 1)
        m_settings.ParityCode = SioParityOdd;
    else if (Parity == 2)
        m_settings.ParityCode = SioParityEven;
    if (m_settings.BaudCode == -1)
        return NoSpeedCode;

    if (m_timer)
        m_timer->stop();
    m_lastOpenError = m_sio.sio_open(m_settings.PortNo);
    if (m_lastOpenError == SioOk)
        m_lastOpenError = SetupPort();
    if (m_lastOpenError == SioOk) {
        m_settings.PortOpen = true;
        if (m_timer)
            m_timer->start();
        return Opened;
    }
    // A port that opened but refused its settings must not stay held.
    m_sio.sio_close(m_settings.PortNo);
    return OpenFailed;
}

// Returns SioOk or the result of the first call that failed.
int cComm::SetupPort()
{
    const int port = m_settings.PortNo;
    const int mode = m_settings.ParityCode | m_settings.DataBitsCode | m_settings.StopBitsCode;
    int r = m_sio.sio_ioctl(port, m_settings.BaudCode, mode);
    if (r != SioOk)
        return r;
    int flow = 0;
    if (m_settings.HwFlow == 1)
        flow |= SioFlowRtsCts;
    if (m_settings.SwFlow == 1)
        flow |= SioFlowXonXoff;
    if ((r = m_sio.sio_flowctrl(port, flow)) != SioOk)
        return r;
    if ((r = m_sio.sio_DTR(port, m_settings.DtrOn)) != SioOk)
        return r;
    // Under RTS/CTS flow control the driver moves RTS itself, so it is set by hand only without
    // it.
    if (m_settings.HwFlow == 0 && (r = m_sio.sio_RTS(port, m_settings.RtsOn)) != SioOk)
        return r;

    const qint32 baud = m_sio.sio_getbaud(port);
    // At 9600 bit/s, 1000 / 9600 rounds to 0, is raised to 1, tripled to 3 and raised to 100 ms.
    // Only speeds below 30 bit/s get more than 100.
    qint64 t = baud > 0 ? qint64(std::nearbyint(1000.0 / baud)) : 1;
    if (t < 1)
        t = 1;
    t *= 3;
    if (t < 100)
        t = 100;
    m_sio.sio_SetWriteTimeouts(port, quint32(t));
    return SioOk;
}

void cComm::CloseComm()
{
    m_sio.sio_close(m_settings.PortNo);
    // The timer is not stopped here, so bytes already received can still end as a frame.
    m_settings.PortOpen = false;
}

void cComm::SendData(const ByteBuffer &arrData)
{
    const int port = m_settings.PortNo;
    quint32 saved = 0;
    m_sio.sio_GetWriteTimeouts(port, saved);
    const qint32 baud = m_sio.sio_getbaud(port);
    double x = baud > 0 ? 1000.0 / baud : 1.0;
    if (x < 1)
        x = 1;
    // For this write only: 512 ms from 1000 bit/s up, 1707 ms at 300 bit/s.
    m_sio.sio_SetWriteTimeouts(port, quint32(std::nearbyint(x * 256 * 2)));
    const int written = m_sio.sio_write(port, arrData.constData(), int(arrData.size()));
    m_sio.sio_SetWriteTimeouts(port, saved);
    // Has to precede CloseComm, since notices are taken only while the port counts as open.
    TakeNotices();
    if (written == SioGone && m_settings.PortOpen) {
        CloseComm();
        emit PortLost();
    }
    emit OnSend(arrData);
}

void cComm::TakeNotices()
{
    if (!m_settings.PortOpen)
        return;
    for (const SioNotice &notice : m_sio.takeNotices(m_settings.PortNo))
        emit LineNotice(notice);
}

ByteBuffer cComm::GetData()
{
    const qint32 n = qMax(m_dataLen - 1, 0);
    ByteBuffer out = m_recvBuffer.left(n + 1);
    // Only the count is reset; the next read overwrites the old bytes.
    m_dataLen = 0;
    return out;
}

void cComm::DiscardData()
{
    m_dataLen = 0;
    // Also cancels the OnComm that the dropped bytes would have raised.
    m_recvIdle = true;
}

void cComm::oTimer_Timer()
{
    const int count = m_sio.sio_read(m_settings.PortNo, m_readChunk.data(), kReadChunkSize);
    TakeNotices();
    if (count == SioGone && m_settings.PortOpen) {
        CloseComm();
        emit PortLost();
    }
    if (count > 0) {
        // Bytes beyond the buffer's end are dropped: a flood must not overrun it.
        const int room = kRecvBufferSize - m_dataLen;
        // With 20000 bytes waiting, a read of 1024 finds room for 480 and loses the other 544.
        const int kept = qMin(count, room);
        if (kept > 0) {
            std::copy_n(m_readChunk.constData(), kept, m_recvBuffer.data() + m_dataLen);
            m_dataLen += kept;
        }
        m_recvIdle = false;
        m_lastRecvTick = m_tick();
        return; // a read restarts the gap, so it never ends a frame
    }
    if (m_recvIdle)
        return;
    // Unsigned subtraction keeps the gap right across the counter's wrap.
    const quint32 elapsed = m_tick() - m_lastRecvTick;
    // With ticks every 50 ms and the last bytes at 0, the ticks at 50 and 100 do not pass the 100
    // ms gap; the one at 150 does.
    if (elapsed > quint32(m_frameGapMs)) {
        // Set before the signal, so the frame is reported once even if a slot lets the timer tick
        // again.
        m_recvIdle = true;
        emit OnComm();
    }
}
