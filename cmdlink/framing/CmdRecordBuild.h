// What the two builders share: turning f_SendCmd's arguments into a record,
// and appending a record to the worker's send queue.
#pragma once
#include <QByteArray>
#include <QString>

#include "model_Protocoldata.h"

namespace cmdrecord {

// n bytes at block (empty when n <= 0).
QByteArray blockBytes(const unsigned char* block, int n);
// A default record with the low 8 bits of each byte argument, the time-out,
// the block (only with a non-null pointer) and the text (only when not empty).
model_Protocoldata build(int timeoutMs, int cmd, int d1, int d2, int d3, int d4, const unsigned char* block,
                         int n, const QString& text);
// Appends a copy to biz_CMDSWork::queueHexCmd under HexCmdlock.
void enqueue(const model_Protocoldata& rec);

}  // namespace cmdrecord
