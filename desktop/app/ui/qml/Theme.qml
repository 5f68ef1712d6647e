pragma Singleton
import QtQuick

// The client's one theme. "light" is the same theme as "dark": choosing it
// changes nothing on screen.
QtObject {
    readonly property bool dark: true
    readonly property color primary: Qt.rgba(1, 1, 1, 0.30)
    readonly property color textOnPrimary: "#000000"
    readonly property color secondary: Qt.rgba(1, 1, 1, 0.70)
    readonly property color textOnSecondary: "#000000"
    readonly property color error: "#cf6679"
    readonly property color textOnError: "#000000"
    readonly property color surface: "#303030"
    readonly property color textOnSurface: "#ffffff"
    readonly property color background: "#121212"
    readonly property color textOnBackground: "#ffffff"
    readonly property color swatch: "#4caf50"
    // ARGB 0xF0242F3E
    readonly property color page: "#f0242f3e"
    readonly property color appBar: "#1f1f1f"
    readonly property color appBarIcon: Qt.rgba(1, 1, 1, 0.70)
    readonly property color card: Qt.rgba(1, 1, 1, 0.10)
    readonly property color icon: Qt.rgba(1, 1, 1, 0.70)
    readonly property color displayText: "#ffffff"
    readonly property color bodyText: Qt.rgba(1, 1, 1, 0.70)
    readonly property color divider: "#424242"
    // Shared pieces: title bar, tab accent, container border, splash ground.
    readonly property color titleBar: "#f01a222c"
    readonly property color accent: "#389bff"
    readonly property color containerBorder: Qt.rgba(0, 0, 0, 0.26)
    readonly property color splashGround: "#242f3e"
    readonly property color danger: "#e81123"
}
