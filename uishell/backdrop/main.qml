import QtQuick 2.4
import QtQuick.Controls 1.3
import QtQuick.Window 2.2
import "qrc:/PilotQML/PilotQML/"

ApplicationWindow {
    id: window
    visible: true
    title: "Pilot" + " (" + Screen.width + " X " + Screen.height + ") "
    // The minimum is only a hint to a window manager: applied here as well,
    // to the panel mode's size too (set once at start; 0: none read).
    property int modeWidth: 0
    property int modeHeight: 0
    width: Math.max(modeWidth > 0 ? modeWidth : Screen.width, minimumWidth)
    height: Math.max(modeHeight > 0 ? modeHeight : Screen.height, minimumHeight)
    minimumWidth: 1366
    minimumHeight: 768
    color: "black"
    flags: Qt.platform.os === "linux" ? (Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint) : Qt.Window

    // 0: the 1920x1152 panel, mounted upside down; 1: 1920x1080.
    property int screenDirection: height === 1152 ? 0 : 1

    Image {
        anchors.fill: parent
        source: "qrc:/pic/pic/KIVRA7XBackground.png"
        rotation: window.screenDirection === 0 ? 180 : 0
    }

    UiprocManage { id: manage }

    Component.onCompleted: {
        console.log("Black Pilot")
        var s = manage.uiproc.getScreenSize()
        if (s !== "") {
            // "HHHHxWWWW\n": height first.
            window.modeHeight = parseInt(s.substring(0, 4), 10)
            window.modeWidth = parseInt(s.substring(5, 9), 10)
        }
    }
}
