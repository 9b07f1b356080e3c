// The stand-in host's screen: preview and programme pictures, audio levels,
// the operator's controls and the last reply of the engine.
import QtQuick 2.12
import QtQuick.Window 2.12

Window {
    id: root
    x: 0; y: 0
    width: 1920; height: 1080
    visible: true
    color: "#202020"
    title: "uihost"

    property int mainN: 0
    property int subN: 0
    property int mic: 0
    property int hdmi: 0
    property int ear: 0
    property int pipCorner: 0

    Connections {
        target: imageShow
        function onCallRefreshMainImg() { root.mainN++ }
        function onCallRefreshSubImg() { root.subN++ }
    }
    Connections {
        target: audioLevels
        function onUpdateVoise(m, h, e) { root.mic = m; root.hdmi = h; root.ear = e }
    }

    Text { x: 20; y: 20; color: "white"; font.pixelSize: 24; text: "Preview (PVW)" }
    Image {
        objectName: "preview"
        x: 20; y: 60; width: 900; height: 506
        cache: false
        fillMode: Image.Stretch
        source: "image://pvw/" + root.mainN
    }
    Text { x: 980; y: 20; color: "white"; font.pixelSize: 24; text: "Programme (PGM)" }
    Image {
        objectName: "programme"
        x: 980; y: 60; width: 900; height: 506
        cache: false
        fillMode: Image.Stretch
        source: "image://pgm/" + root.subN
    }
    Text {
        x: 980; y: 572; width: 900; color: "#c0c0c0"; font.pixelSize: 18; wrapMode: Text.WordWrap
        text: "The engine publishes the programme picture only in PiP mode; in PVW mode it goes to the HDMI output."
    }

    // Audio levels (0..100).
    Column {
        x: 20; y: 600; spacing: 8
        Repeater {
            model: [["Mic", root.mic], ["HDMI", root.hdmi], ["Ear", root.ear]]
            Row {
                spacing: 10
                Text { width: 80; color: "white"; font.pixelSize: 20; text: modelData[0] }
                Rectangle {
                    width: 400; height: 20; color: "#404040"
                    Rectangle { width: 4 * Math.min(100, modelData[1]); height: 20; color: "#40c040" }
                }
                Text { color: "white"; font.pixelSize: 20; text: modelData[1] }
            }
        }
    }

    component Button: Rectangle {
        property alias label: t.text
        signal clicked()
        width: 150; height: 50; radius: 6
        color: ma.pressed ? "#6080c0" : "#405080"
        Text { id: t; anchors.centerIn: parent; color: "white"; font.pixelSize: 20 }
        MouseArea { id: ma; anchors.fill: parent; onClicked: parent.clicked() }
    }

    Column {
        x: 20; y: 720; spacing: 12
        Row {
            spacing: 10
            Text { width: 150; color: "white"; font.pixelSize: 20; text: "Preview select" }
            Repeater {
                model: ["HDMI 1", "HDMI 2", "Camera 1", "Camera 2", "NDI", "File"]
                Button { label: modelData; onClicked: engineLink.previewSelect(index) }
            }
            Button { label: "TAKE"; color: "#a03030"; onClicked: engineLink.take() }
        }
        Row {
            spacing: 10
            Text { width: 150; color: "white"; font.pixelSize: 20; text: "Mode" }
            Button { label: "PVW"; onClicked: engineLink.setMode(0, root.pipCorner) }
            Button { label: "PiP"; onClicked: engineLink.setMode(1, root.pipCorner) }
            Repeater {
                model: ["corner 0", "corner 1", "corner 2", "corner 3"]
                Button {
                    label: modelData
                    color: root.pipCorner === index ? "#6080c0" : "#405080"
                    onClicked: root.pipCorner = index
                }
            }
        }
        Row {
            spacing: 10
            Text { width: 150; color: "white"; font.pixelSize: 20; text: "Record" }
            Button { label: "Start"; onClicked: engineLink.record(true) }
            Button { label: "Stop"; onClicked: engineLink.record(false) }
        }
        Row {
            spacing: 10
            Text { width: 150; color: "white"; font.pixelSize: 20; text: "RTMP" }
            Rectangle {
                width: 700; height: 50; color: "#303030"; border.color: "#808080"
                TextInput {
                    id: url
                    anchors.fill: parent; anchors.margins: 10
                    color: "white"; font.pixelSize: 20; clip: true
                    text: "rtmp://127.0.0.1/live/stream"
                }
            }
            Button { label: "On"; onClicked: engineLink.setRtmp(true, url.text) }
            Button { label: "Off"; onClicked: engineLink.setRtmp(false, "") }
        }
    }
    Text {
        x: 20; y: 1040; color: "#e0e0a0"; font.pixelSize: 20
        text: "Engine: " + engineLink.lastReply
    }
}
