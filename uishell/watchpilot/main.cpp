// WatchPilot: keeps the UI host program running (see UiProc).
#include <sched.h>

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QtQml>

#include "UiProc.h"

int main(int argc, char* argv[]) {
    // CPU 3 as on the device; a PC with fewer CPUs keeps the default mask.
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(3, &set);
    sched_setaffinity(0, sizeof(set), &set);

    QApplication app(argc, argv);
    qmlRegisterType<UiProc>("qorva.UiProc", 1, 0, "UiProcType");
    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/main.qml")));
    return app.exec();
}
