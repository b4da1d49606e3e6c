/*
 * Reads and writes gateway addresses, and translates between RTU frames and Modbus TCP messages.
 * MbapStream awaits one reply at a time: request wraps a frame and remembers its transaction and
 * unit, and take collects stream bytes until a message is whole, then checks it against them.
 * After an unsound header take ignores its input until reset is called, so reset has to come
 * before the next request if its reply is to be read.
 */
#include "gateway.h"

#include <QHostAddress>
#include <QRegularExpression>

const char kGatewayAddressForms[] = "tcp://HOST:PORT or modbus-tcp://HOST[:PORT]";

namespace {

const char kTcpScheme[] = "tcp://";
const char kModbusTcpScheme[] = "modbus-tcp://";

quint16 wordAt(const QByteArray &bytes, int at)
{
    // High byte first: 0x01 0x2C gives 300. The quint8 casts keep a byte of 0x80 or more from
    // turning negative where char is signed.
    return quint16(quint8(bytes.at(at)) << 8 | quint8(bytes.at(at + 1)));
}

void appendWord(QByteArray &bytes, quint16 word)
{
    bytes.append(char(word >> 8));
    bytes.append(char(word & 0xFF));
}

SioNotice rejected(SioNotice::Kind kind, int got, int wanted, const QByteArray &bytes)
{
    SioNotice notice;
    notice.kind = kind;
    notice.got = got;
    notice.wanted = wanted;
    notice.bytes = bytes;
    return notice;
}

} // namespace

bool GatewayAddress::isGatewayName(const QString &text)
{
    const QString t = text.trimmed();
    return t.startsWith(QLatin1String(kTcpScheme), Qt::CaseInsensitive)
        || t.startsWith(QLatin1String(kModbusTcpScheme), Qt::CaseInsensitive);
}

std::optional<GatewayAddress> GatewayAddress::parse(const QString &text)
{
    // scheme, then a bracketed IPv6 address or a host without ':' or '/', then an optional port.
    static const QRegularExpression form(
        QStringLiteral("^(tcp|modbus-tcp)://(?:\\[([0-9A-Fa-f:.]+)\\]|([A-Za-z0-9._-]+))(?::(\\d{1,5}))?/?$"),
        QRegularExpression::CaseInsensitiveOption);
    const auto m = form.match(text.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    GatewayAddress address;
    address.kind = m.captured(1).compare(QLatin1String("tcp"), Qt::CaseInsensitive) == 0 ? Kind::RtuOverTcp
                                                                                        : Kind::ModbusTcp;
    const bool bracketed = !m.captured(2).isEmpty();
    address.host = bracketed ? m.captured(2) : m.captured(3);
    if (bracketed && QHostAddress(address.host).protocol() != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    // "Any address" names no host to connect to.
    const QHostAddress numeric(address.host);
    // A host name makes numeric a null address, which equals neither, so names pass.
    if (numeric == QHostAddress::AnyIPv4 || numeric == QHostAddress::AnyIPv6)
        return std::nullopt;
    const QString port = m.captured(4);
    if (port.isEmpty()) {
        // A transparent gateway has no standard port.
        if (address.kind == Kind::RtuOverTcp)
            return std::nullopt;
        address.port = kModbusTcpPort;
    } else {
        // The pattern allows five digits at most, so toInt cannot overflow; 0 and 65536 to 99999
        // are refused here.
        const int n = port.toInt();
        if (n < 1 || n > 65535)
            return std::nullopt;
        address.port = quint16(n);
    }
    return address;
}

QString GatewayAddress::text() const
{
    const QString scheme = QLatin1String(kind == Kind::RtuOverTcp ? kTcpScheme : kModbusTcpScheme);
    // Puts back the brackets that parse took off, without which the last part of an IPv6 address
    // would run into the port.
    const QString h = host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(host) : host;
    return QStringLiteral("%1%2:%3").arg(scheme, h).arg(port);
}

QString GatewayAddress::kindName() const
{
    return kind == Kind::RtuOverTcp ? QStringLiteral("RTU over TCP") : QStringLiteral("Modbus TCP");
}

int mbapPduLength(const QByteArray &pdu)
{
    if (pdu.isEmpty())
        return 0;
    const quint8 function = quint8(pdu.at(0));
    // An exception reply is the function code with its high bit set and one exception code.
    if (function & 0x80)
        return 2;
    switch (function) {
    case 0x03:
    case 0x04:
        // Function, byte count, then the data: one register has byte count 2, so the PDU is 4
        // bytes.
        return pdu.size() < 2 ? 0 : 2 + quint8(pdu.at(1));
    case 0x06:
    case 0x10:
        // Function, address, and the value or register count: 1 + 2 + 2.
        return 5;
    default:
        return -1;
    }
}

QByteArray MbapStream::request(const ByteBuffer &rtuFrame)
{
    // Station, function and two check bytes are the least a frame can hold.
    if (rtuFrame.size() < 4 || !CheckCRC(rtuFrame, int16_t(rtuFrame.size())))
        return QByteArray();
    // Drops the station in front and the check bytes behind: an 8-byte read request leaves a PDU
    // of 5, and a length field of 6 with the unit id.
    const QByteArray pdu = rtuFrame.mid(1, rtuFrame.size() - 3);
    m_tid = m_nextTid++;
    m_unit = quint8(rtuFrame.at(0));
    m_waiting = true;
    QByteArray out;
    appendWord(out, m_tid);
    appendWord(out, 0);
    appendWord(out, quint16(pdu.size() + 1));
    out.append(char(m_unit));
    out.append(pdu);
    return out;
}

void MbapStream::reset()
{
    // The transaction counter goes on, so a late reply to an earlier request still differs by its
    // id.
    m_waiting = false;
    m_lostTrack = false;
    m_buffer.clear();
}

ByteBuffer MbapStream::take(const QByteArray &bytes, QList<SioNotice> *notices)
{
    using Kind = SioNotice::Kind;
    ByteBuffer frames;
    if (m_lostTrack)
        return frames;
    m_buffer.append(bytes);
    // TCP keeps no message borders: one call may bring several replies or part of one.
    while (m_buffer.size() >= kHeaderLength) {
        const quint16 tid = wordAt(m_buffer, 0);
        const quint16 protocol = wordAt(m_buffer, 2);
        const quint16 length = wordAt(m_buffer, 4);
        // Without a sound header nothing tells where the next one starts: drop all that came.
        if (protocol != 0 || length < 2 || length > 254) {
            notices->append(protocol != 0 ? rejected(Kind::WrongProtocol, protocol, 0, m_buffer.left(kHeaderLength))
                                          : rejected(Kind::BadLength, length, 0, m_buffer.left(kHeaderLength)));
            m_buffer.clear();
            m_lostTrack = true;
            break;
        }
        // The length counts from the unit id, the header's last byte: length 5 makes 6 + 5 = 11
        // bytes in all.
        const int whole = kHeaderLength - 1 + length;
        if (m_buffer.size() < whole)
            break;  // the rest is still on its way
        const QByteArray adu = m_buffer.left(whole);
        m_buffer.remove(0, whole);
        const quint8 unit = quint8(adu.at(6));
        const QByteArray pdu = adu.mid(kHeaderLength);
        // A length of -1 skips the length check below. 0 always fails it, as the PDU has at least
        // one byte here.
        const int pduLength = mbapPduLength(pdu);
        // The first check that fails names the notice, and the wait goes on for a reply that fits.
        // The 16-bit difference holds across the wrap: with request 2 current, id 65535 is 3 back
        // and so late, while id 5 is 65533 back and so wrong.
        if (!m_waiting)
            notices->append(rejected(Kind::Unasked, tid, m_tid, adu));
        else if (tid != m_tid && quint16(m_tid - tid) <= kLateTransactions)
            notices->append(rejected(Kind::LateTransaction, tid, m_tid, adu));
        else if (tid != m_tid)
            notices->append(rejected(Kind::WrongTransaction, tid, m_tid, adu));
        // A request to station 0 is answered by whichever module is there, under its own address.
        else if (m_unit != 0 && unit != m_unit)
            notices->append(rejected(Kind::WrongUnit, unit, m_unit, adu));
        else if (pduLength >= 0 && pduLength != pdu.size())
            notices->append(rejected(Kind::BadLength, length, pduLength + 1, adu));
        else {
            // A second reply with the same id now counts as unasked.
            m_waiting = false;
            // From the unit id on, the message is the RTU frame without its check bytes.
            ByteBuffer frame = adu.mid(6);
            AppendCRC(frame);
            frames.append(frame);
        }
    }
    return frames;
}
