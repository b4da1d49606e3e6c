// Modbus TCP stream handling and the gateway address parser. The input is a
// gateway address text, then requests and the gateway's bytes in pieces:
// - what the stream hands on is whole RTU frames only, each with sound check
//   bytes, answering the request that waits (its unit unless it asked unit
//   0), at most one per request;
// - nothing is handed on while no request waits;
// - a parsed address prints as text that parses to the same address, and no
//   address holds a control character or names "any address".

#include "fuzz_support.h"
#include "gateway.h"

#include <QHostAddress>

namespace {

void checkAddress(const QString &text)
{
    const std::optional<GatewayAddress> address = GatewayAddress::parse(text);
    if (!address)
        return;
    FUZZ_CHECK(isSanePortName(address->host) && !address->host.isEmpty(), QStringLiteral("host: ") + address->host);
    const QHostAddress numeric(address->host);
    FUZZ_CHECK(numeric != QHostAddress::AnyIPv4 && numeric != QHostAddress::AnyIPv6, address->host);
    const std::optional<GatewayAddress> again = GatewayAddress::parse(address->text());
    FUZZ_CHECK(again && again->text() == address->text() && again->port == address->port,
               QStringLiteral("%1 -> %2").arg(text, address->text()));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    checkOracle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    checkAddress(QString::fromUtf8(in.bytes(in.byte() % 64)));

    MbapStream stream;
    QByteArray request;  // the RTU request that waits, if any
    int answers = 0;
    while (!in.atEnd()) {
        const uint8_t step = in.byte();
        if (step < 64) {
            // A new request: read or write, to unit step % 4.
            const bool read = step & 0x10;
            QByteArray body;
            body.append(char(step % 4));
            body.append(char(read ? 0x03 : 0x06));
            body.append(in.bytes(4).leftJustified(4, '\0'));
            request = oracleFrame(body);
            FUZZ_CHECK(!stream.request(request).isEmpty(), oracleHex(request));
            answers = 0;
            continue;
        }
        QList<SioNotice> notices;
        const ByteBuffer frames = stream.take(in.bytes(step - 63), &notices);
        if (frames.isEmpty())
            continue;
        FUZZ_CHECK(!request.isEmpty(), QStringLiteral("handed on with no request: ") + oracleHex(frames));
        FUZZ_CHECK(++answers == 1, QStringLiteral("a second answer: ") + oracleHex(frames));
        FUZZ_CHECK(oracleCrcOk(frames) && frames.size() <= 256, oracleHex(frames));
        FUZZ_CHECK(request.at(0) == 0 || frames.at(0) == request.at(0),
                   oracleHex(request) + QStringLiteral(" / ") + oracleHex(frames));
    }
    return 0;
}
