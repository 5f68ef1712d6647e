import QtQuick

// An icon of the redeem centre, drawn as a glyph of the default font.
Text {
    property string name
    readonly property var glyphs: ({
        person_lock: "⚷", person_search: "⌕", sell: "✦", volunteer_activism: "♥", account_tree: "☷",
        confirmation_number: "❖", redeem: "★", groups: "⚭", "public": "⊕", key: "⚲", paste: "❏",
        search: "⌕", visibility: "⊙", verified_user: "✓", sync: "⟳", check_circle: "✓", premium: "♛",
        clock: "◷", copy: "❐", share: "⤴", celebration: "✦", grid: "▦", card_off: "▭", cloud_off: "☁",
        refresh: "⟳", history: "◷", person: "☻", person_outline: "☺", info: "ℹ", mail: "✉", close: "✕",
        chevron_left: "‹", chevron_right: "›", gift: "★"
    })
    text: glyphs[name] !== undefined ? glyphs[name] : "•"
    font.pixelSize: 16
}
