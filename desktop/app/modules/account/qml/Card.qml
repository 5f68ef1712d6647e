import QtQuick

// A rounded card holding rows one under the other.
Rectangle {
    default property alias rows: column.data
    width: parent ? parent.width : 300
    height: column.implicitHeight
    radius: 10
    color: "#1d2129"
    border.color: "#272c36"
    Column { id: column; width: parent.width }
}
