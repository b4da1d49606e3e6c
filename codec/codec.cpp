#include "codec.h"

#include <QStringList>

ByteBuffer GetByteArrForHexString(const QString &inHexString, const QString &Delimiter)
{
    ByteBuffer out;
    const QStringList pieces = inHexString.trimmed().split(Delimiter);
    out.reserve(pieces.size());
    for (const QString &piece : pieces) {
        // Pieces that are not hex read as 0; the program only builds well-formed text.
        bool ok = false;
        const uint value = piece.toUInt(&ok, 16);
        out.append(char(ok ? (value & 0xFF) : 0));
    }
    return out;
}

QString GetHEXString(const ByteBuffer &bData)
{
    if (bData.isEmpty())
        return QString();
    QString text;
    text.reserve(bData.size() * 3);
    for (int i = 0; i < bData.size(); ++i) {
        if (i > 0)
            text += QLatin1Char(' ');
        text += QStringLiteral("%1").arg(uint8_t(bData.at(i)), 2, 16, QLatin1Char('0')).toUpper();
    }
    return text;
}

void GetCRC(const ByteBuffer &Data, int16_t Nums, uint8_t &crcL, uint8_t &crcH)
{
    uint16_t crc = 0xFFFF;
    const int count = qMin<int>(qMax<int>(Nums, 0), Data.size());
    for (int i = 0; i < count; ++i) {
        crc ^= uint8_t(Data.at(i));
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    crcL = uint8_t(crc & 0xFF);
    crcH = uint8_t(crc >> 8);
}

bool CheckCRC(const ByteBuffer &Data, int16_t Nums)
{
    if (Nums < 3 || Nums > Data.size())
        return false;
    uint8_t crcL = 0;
    uint8_t crcH = 0;
    GetCRC(Data, int16_t(Nums - 2), crcL, crcH);
    return uint8_t(Data.at(Nums - 2)) == crcL && uint8_t(Data.at(Nums - 1)) == crcH;
}

void AppendCRC(ByteBuffer &Data)
{
    uint8_t crcL = 0;
    uint8_t crcH = 0;
    GetCRC(Data, int16_t(Data.size()), crcL, crcH);
    Data.append(char(crcL));
    Data.append(char(crcH));
}

QVector<qint32> initArr_Long(const QString &sArr)
{
    QVector<qint32> values;
    const QStringList pieces = sArr.split(QLatin1Char(','));
    values.reserve(pieces.size());
    for (const QString &piece : pieces)
        values.append(piece.toInt());
    return values;
}
