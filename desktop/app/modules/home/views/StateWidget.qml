import QtQuick
import QtQuick.Shapes
import Qt.labs.lottieqt

// The status panel: membership, the power button with the status texts, the
// action pill and the four figures.
Item {
    id: panel
    objectName: "statePanel"
    readonly property int s: VpnController.connstatus
    readonly property color statusColor: HomeTexts.colorFor(s)
    readonly property bool busy: HomeTexts.busy(s)
    readonly property var header: HomeTexts.header
    // Screenshots hold the animation on one frame.
    property int animationFrame: -1

    Rectangle {
        id: box
        anchors.fill: parent
        anchors.margins: 8
        radius: 5
        color: "#12151b"
        border.width: 2
        border.color: Qt.rgba(0, 0, 0, 0.26)
        clip: true

        Item {
            id: upper
            width: parent.width
            height: parent.height - figures.height - 16

            Image {
                anchors.fill: parent
                source: "qrc:/qt/qml/Brimo/Home/assets/images/bj.jpg"
                fillMode: Image.PreserveAspectCrop
            }
            Rectangle {
                anchors.fill: parent
                gradient: Gradient {
                    GradientStop { position: 0.0; color: "#e60b0d12" }
                    GradientStop { position: 0.45; color: "#660b0d12" }
                    GradientStop { position: 1.0; color: "#e60b0d12" }
                }
            }

            // Member header.
            Column {
                id: memberHeader
                objectName: "memberHeader"
                x: 14; y: 14
                width: parent.width - 28
                Item {
                    width: parent.width
                    height: 26
                    visible: panel.header["case"] !== "open"
                    Text {
                        objectName: "headerFigure"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.min(implicitWidth, parent.width)
                        horizontalAlignment: Text.AlignRight
                        elide: Text.ElideLeft
                        textFormat: Text.StyledText
                        visible: panel.header["case"] !== "expired"
                        text: {
                            var h = panel.header;
                            var unit = h.unit ? h.unit : "";
                            var size = unit.length > 0 ? 18 : 14;
                            var t = "<font color='#9aa3b2' style='font-size:10px'>" + (h.label || "") + " </font>"
                                  + "<font color='#ffffff' style='font-size:" + size + "px'><b>" + (h.value || "") + "</b></font>";
                            if (unit.length > 0) t += "<font color='#9aa3b2' style='font-size:10px'> " + unit + "</font>";
                            return t;
                        }
                        font.weight: Font.Black
                    }
                    Text {
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        visible: panel.header["case"] === "expired"
                        text: panel.header.label || ""
                        color: "#ef4444"; font.pixelSize: 15; font.bold: true
                    }
                }
                Item { width: 1; height: 8; visible: panel.header["case"] !== "open" }
                Column {
                    width: parent.width
                    spacing: 3
                    Repeater {
                        model: panel.header.details || []
                        Text {
                            width: parent.width
                            horizontalAlignment: Text.AlignRight
                            text: modelData
                            color: "#9aa3b2"; font.pixelSize: 9
                            elide: Text.ElideRight
                        }
                    }
                    Item {
                        visible: !!panel.header.link
                        width: parent.width
                        height: 24
                        Rectangle {
                            objectName: "linkButton"
                            anchors.right: parent.right
                            height: 22
                            width: linkRow.implicitWidth + 20
                            radius: 11
                            color: "transparent"
                            border.color: "#f59e0b"; border.width: 1
                            Row {
                                id: linkRow
                                anchors.centerIn: parent
                                spacing: 4
                                Text { text: panel.header.link || ""; color: "#f59e0b"; font.pixelSize: 10; font.bold: true }
                                Text { text: "›"; color: "#f59e0b"; font.pixelSize: 12; font.bold: true; anchors.verticalCenter: parent.verticalCenter }
                            }
                            MouseArea {
                                anchors.fill: parent
                                cursorShape: Qt.PointingHandCursor
                                onClicked: {
                                    if (panel.header["case"] === "open" && !UserController.loginOK) HomeController.updateIndex("/login");
                                    else UserController.renew();
                                }
                            }
                        }
                    }
                }
                Item { width: 1; height: 10 }
                Rectangle { width: parent.width; height: 1; color: "#2a2f3a" }
            }

            // Status block.
            Column {
                id: statusBlock
                width: parent.width
                y: memberHeader.y + memberHeader.height + (action.y - memberHeader.y - memberHeader.height - height) / 2
                spacing: 0
                Item {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 104; height: 104
                    Rectangle {
                        id: power
                        objectName: "powerButton"
                        anchors.fill: parent
                        radius: 52
                        color: panel.s === 2 ? "#0f3b2e" : "#1c2430"
                        border.width: 2
                        border.color: panel.s === 0 ? "#3a3f4a" : panel.statusColor
                        Behavior on color { ColorAnimation { duration: 250 } }
                        Behavior on border.color { ColorAnimation { duration: 250 } }
                    }
                    Rectangle {
                        visible: panel.s === 2
                        anchors.centerIn: parent
                        width: 124; height: 124; radius: 62
                        color: "transparent"
                        border.width: 6
                        border.color: Qt.rgba(0.2, 0.83, 0.6, 0.18)
                    }
                    Shape {
                        id: ring
                        visible: panel.busy
                        anchors.centerIn: parent
                        width: 96; height: 96
                        ShapePath {
                            strokeColor: panel.statusColor
                            strokeWidth: 3
                            fillColor: "transparent"
                            capStyle: ShapePath.RoundCap
                            PathAngleArc { centerX: 48; centerY: 48; radiusX: 46; radiusY: 46; startAngle: 0; sweepAngle: 270 }
                        }
                        RotationAnimation on rotation {
                            running: ring.visible && panel.animationFrame < 0
                            from: 0; to: 360; duration: 1200; loops: Animation.Infinite
                        }
                    }
                    Shape {
                        anchors.centerIn: parent
                        width: 42; height: 42
                        ShapePath {
                            strokeColor: panel.statusColor
                            strokeWidth: 4
                            fillColor: "transparent"
                            capStyle: ShapePath.RoundCap
                            PathAngleArc { centerX: 21; centerY: 23; radiusX: 16; radiusY: 16; startAngle: -50; sweepAngle: 280 }
                        }
                        ShapePath {
                            strokeColor: panel.statusColor
                            strokeWidth: 4
                            capStyle: ShapePath.RoundCap
                            startX: 21; startY: 3
                            PathLine { x: 21; y: 21 }
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        property int built: panel.s
                        onClicked: HomeController.buttonVPN(panel.s)
                    }
                }
                Item { width: 1; height: 12 }
                Text {
                    objectName: "statusText"
                    width: parent.width - 20
                    x: 10
                    horizontalAlignment: Text.AlignHCenter
                    text: [qsTr("home_state_0"), qsTr("home_state_1"), qsTr("home_state_2"), qsTr("home_state_3"),
                           qsTr("home_state_4")][panel.s] || ""
                    color: panel.s === 2 ? "#34d399" : "#ffffff"
                    font.pixelSize: 16; font.bold: true
                    elide: Text.ElideRight
                }
                Item { width: 1; height: 4; visible: detail.visible }
                Text {
                    id: detail
                    objectName: "statusDetail"
                    visible: text.length > 0
                    width: parent.width - 20
                    x: 10
                    horizontalAlignment: Text.AlignHCenter
                    text: HomeController.statusDetail
                    color: "#9aa3b2"; font.pixelSize: 10
                    elide: Text.ElideRight
                }
            }

            // Action pill.
            Rectangle {
                id: action
                objectName: "actionButton"
                x: 14
                width: parent.width - 28
                y: parent.height - height - 16
                height: 40
                radius: 20
                color: Qt.rgba(panel.statusColor.r, panel.statusColor.g, panel.statusColor.b, panel.s === 0 ? 0.10 : 0.14)
                border.width: 1
                border.color: Qt.rgba(panel.statusColor.r, panel.statusColor.g, panel.statusColor.b, panel.s === 0 ? 0.30 : 0.55)
                Behavior on color { ColorAnimation { duration: 250 } }
                Loader {
                    anchors.centerIn: parent
                    width: 130; height: 30
                    active: panel.busy
                    sourceComponent: LottieAnimation {
                        id: anim
                        objectName: "connectingAnimation"
                        source: HomeTexts.connectingSource(panel.statusColor)
                        loops: LottieAnimation.Infinite
                        autoPlay: panel.animationFrame < 0
                        onStatusChanged: if (status === LottieAnimation.Ready && panel.animationFrame >= 0) gotoAndStop(panel.animationFrame)
                    }
                }
                Text {
                    visible: !panel.busy
                    anchors.centerIn: parent
                    width: parent.width - 20
                    horizontalAlignment: Text.AlignHCenter
                    text: panel.s === 2 ? qsTr("home_a3") : qsTr("home_a1")
                    color: panel.s === 0 ? "#eef2f7" : panel.statusColor
                    font.pixelSize: 13; font.bold: true; font.letterSpacing: 0.5
                    elide: Text.ElideRight
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: HomeController.buttonVPN(panel.s)
                }
            }
        }

        // Figures.
        Row {
            id: figures
            x: (parent.width - width) / 2
            y: upper.height + 8
            spacing: 12
            Column {
                spacing: 0
                StatusFigure { icon: "down.png"; value: HomeController.downSpeed; caption: "DOWNLOADED" }
                StatusFigure { icon: "wifi.png"; value: "BrimoNET"; caption: "PROTOCOL" }
            }
            Column {
                spacing: 0
                StatusFigure { icon: "upload.png"; value: HomeController.uploadSpeed; caption: "UPLOADED" }
                StatusFigure { objectName: "ipFigure"; icon: "dw.png"; value: HomeController.serverIp; valueSize: 8; caption: HomeController.ipCaption }
            }
        }
    }
}
