// The stand-in host's screen: preview and programme pictures, audio levels,
// the operator's controls, and what the engine says: which inputs are on
// programme and preview, whether it records and streams, and in words what
// a command did not do.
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
    property double mainAt: 0
    property double subAt: 0
    property bool pvwLive: false
    property bool ringLive: false
    // PGM = PVW in PVW mode: the engine writes no preview picture while its
    // HDMI output has a monitor, so the pane shows the programme's instead.
    property bool pvwIsPgm: engineLink.sameInput && !root.ringLive
    // Known from 78/02 the moment it holds: the monitor's picture at once,
    // not the preview's last one.
    property bool pvwFromMonitor: root.pvwIsPgm && monitor.frame > 0
    // The preview input sends no picture: nothing new for 2 s since it was
    // selected (or the engine answered). Not while the preview shows the
    // programme, nor in PiP mode (the mixer writes the preview).
    property double pvwSince: 0
    property bool pvwStale: false
    // A picture came from the preview input since it was chosen (for a
    // file: it played, so no picture now means paused or ended), and when
    // it was chosen.
    property bool pvwHadPicture: false
    property double pvwChosenAt: 0
    // Nothing at all for 10 s since it was chosen.
    property bool pvwLong: false
    // The programme pane blames the input only after this long without a
    // picture since the engine answered or the programme input changed: the
    // first picture of a start takes seconds.
    property double pgmSince: 0
    property bool pgmLate: false
    onPvwLiveChanged: engineLink.previewLive(root.pvwLive)
    property int mic: 0
    property int hdmi: 0
    property int ear: 0
    // The corner the settings file holds, also when it was read before this
    // screen existed; a corner button changes it here until the next PiP or
    // PVW press sends it.
    property int pipCorner: Math.max(0, engineLink.storedCorner)

    Connections {
        target: engineLink
        function onStoredCornerChanged() { if (engineLink.storedCorner >= 0) root.pipCorner = engineLink.storedCorner }
    }
    // A new preview input starts with no note: the words said of the last
    // one do not stand for this one.
    property int pvwPortSeen: engineLink.pvwPort
    onPvwPortSeenChanged: {
        root.pvwSince = root.pvwChosenAt = Date.now()
        root.pvwStale = root.pvwLong = false
        root.pvwHadPicture = false
    }
    property bool linkUp: engineLink.connected
    onLinkUpChanged: root.pvwSince = root.pvwChosenAt = root.pgmSince = Date.now()
    property int pgmPortSeen: engineLink.pgmPort
    onPgmPortSeenChanged: root.pgmSince = Date.now()
    onPvwStaleChanged: if (root.pvwStale && engineLink.pvwPort === 5 && !root.pvwHadPicture) engineLink.checkDiskFile()
    Connections {
        target: imageShow
        function onCallRefreshMainImg() {
            root.mainN++; root.mainAt = root.pvwSince = Date.now(); root.pvwLive = true
            // The last input's pictures may still come for a moment.
            if (!root.pvwIsPgm && root.mainAt - root.pvwChosenAt > 500) root.pvwHadPicture = true
        }
        function onCallRefreshSubImg() { root.subN++; root.subAt = Date.now(); root.ringLive = true }
    }
    Connections {
        target: audioLevels
        function onUpdateVoise(m, h, e) { root.mic = m; root.hdmi = h; root.ear = e }
    }
    // The programme segment is written only in PiP mode: after 1.5 s without
    // a picture it no longer stands for the programme.
    Timer {
        interval: 500; running: true; repeat: true
        onTriggered: {
            root.ringLive = Date.now() - root.subAt < 1500
            root.pvwLive = Date.now() - root.mainAt < 1500
            root.pvwStale = engineLink.connected && !root.pvwIsPgm && !root.ringLive && engineLink.pvwPort >= 0
                            && Date.now() - root.pvwSince > 2000
            root.pvwLong = Date.now() - root.pvwChosenAt > 10000
            root.pgmLate = Date.now() - root.pgmSince > 6000
        }
    }

    Text {
        x: 20; y: 20; color: "white"; font.pixelSize: 24
        text: "Preview (PVW)" + (root.pvwIsPgm ? ": preview = programme" : "")
    }
    Rectangle {
        x: 20; y: 60; width: 900; height: 506
        color: "#303030"
        // The preview's own picture, or the programme's while they are one
        // input; never a picture nobody updates any more.
        Image {
            objectName: "preview"
            anchors.fill: parent
            visible: !root.pvwIsPgm || root.pvwLive || root.pvwFromMonitor
            cache: false
            fillMode: Image.Stretch
            source: root.pvwFromMonitor ? "image://monitor/" + monitor.frame : "image://pvw/" + root.mainN
        }
        Rectangle {
            visible: root.pvwStale
            anchors.centerIn: parent
            width: 820; height: staleNote.implicitHeight + 24; radius: 6
            color: "#c0000000"
            Text {
                id: staleNote
                anchors.centerIn: parent; width: 800
                color: "#ffd060"; font.pixelSize: 22; wrapMode: Text.WordWrap; horizontalAlignment: Text.AlignHCenter
                // A camera is blamed for its format only when it has sent
                // nothing for a while since it was chosen: an H.264 camera
                // starts with its next key frame.
                text: !root.pvwStale ? "" : ["HDMI 1", "HDMI 2", "Camera 1", "Camera 2", "NDI", "File"][engineLink.pvwPort]
                      + " sends no picture: the preview keeps its last one ("
                      + (engineLink.pvwPort <= 1 ? "no HDMI signal"
                         : engineLink.pvwPort <= 3
                           ? (root.pvwHadPicture ? "it stopped sending: the engine's log says why"
                              : root.pvwLong ? "the engine's log says why: a camera format it does not take"
                              : "none yet: a camera may take a few seconds, an H.264 one starts at its next key frame")
                         : engineLink.pvwPort === 4 ? "the NDI source stopped or is gone: the engine's log says so"
                         : root.pvwHadPicture ? "the file is paused or its playback ended: run/qtcmd c2 02 01 resumes a paused one"
                         : engineLink.fileNote !== "" ? engineLink.fileNote
                         : "no file plays: name one with run/qtcmd -b NAME.mp4 f0 bc") + ")"
                onTextChanged: engineLink.screenNote("preview", text)
            }
        }
        Rectangle {
            visible: root.pvwIsPgm
            anchors.bottom: parent.bottom; anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottomMargin: 12
            width: pvwNote.implicitWidth + 24; height: pvwNote.implicitHeight + 12; radius: 6
            color: "#c0000000"
            Text {
                id: pvwNote
                anchors.centerIn: parent
                color: "white"; font.pixelSize: 22
                text: "preview = programme" + (!root.pvwLive && monitor.frame === 0 ? ": no programme picture to show" : "")
            }
        }
    }
    Text {
        x: 980; y: 20; color: "white"; font.pixelSize: 24
        text: "Programme (PGM)" + (root.ringLive ? ": PiP composite" : monitor.frame > 0 ? ": HDMI output" : "")
              + (!root.ringLive && monitor.frame > 0 && !monitor.live ? " (still: no new picture)" : "")
    }
    // The programme as it is shown: the PiP composite in PiP mode, else what
    // the HDMI output's monitor shows (its last picture stays on it while
    // the programme input sends none).
    Rectangle {
        x: 980; y: 60; width: 900; height: 506
        color: "#303030"
        Text {
            anchors.centerIn: parent; width: 800
            visible: !root.ringLive && monitor.frame === 0
            color: "#c0c0c0"; font.pixelSize: 20; wrapMode: Text.WordWrap; horizontalAlignment: Text.AlignHCenter
            text: !engineLink.connected
                  ? (engineLink.answered ? "No programme picture: the engine is not answering."
                                         : "No programme picture yet: the engine is starting (no answer on 127.0.0.1:5560 yet).")
                  : monitorModes === ""
                  ? "No programme picture: the HDMI output has no monitor (HDMI_OUT_MODES is unset), and PiP mode is off."
                  : !root.pgmLate
                  ? "No programme picture yet: waiting for the first picture of "
                    + (engineLink.pgmPort < 0 ? "the programme input" : ["HDMI 1", "HDMI 2", "Camera 1", "Camera 2", "NDI", "File"][engineLink.pgmPort])
                    + " on the HDMI output's monitor."
                  : "No programme picture yet: the HDMI output's monitor (modes " + monitorModes + ") has shown nothing from "
                    + (engineLink.pgmPort < 0 ? "the programme input" : ["HDMI 1", "HDMI 2", "Camera 1", "Camera 2", "NDI", "File"][engineLink.pgmPort])
                    + ": that input sends no picture the engine can show there. The engine's log says why (a camera format it does not take, a size without a monitor mode)."
        }
        Image {
            objectName: "programme"
            anchors.fill: parent
            visible: root.ringLive || monitor.frame > 0
            cache: false
            fillMode: Image.Stretch
            source: root.ringLive ? "image://pgm/" + root.subN : monitor.frame > 0 ? "image://monitor/" + monitor.frame : ""
        }
        // The PiP mixer takes only the HDMI inputs and the cameras: with NDI
        // or File chosen for the window, the composite has no window.
        Rectangle {
            visible: pipNote.text !== ""
            anchors.bottom: parent.bottom; anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottomMargin: 12
            width: 860; height: pipNote.implicitHeight + 12; radius: 6
            color: "#c0000000"
            Text {
                id: pipNote
                anchors.centerIn: parent; width: 840
                color: "#ffd060"; font.pixelSize: 22; wrapMode: Text.WordWrap; horizontalAlignment: Text.AlignHCenter
                text: engineLink.mode === 1 && (engineLink.pvwPort === 4 || engineLink.pvwPort === 5)
                      ? ["NDI", "File"][engineLink.pvwPort - 4] + " is not mixed into the PiP window (only the HDMI "
                        + "inputs and the cameras are), so the programme shows no window: select one of those"
                      : ""
                onTextChanged: engineLink.screenNote("pip", text)
            }
        }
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
        property color face: "#405080"
        signal clicked()
        width: 150; height: 50; radius: 6
        color: ma.pressed ? "#6080c0" : face
        Text { id: t; anchors.centerIn: parent; color: "white"; font.pixelSize: 20 }
        MouseArea { id: ma; anchors.fill: parent; onClicked: parent.clicked() }
    }
    // A lamp: lit (red) or dark.
    component Lamp: Rectangle {
        property alias label: lt.text
        property bool lit: false
        width: 110; height: 50; radius: 6
        color: lit ? "#e02020" : "#505050"
        Text { id: lt; anchors.centerIn: parent; color: "white"; font.pixelSize: 20; font.bold: true }
    }

    Column {
        x: 20; y: 720; spacing: 12
        Row {
            spacing: 10
            Text { width: 150; color: "white"; font.pixelSize: 20; text: "Preview select" }
            // Red: on programme; green: on preview (in PiP mode: background
            // and window); a white frame: the input TAKE acts on.
            Repeater {
                model: ["HDMI 1", "HDMI 2", "Camera 1", "Camera 2", "NDI", "File"]
                Button {
                    label: modelData
                    face: engineLink.pgmPort === index ? "#c02020" : engineLink.pvwPort === index ? "#20a020" : "#405080"
                    border.width: engineLink.selectedPort === index ? 4 : 0
                    border.color: "white"
                    onClicked: engineLink.previewSelect(index)
                }
            }
            Button { label: "TAKE"; face: "#c07000"; onClicked: engineLink.take() }
        }
        Row {
            spacing: 10
            Text { width: 150; color: "white"; font.pixelSize: 20; text: "Mode" }
            Button {
                label: "PVW"; face: engineLink.mode === 0 ? "#6080c0" : "#405080"
                onClicked: engineLink.setMode(0, root.pipCorner)
            }
            Button {
                label: "PiP"; face: engineLink.mode === 1 ? "#6080c0" : "#405080"
                onClicked: engineLink.setMode(1, root.pipCorner)
            }
            Repeater {
                model: ["corner 0", "corner 1", "corner 2", "corner 3"]
                Button {
                    label: modelData
                    face: root.pipCorner === index ? "#6080c0" : "#405080"
                    onClicked: root.pipCorner = index
                }
            }
            Text {
                height: 50; verticalAlignment: Text.AlignVCenter
                color: "#c0c0c0"; font.pixelSize: 18
                text: "the corner is sent with the next PiP press"
            }
        }
        Row {
            spacing: 10
            Text { width: 150; color: "white"; font.pixelSize: 20; text: "Record" }
            Button { label: "Start"; onClicked: engineLink.record(true) }
            Button { label: "Stop"; onClicked: engineLink.record(false) }
            Lamp { label: "REC"; lit: engineLink.recording }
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
                    text: defaultRtmpUrl
                }
            }
            Button { label: "On"; onClicked: engineLink.setRtmp(true, url.text) }
            Button { label: "Off"; onClicked: engineLink.setRtmp(false, "") }
            Lamp { label: "LIVE"; lit: engineLink.streaming }
        }
    }
    // What the lamps alone do not tell.
    Text {
        x: 1300; y: 845; width: 600; height: 110
        color: "#ffd060"; font.pixelSize: 20; wrapMode: Text.WordWrap
        text: engineLink.lampNote
    }
    Text {
        x: 20; y: 985; color: "#ffd060"; font.pixelSize: 22
        text: engineLink.message
    }
    Text {
        x: 20; y: 1040; color: "#e0e0a0"; font.pixelSize: 20
        text: "Engine: " + engineLink.link
              + (engineLink.mode < 0 ? "" : engineLink.mode === 1 ? "; PiP mode" : "; PVW mode")
              + "; programme " + (engineLink.pgmPort < 0 ? "?" : ["HDMI 1", "HDMI 2", "Camera 1", "Camera 2", "NDI", "File"][engineLink.pgmPort])
              + ", preview " + (engineLink.pvwPort < 0 ? "?" : ["HDMI 1", "HDMI 2", "Camera 1", "Camera 2", "NDI", "File"][engineLink.pvwPort])
              + "; last reply " + engineLink.lastReply
    }
}
