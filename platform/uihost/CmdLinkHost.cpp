#include "CmdLinkHost.h"

#include <QCoreApplication>
#include <QMetaType>
#include <QObject>
#include <QThread>

#include <chrono>

#include "UiprocMain_Desktop.h"
#include "biz_CMDSWork.h"
#include "core_udp.h"
#include "dal_kiv.h"
#include "model_Protocoldata.h"

CmdLinkHost::CmdLinkHost() {
    qRegisterMetaType<model_Protocoldata>("model_Protocoldata");
    worker_ = new biz_CMDSWork();
    transport_ = new core_udp();
    transport_->initUdp();
    builder_ = new dal_kiv();
    QObject::connect(worker_, &biz_CMDSWork::signalSendMessage, transport_, &core_udp::sendDatatoDevice);
    worker_->bSendLoopRun = true;
    worker_->bReceiveLoopRun = true;
    sendLoop_ = std::thread([this] {
        worker_->q5_GetQueueWork();
        sendEnded_ = true;
    });
    // Never in the GUI thread: its replies are handed over by blocking
    // queued connections into that thread.
    receiveLoop_ = std::thread([this] {
        worker_->q5_receiveGetQueueWork();
        receiveEnded_ = true;
    });
    UiprocMain_Desktop::biz_cmdswork = worker_;
}

CmdLinkHost::~CmdLinkHost() {
    UiprocMain_Desktop::biz_cmdswork = nullptr;
    worker_->bSendLoopRun = false;
    worker_->bReceiveLoopRun = false;
    // The receive loop may be waiting for a blocking-queued receiver in this
    // thread: keep serving events until both loops have ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(sendEnded_ && receiveEnded_) && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    if (!(sendEnded_ && receiveEnded_)) qWarning("CmdLinkHost: the command loops did not end in time");
    sendLoop_.join();
    receiveLoop_.join();
    delete builder_;
    delete transport_;
    delete worker_;
}
