import QtQuick

// One of the account screens' line icons by name.
Image {
    property string name
    property int size: 20
    width: size; height: size
    sourceSize.width: size * 2; sourceSize.height: size * 2
    source: name.length ? "qrc:/qt/qml/Brimo/Account/assets/icons/" + name + ".svg" : ""
    fillMode: Image.PreserveAspectFit
}
