/*
 * Turns named requests into command records carrying the Q7 port marker and queues them for the
 * send loop. The ready-made requests pass through query, which supplies no block and no text, to
 * f_SendCmd, where the marker is set and the gate is checked. Nothing here waits for an answer.
 */
#include "dal_Q7.h"

#include "CmdRecordBuild.h"

// Static, so one gate serves all instances; it starts open.
bool dal_Q7::isConnected = true;

dal_Q7::dal_Q7(QObject* parent) : QObject(parent) {}
dal_Q7::~dal_Q7() = default;

void dal_Q7::f_SendCmd(int timeoutMs, int cmd, int d1, int d2, int d3, int d4, unsigned char* block, int n,
                       QString text) {
    model_Protocoldata r = cmdrecord::build(timeoutMs, cmd, d1, d2, d3, d4, block, n, text);
    r.portMarker = model_Protocoldata::kQ7PortMarker;
    // With the gate closed the record is dropped and the caller is not told. addToQueue does not
    // look at the gate and leaves the port marker as the caller set it.
    if (isConnected) cmdrecord::enqueue(r);
}

QByteArray dal_Q7::getBlock(unsigned char* block, int n) { return cmdrecord::blockBytes(block, n); }

void dal_Q7::addToQueue(model_Protocoldata rec) { cmdrecord::enqueue(rec); }

void dal_Q7::query(int timeoutMs, int cmd, int d1, int d2, int d3, int d4) {
    f_SendCmd(timeoutMs, cmd, d1, d2, d3, d4, nullptr, 0, QString());
}

void dal_Q7::getIP(int t) { query(t, 0x89, 0x00); }
void dal_Q7::getInputBoardTemperature(int t) {
    // Six records, DAT2 running from 0x10 to 0x15.
    for (int i = 0; i < 6; ++i) query(t, 0x68, 0x21, 0x10 + i);
}
void dal_Q7::getOuputBoardTemperature(int t) {
    for (int i = 0; i < 6; ++i) query(t, 0x68, 0x21, 0x30 + i);
}
void dal_Q7::getCXPBoardTemperature(int t) { query(t, 0x68, 0x21); }
void dal_Q7::getBootTimes(int t) { query(t, 0x97, 0x05); }
void dal_Q7::getSN(int t) { query(t, 0x6A, 0x11); }
void dal_Q7::getAppVersion(int t) { query(t, 0x6A, 0x03); }
void dal_Q7::getFan(int t) { query(t, 0x68, 0x2B); }
void dal_Q7::getTemperatureUnit(int t) { query(t, 0x68, 0x91); }
void dal_Q7::getInputBoardVersion(int t) {
    for (int i = 0; i < 6; ++i) query(t, 0x6A, 0x09, i);
}
void dal_Q7::getOutputBoardVersion(int t) {
    // DAT2 runs from 0x80 to 0x85, while the input boards above use 0 to 5.
    for (int i = 0; i < 6; ++i) query(t, 0x6A, 0x0B, 0x80 + i);
}
void dal_Q7::getLanguageFromDevice(int t) { query(t, 0x6A, 0x17); }
void dal_Q7::getInputCardInfo(int t, int count) {
    for (int i = 0; i < count; ++i) query(t, 0xF1, 0x0A, i);
}
void dal_Q7::getOutputCardInfo(int t, int count) {
    // The card index travels in DAT4 here, but in DAT2 for input cards.
    for (int i = 0; i < count; ++i) query(t, 0x74, 0x33, 0, 0, i);
}
void dal_Q7::getAllOutFormat(int t) { query(t, 0x74, 0x01); }
void dal_Q7::getOutCustomFormatWidth(int t) { query(t, 0x74, 0x17, 0x00); }
void dal_Q7::getOutCustomFormatHeight(int t) { query(t, 0x74, 0x17, 0x01); }
void dal_Q7::getOutCustomFormatFreq(int t) { query(t, 0x74, 0x17, 0x02); }
void dal_Q7::getOutGenlockFormat(int t) { query(t, 0x74, 0x19); }
void dal_Q7::getOutputCardType(int t) { query(t, 0xF1, 0x04); }
