#pragma once

#include "codec.h"
#include "sio.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVector>
#include <functional>

// Millisecond tick counter that wraps at 2^32.
using TickSource = std::function<quint32()>;
quint32 systemTickCount();

// Looks up the speed code of a speed in bit/s; -1 when it has none.
qint16 BaudCode(qint32 Baudrate);

// The program's one access to a serial line: opens a port through the
// sio layer, writes frames and reports a received frame with OnComm once
// the reads have found no bytes for more than FrameGapMs.
class cComm : public QObject
{
    Q_OBJECT

public:
    static constexpr int kReadChunkSize = 1024;
    static constexpr int kRecvBufferSize = 20480;

    struct PortSettings {
        bool PortOpen = false;
        qint32 PortNo = 1;
        qint16 BaudCode = 12;
        qint16 ParityCode = SioParityNone;
        qint16 DataBitsCode = SioBits8;
        qint16 StopBitsCode = SioStop1;
        qint16 HwFlow = 0;
        qint16 SwFlow = 0;
        qint16 DtrOn = 1;
        qint16 RtsOn = 1;
    };

    // Results of OpenComm.
    enum OpenResult : qint32 { Opened = 0, OpenFailed = 1, AlreadyOpen = 2, NoSpeedCode = 3 };

    cComm(SioBackend &sio, TickSource tick, QObject *parent = nullptr);
    ~cComm() override;

    void InitObject(QTimer *oFrmTimer);
    qint32 GetComPortList(QVector<qint32> &outComPortList);
    qint32 OpenComm(qint32 ComPort, qint32 Baudrate, qint32 StopBit, qint32 Parity);
    void CloseComm();
    void SendData(const ByteBuffer &arrData);
    ByteBuffer GetData();
    // Drops the waiting bytes and any frame in progress, so that the next
    // frame starts clean.
    void DiscardData();

    bool PortOpen() const { return m_settings.PortOpen; }
    // The sio result that made the last OpenComm fail with OpenFailed (SioOk otherwise).
    int LastOpenError() const { return m_lastOpenError; }
    // Port number -> sio result, for each port the last GetComPortList could not open.
    const QMap<qint32, int> &ListFailures() const { return m_listFailures; }
    qint32 DataLen() const { return m_dataLen; }
    const PortSettings &settings() const { return m_settings; }

signals:
    void OnComm();
    void OnSend(const ByteBuffer &SendBytes);
    // The device vanished under an open port; the port is now closed.
    void PortLost();
    // What the transport told about the open port (a network gateway): it
    // could not be reached or went away, or a reply it sent was dropped.
    void LineNotice(const SioNotice &notice);

public slots:
    // Tick of the lent poll timer.
    void oTimer_Timer();

    // Whether port n is a network gateway, where the line settings do not apply.
    bool IsNetworkPort(qint32 port) { return m_sio.isNetworkPort(port); }

private:
    int SetupPort();
    void TakeNotices();

    SioBackend &m_sio;
    TickSource m_tick;
    PortSettings m_settings;
    QByteArray m_readChunk;
    QByteArray m_recvBuffer;
    qint32 m_dataLen = 0;
    quint32 m_lastRecvTick = 0;
    bool m_recvIdle = true;
    qint32 m_frameGapMs = 100;
    int m_lastOpenError = SioOk;
    QMap<qint32, int> m_listFailures;
    QPointer<QTimer> m_timer;
};
