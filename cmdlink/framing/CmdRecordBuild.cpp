/*
 * Builds command records from loose integers and puts them on the send queue shared with the
 * worker.
 */
#include "CmdRecordBuild.h"

#include <mutex>

#include "biz_CMDSWork.h"

namespace cmdrecord {

QByteArray blockBytes(const unsigned char* block, int n) {
    if (!block || n <= 0) return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(block), n);
}

model_Protocoldata build(int timeoutMs, int cmd, int d1, int d2, int d3, int d4, const unsigned char* block,
                         int n, const QString& text) {
    model_Protocoldata r;
    r.sn = 0;
    // Only the low byte survives: 0x189 becomes 0x89 and -1 becomes 0xFF.
    r.CMD = quint8(cmd & 0xFF);
    r.DAT1 = quint8(d1 & 0xFF);
    r.DAT2 = quint8(d2 & 0xFF);
    r.DAT3 = quint8(d3 & 0xFF);
    r.DAT4 = quint8(d4 & 0xFF);
    r.timeoutMs = timeoutMs;
    if (block) r.arryDatablock = blockBytes(block, n);
    if (!text.isEmpty()) r.cmdText = text;
    return r;
}

void enqueue(const model_Protocoldata& rec) {
    // The send loop takes records from this same list on its own schedule, so append needs the
    // lock.
    std::lock_guard<std::mutex> g(biz_CMDSWork::HexCmdlock);
    biz_CMDSWork::queueHexCmd.append(rec);
}

}  // namespace cmdrecord
