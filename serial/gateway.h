#pragma once

#include "codec.h"
#include "sio.h"

#include <QList>
#include <QString>
#include <optional>

// A serial-to-Ethernet gateway as a port table names it:
//   tcp://HOST:PORT           RTU over TCP: the RTU frames, check bytes and all, in the stream
//   modbus-tcp://HOST[:PORT]  Modbus TCP: MBAP header and PDU, port 502 when left out
// HOST is a name, an IPv4 address or an IPv6 address in brackets.
struct GatewayAddress {
    enum class Kind { RtuOverTcp, ModbusTcp };
    static constexpr quint16 kModbusTcpPort = 502;

    Kind kind = Kind::RtuOverTcp;
    QString host;       // without brackets
    quint16 port = 0;

    // Whether text names a gateway at all (its scheme), well formed or not.
    static bool isGatewayName(const QString &text);
    // nullopt for text that is no well-formed gateway address.
    static std::optional<GatewayAddress> parse(const QString &text);
    // The form the table holds: "tcp://192.168.1.50:4001", "modbus-tcp://[::1]:502".
    QString text() const;
    // "RTU over TCP" or "Modbus TCP".
    QString kindName() const;
};

// How a gateway address is written, for messages about a malformed one.
extern const char kGatewayAddressForms[];

// The master's side of a Modbus TCP connection. Each request goes out as
// MBAP header (transaction id, protocol 0, length, unit id = station) and
// PDU; each reply's header must fit the request, and a reply that fits is
// handed on as the RTU frame it stands for, check bytes computed, so that
// the layers above see one form whatever carries it.
class MbapStream
{
public:
    // rtuFrame: a whole request with its check bytes. Empty when it is none.
    QByteArray request(const ByteBuffer &rtuFrame);
    // Bytes from the gateway, as they come: the RTU frames of the replies
    // that fit; each reply that does not is dropped with a notice.
    ByteBuffer take(const QByteArray &bytes, QList<SioNotice> *notices);
    void reset();

    quint16 lastTransaction() const { return m_tid; }

    static constexpr int kHeaderLength = 7;
    // A reply whose transaction id is at most this many before the current
    // request's is an earlier request's, come late.
    static constexpr int kLateTransactions = 16;

private:
    quint16 m_nextTid = 1;
    quint16 m_tid = 0;
    quint8 m_unit = 0;
    bool m_waiting = false;
    // After a header that cannot be sound nothing tells where the next one
    // starts: the rest up to the next request is dropped.
    bool m_lostTrack = false;
    QByteArray m_buffer;
};

// The PDU length that a reply PDU's function code and byte count call for,
// 0 while pdu is too short to tell, -1 for a function it cannot judge.
int mbapPduLength(const QByteArray &pdu);
