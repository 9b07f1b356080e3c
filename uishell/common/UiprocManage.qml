import QtQuick 2.4
import qorva.UiProc 1.0

Item {
    property alias uiproc: proc
    UiProcType { id: proc }
}
