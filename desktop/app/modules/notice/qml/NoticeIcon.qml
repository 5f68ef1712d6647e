import QtQuick

// Small line icons of the notification screens, drawn on a 24-unit grid.
// name: bell, badge, wallet, gift, alert, speaker, help, search, searchOff,
// close, chevron, arrow, external, sparkle, refresh, rocket, install, globe.
Canvas {
    id: icon
    property string name: "bell"
    property color color: "white"
    property real size: 24
    width: size
    height: size
    onNameChanged: requestPaint()
    onColorChanged: requestPaint()
    onSizeChanged: requestPaint()

    onPaint: {
        var c = getContext("2d");
        c.reset();
        c.save();
        c.scale(width / 24, height / 24);
        c.strokeStyle = icon.color;
        c.fillStyle = icon.color;
        c.lineWidth = 2;
        c.lineCap = "round";
        c.lineJoin = "round";
        var n = icon.name;
        function line(x1, y1, x2, y2) { c.beginPath(); c.moveTo(x1, y1); c.lineTo(x2, y2); c.stroke(); }
        if (n === "bell") {
            c.beginPath();
            c.moveTo(12, 3); c.bezierCurveTo(7, 3, 6, 7, 6, 10);
            c.lineTo(6, 15); c.lineTo(4, 18); c.lineTo(20, 18); c.lineTo(18, 15); c.lineTo(18, 10);
            c.bezierCurveTo(18, 7, 17, 3, 12, 3);
            c.fill();
            c.beginPath(); c.arc(12, 20, 2, 0, Math.PI * 2); c.fill();
        } else if (n === "badge") {
            c.beginPath();
            for (var i = 0; i < 10; ++i) {
                var r = i % 2 === 0 ? 10 : 4.5, a = -Math.PI / 2 + i * Math.PI / 5;
                var x = 12 + r * Math.cos(a), y = 12 + r * Math.sin(a);
                if (i === 0) c.moveTo(x, y); else c.lineTo(x, y);
            }
            c.closePath(); c.fill();
        } else if (n === "wallet") {
            c.strokeRect(3, 6, 18, 13);
            line(3, 9, 17, 4);
            c.beginPath(); c.arc(16.5, 12.5, 1.6, 0, Math.PI * 2); c.fill();
        } else if (n === "gift") {
            c.strokeRect(4, 10, 16, 10);
            c.strokeRect(3, 7, 18, 3);
            line(12, 7, 12, 20);
            c.beginPath(); c.moveTo(12, 7); c.bezierCurveTo(9, 1, 5, 5, 12, 7); c.stroke();
            c.beginPath(); c.moveTo(12, 7); c.bezierCurveTo(15, 1, 19, 5, 12, 7); c.stroke();
        } else if (n === "alert") {
            c.beginPath(); c.moveTo(12, 3); c.lineTo(22, 20); c.lineTo(2, 20); c.closePath(); c.stroke();
            line(12, 9, 12, 14);
            c.beginPath(); c.arc(12, 17, 1.2, 0, Math.PI * 2); c.fill();
        } else if (n === "speaker") {
            c.beginPath(); c.moveTo(3, 9); c.lineTo(8, 9); c.lineTo(16, 4); c.lineTo(16, 20); c.lineTo(8, 15);
            c.lineTo(3, 15); c.closePath(); c.fill();
            c.beginPath(); c.arc(16, 12, 5, -Math.PI / 4, Math.PI / 4); c.stroke();
        } else if (n === "help") {
            c.beginPath(); c.arc(12, 12, 9, 0, Math.PI * 2); c.stroke();
            c.beginPath(); c.arc(12, 9.5, 2.8, Math.PI, Math.PI * 2.3); c.stroke();
            line(12, 13.5, 12, 14.5);
            c.beginPath(); c.arc(12, 17.3, 1.1, 0, Math.PI * 2); c.fill();
        } else if (n === "search" || n === "searchOff") {
            c.beginPath(); c.arc(10, 10, 6, 0, Math.PI * 2); c.stroke();
            line(14.5, 14.5, 20, 20);
            if (n === "searchOff") line(4, 4, 20, 20);
        } else if (n === "close") {
            line(6, 6, 18, 18); line(18, 6, 6, 18);
        } else if (n === "chevron") {
            line(9, 5, 16, 12); line(16, 12, 9, 19);
        } else if (n === "arrow") {
            line(4, 12, 20, 12); line(14, 6, 20, 12); line(20, 12, 14, 18);
        } else if (n === "external") {
            c.beginPath(); c.moveTo(11, 5); c.lineTo(5, 5); c.lineTo(5, 19); c.lineTo(19, 19); c.lineTo(19, 13); c.stroke();
            line(12, 12, 20, 4); line(14, 4, 20, 4); line(20, 4, 20, 10);
        } else if (n === "sparkle") {
            c.beginPath(); c.moveTo(12, 2); c.quadraticCurveTo(13, 11, 22, 12); c.quadraticCurveTo(13, 13, 12, 22);
            c.quadraticCurveTo(11, 13, 2, 12); c.quadraticCurveTo(11, 11, 12, 2); c.fill();
        } else if (n === "refresh") {
            c.beginPath(); c.arc(12, 12, 7.5, -Math.PI * 0.35, Math.PI * 1.45); c.stroke();
            c.beginPath(); c.moveTo(15, 3); c.lineTo(19.5, 6.5); c.lineTo(14.5, 9); c.closePath(); c.fill();
        } else if (n === "rocket") {
            // Tilted up and to the right, as rockets on buttons fly.
            c.translate(12, 12);
            c.rotate(Math.PI / 4);
            c.beginPath();
            c.moveTo(0, -10); c.bezierCurveTo(4.5, -6, 4.5, -1, 3.5, 5); c.lineTo(-3.5, 5);
            c.bezierCurveTo(-4.5, -1, -4.5, -6, 0, -10); c.closePath(); c.fill();
            c.beginPath(); c.moveTo(-3.5, 1); c.lineTo(-7, 6); c.lineTo(-3.2, 5); c.closePath(); c.fill();
            c.beginPath(); c.moveTo(3.5, 1); c.lineTo(7, 6); c.lineTo(3.2, 5); c.closePath(); c.fill();
            c.beginPath(); c.moveTo(-2, 6.5); c.lineTo(0, 10.5); c.lineTo(2, 6.5); c.closePath(); c.fill();
            c.globalCompositeOperation = "destination-out";
            c.beginPath(); c.arc(0, -3.5, 1.8, 0, Math.PI * 2); c.fill();
            c.globalCompositeOperation = "source-over";
        } else if (n === "install") {
            line(12, 3, 12, 15); line(7, 10, 12, 15); line(12, 15, 17, 10);
            c.beginPath(); c.moveTo(4, 15); c.lineTo(4, 20); c.lineTo(20, 20); c.lineTo(20, 15); c.stroke();
        } else if (n === "globe") {
            c.beginPath(); c.arc(12, 12, 9, 0, Math.PI * 2); c.stroke();
            line(3, 12, 21, 12);
            c.beginPath(); c.ellipse(8, 3, 8, 18); c.stroke();
        }
        c.restore();
    }
}
