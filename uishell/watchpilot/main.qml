import QtQuick 2.4
import QtQuick.Controls 1.3
import QtQuick.Window 2.2
import QtQuick.Dialogs 1.2
import QtMultimedia 5.8
import "qrc:/PilotQML/PilotQML/"

ApplicationWindow {
    visible: true
    x: 0
    y: 0
    width: 10
    height: 10
    flags: Qt.platform.os === "linux" ? Qt.FramelessWindowHint : Qt.Window

    UiprocManage { id: manage }

    Component.onCompleted: {
        console.log("watch  Pilot")
        manage.uiproc.watchPilot()
    }
}
