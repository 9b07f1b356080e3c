// backdrop: the full-screen background picture on the built-in panel.
#include <QApplication>
#include <QQmlApplicationEngine>
#include <QtQml>

#include "UiProc.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    qmlRegisterType<UiProc>("qorva.UiProc", 1, 0, "UiProcType");
    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/main.qml")));
    return app.exec();
}
