// What the user-interface host must do for the command link: register the
// record meta-type, create the worker, the transport (bound) and a builder,
// connect the worker's sends to the transport, run the worker's send and
// receive loops in threads of their own and publish the worker in
// UiprocMain_Desktop::biz_cmdswork.
//
// Create and destroy it in the GUI thread, with a Qt application object
// alive: the transport lives in that thread (its socket is served by that
// thread's event loop) and blocking-queued receivers there are served while
// the destructor waits for the loops to end. The destructor clears both run
// flags, joins both loops (bounded wait), clears biz_cmdswork and deletes the
// builder, transport and worker.
#pragma once
#include <atomic>
#include <thread>

class biz_CMDSWork;
class core_udp;
class dal_kiv;

class CmdLinkHost {
public:
    CmdLinkHost();
    ~CmdLinkHost();
    CmdLinkHost(const CmdLinkHost&) = delete;
    CmdLinkHost& operator=(const CmdLinkHost&) = delete;

    biz_CMDSWork* worker() const { return worker_; }
    core_udp* transport() const { return transport_; }
    dal_kiv* builder() const { return builder_; }

private:
    biz_CMDSWork* worker_ = nullptr;
    core_udp* transport_ = nullptr;
    dal_kiv* builder_ = nullptr;
    std::thread sendLoop_;
    std::thread receiveLoop_;
    std::atomic<bool> sendEnded_{false};
    std::atomic<bool> receiveEnded_{false};
};
