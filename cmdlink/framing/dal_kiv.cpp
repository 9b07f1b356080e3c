#include "dal_kiv.h"

#include <QDebug>

#include "CmdRecordBuild.h"

bool dal_kiv::isConnected = true;

dal_kiv::dal_kiv(QObject* parent) : QObject(parent) {}
dal_kiv::~dal_kiv() = default;

void dal_kiv::f_SendCmd(int timeoutMs, int cmd, int d1, int d2, int d3, int d4, unsigned char* block, int n,
                        QString text) {
    const model_Protocoldata r = cmdrecord::build(timeoutMs, cmd, d1, d2, d3, d4, block, n, text);
    const auto hex = [](quint8 v) { return QString::number(v, 16); };
    // Traced whatever the gate, so a closed gate still shows what was asked.
    // The block by its length only: it carries stream keys and passwords,
    // and a key in hex is a key in the clear.
    qDebug().noquote() << "---addToQueue----CMD=" << hex(r.CMD) << "---DAT1=" << hex(r.DAT1) << "---DAT2="
                       << hex(r.DAT2) << "---DAT3=" << hex(r.DAT3) << "---DAT4=" << hex(r.DAT4)
                       << "---arryDatablock=" << QString("%1 bytes").arg(r.arryDatablock.size());
    if (isConnected) cmdrecord::enqueue(r);
}

QByteArray dal_kiv::getBlock(unsigned char* block, int n) { return cmdrecord::blockBytes(block, n); }

void dal_kiv::addToQueue(model_Protocoldata rec) { cmdrecord::enqueue(rec); }
