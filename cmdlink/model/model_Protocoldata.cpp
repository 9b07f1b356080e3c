/*
 * Gives a new record its defaults and computes the sum over its frame bytes.
 */
#include "model_Protocoldata.h"

model_Protocoldata::model_Protocoldata()
    : ipAddr1(QStringLiteral("100.100.100.100")),
      reserved1(0),
      ipAddr2(QStringLiteral("100.100.100.100")),
      frameHead(0),
      frameMarks{0x0F, 0xF0, 0x1F, 0xF1},
      reserved2(0),
      reserved3{0, 0, 0, 0, 0, 0},
      sn(0),
      CMD(0),
      DAT1(0),
      DAT2(0),
      DAT3(0),
      DAT4(0),
      checksum(0),
      timeoutMs(3000),
      reserved4(0),
      portMarker(-1) {}

model_Protocoldata::~model_Protocoldata() = default;

quint8 model_Protocoldata::frameSum() const {
    // The bytes are added as int and cut afterwards: 0x89 + 0xFF = 0x188 gives 0x88.
    return quint8(frameHead + sn + CMD + DAT1 + DAT2 + DAT3 + DAT4);
}
