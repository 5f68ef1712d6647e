import QtQuick

// A one-shot timer on the client's clock (tests move that clock by hand):
// restart() arms it anew, stop() disarms it.
QtObject {
    id: timer
    property int interval: 1000
    property int armed: 0
    signal triggered()
    function restart() {
        const n = ++armed;
        Feedback.after(interval, timer, function() { if (n === timer.armed) timer.triggered(); });
    }
    function stop() { ++armed; }
}
