#pragma once

#include "codec.h"
#include "comm.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVector>
#include <functional>

// The speeds a search tries, in order, as a comma list.
extern const char kSpeedList[];

// Searches ports 1 to 16 at each speed of a fixed list: every attempt opens
// the borrowed port object, sends the probe and waits for a module's reply. It owns
// neither the port object nor the timer; the window lends both for a search.
class cAutoComm : public QObject
{
    Q_OBJECT

public:
    // Lets other events run once in the middle of an attempt.
    using YieldFn = std::function<void()>;
    static void processPendingEvents();

    static constexpr qint32 kLastPort = 16;
    // The speed an attempt on a network gateway reports: none applies there.
    static constexpr qint32 kNoSpeed = 0;
    static constexpr qint32 kReplyLength = 15; // address, 03, 0A, ten data bytes, CRC

    explicit cAutoComm(QObject *parent = nullptr, YieldFn yield = processPendingEvents);
    ~cAutoComm() override;

    void InitComm(cComm *oFrmComm, QTimer *oFrmTimer, const ByteBuffer &arrSendBuff);
    void StartAutoDetect();

    qint32 ComPort() const { return m_ComPort; }
    qint32 Baudrate() const;
    qint32 DetectState() const { return m_DetectState; }
    const QVector<qint32> &BaudList() const { return m_BaudList; }

    // How long an attempt at Baudrate waits for the port object to report
    // the reply to a probe of ProbeLength bytes.
    static qint32 ReplyWindowMs(qint32 Baudrate, qint32 ProbeLength);
    // The same through a network gateway: the module behind it may run at
    // the slowest speed, and the connection is made first.
    static qint32 GatewayReplyWindowMs(qint32 ProbeLength);

    static QString GetHEXString(const ByteBuffer &bData);
    static ByteBuffer GetByteArrForHexString(const QString &inHexString,
                                             const QString &Delimiter = QStringLiteral(" "));
    static void GetCRC(const ByteBuffer &Data, int16_t Nums, uint8_t &crcL, uint8_t &crcH);
    static bool CheckCRC(const ByteBuffer &Data, int16_t Nums);

signals:
    // Subscribers must be connected directly: both arguments are answered in place.
    void RecvData(ByteBuffer &outData, bool &isContinue);
    void StartDetect(int CurCommPort, int CurBaudrate);
    void EndDetect(int CurCommPort, int CurBaudrate, bool isOK);
    void AllOK();

public slots:
    void oComm_OnComm();
    void oComm_OnSend(const ByteBuffer &SendBytes);
    void oTimer_Timer();

private:
    void NextAttempt();
    void ReplyWindowOver();
    void TakeReply();
    bool AnswersProbe(ByteBuffer &bytes) const;
    void RestartTimer(int intervalMs);
    void Detach();

    YieldFn m_yield;
    qint32 m_DetectState = 0;
    QVector<qint32> m_BaudList;
    qint32 m_ComPort = 0;
    qint32 m_BaudIndex = -1;
    bool m_network = false;  // the current port is a gateway: one attempt, no speed
    ByteBuffer m_ProbeFrame;
    ByteBuffer m_RecvBytes;
    bool m_isContinue = false;
    QPointer<cComm> m_oComm;
    QPointer<QTimer> m_oTimer;
};
