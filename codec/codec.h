#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>
#include <cstdint>

// One frame of bytes; its length is its upper bound plus one.
using ByteBuffer = QByteArray;

// Hex text: bytes as two upper-case digits, separated by one blank.
ByteBuffer GetByteArrForHexString(const QString &inHexString, const QString &Delimiter = QStringLiteral(" "));
QString GetHEXString(const ByteBuffer &bData);

// CRC-16/MODBUS over the first Nums bytes (fewer if the buffer is shorter).
void GetCRC(const ByteBuffer &Data, int16_t Nums, uint8_t &crcL, uint8_t &crcH);
bool CheckCRC(const ByteBuffer &Data, int16_t Nums);
void AppendCRC(ByteBuffer &Data);

QVector<qint32> initArr_Long(const QString &sArr);

// The module's debug-mode register takes these keys (high byte first on the line).
constexpr uint16_t kDebugEnterKey = 0x5AA5;
constexpr uint16_t kDebugLeaveKey = 0xA55A;
