// Stand-in for the user-interface host program: does what the real host must
// do for the back-end library (types, resources, record meta-type, command
// link, picture providers), shows the engine's pictures and audio levels,
// and drives the engine with the operator's controls. The argument "watch"
// (given by the watchdog) is accepted and ignored.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QSocketNotifier>
#include <cstdio>
#include <memory>

#include "CmdLinkHost.h"
#include "EngineClient.h"
#include "MonitorPane.h"
#include "UI_Proc_Pilot.h"
#include "UiproGetAudioShareData.h"
#include "UiproGetImageShareData.h"
#include "UiprocImageShow.h"
#include "biz_CMDSWork.h"
#include "core_udp.h"

namespace {
int quitPipe[2] = {-1, -1};
void onQuitSignal(int) {
    char c = 1;
    (void)!write(quitPipe[1], &c, 1);
}
}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    UI_Proc_Pilot::initRegisterType();

    // SIGINT and SIGTERM end the event loop; shut-down then runs in order.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, quitPipe) != 0) return 1;
    QSocketNotifier quitNotifier(quitPipe[0], QSocketNotifier::Read);
    QObject::connect(&quitNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    struct sigaction sa = {};
    sa.sa_handler = onQuitSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // The command link (meta-type, worker, transport, builder, loops).
    auto link = std::make_unique<CmdLinkHost>();
    core_udp* transport = link->transport();
    QObject::connect(link->worker(), &biz_CMDSWork::signalInitCore, transport, [transport] { transport->initUdp(); });

    auto show = std::make_unique<UiprocImageShow>();
    auto frames = std::make_unique<UiproGetImageShareData>();
    auto audio = std::make_unique<UiproGetAudioShareData>();
    EngineClient engineLink;
    // What the engine's fake HDMI monitor shows (HDMI_OUT_VIEW, set by make run).
    MonitorPane monitor(QString::fromLocal8Bit(qgetenv("HDMI_OUT_VIEW")));

    // The pause picture until the engine's pictures arrive.
    show->testImage();
    auto qml = std::make_unique<QQmlApplicationEngine>();
    qml->addImageProvider("pvw", show->mainProvider());
    qml->addImageProvider("pgm", show->subProvider());
    qml->addImageProvider("monitor", monitor.provider());
    qml->rootContext()->setContextProperty("imageShow", show.get());
    qml->rootContext()->setContextProperty("audioLevels", audio.get());
    qml->rootContext()->setContextProperty("engineLink", &engineLink);
    qml->rootContext()->setContextProperty("monitor", &monitor);
    // The address `make stream` serves.
    qml->rootContext()->setContextProperty("defaultRtmpUrl", QStringLiteral("rtmp://127.0.0.1:1935/live/pgm"));
    // The fake monitor's modes, when the engine beside us has one.
    qml->rootContext()->setContextProperty("monitorModes", QString::fromLocal8Bit(qgetenv("HDMI_OUT_MODES")));
    qml->load(QUrl("qrc:/uihost/main.qml"));
    if (qml->rootObjects().isEmpty()) {
        fprintf(stderr, "uihost: the screen did not load\n");
        return 1;
    }
    frames->getShareImageData();
    frames->getHDMIShareImageData();
    audio->getShareAudioData();

    app.exec();

    frames->stop();
    audio->stop();
    qml.reset();   // owns the providers
    show.reset();
    link.reset();  // run flags cleared, loops joined, worker deleted
    printf("uihost: stopped\n");
    fflush(stdout);
    return 0;
}
