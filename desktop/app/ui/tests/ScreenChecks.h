// What the window tests share: the test window of the client's pages, its
// visual tree, items by name, clicks in their middle; and the checks a
// screenshot test runs over a window's items: texts that are cut, run out of
// their box, the window or a clipping parent, or are still translation keys;
// and captures that are blank.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QTest>
#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace screenchecks {

// Pages and pop-ups hang in the visual tree, not under QObject parents.
// visibleOnly leaves out hidden items and all below them.
inline QList<QQuickItem*> allItems(QQuickWindow* window, bool visibleOnly = false) {
  QList<QQuickItem*> out;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
    if (visibleOnly && !i->isVisible()) return;
    out << i;
    for (QQuickItem* c : i->childItems()) walk(c);
  };
  QQuickItem* root = window->contentItem();
  while (root->parentItem()) root = root->parentItem();
  walk(root);
  return out;
}

// Whether something shown still moves: a StackView's push or pop, a running
// transition or a running animation that ends (endless ones, spinners, never
// do and are left out). A page checked while it zooms in still lies over the
// one it replaces; a loaded machine can stretch those 300 ms past any wait.
inline bool moving(QQuickWindow* window) {
  std::function<bool(QObject*)> runs = [&](QObject* o) {
    for (QObject* c : o->children()) {
      if (qobject_cast<QQuickItem*>(c)) continue;  // walked as an item
      const bool running = c->property("running").toBool();
      if (running && c->inherits("QQuickTransition")) return true;
      if (running && c->inherits("QQuickAbstractAnimation") && !c->property("paused").toBool() &&
          c->property("loops").toInt() >= 1)
        return true;
      if (runs(c)) return true;
    }
    return false;
  };
  for (QQuickItem* i : allItems(window, true))
    if ((i->inherits("QQuickStackView") && i->property("busy").toBool()) || runs(i)) return true;
  return false;
}

// Until nothing shown moves; false when something still does after
// `timeoutMs` (the checks then report what they see).
inline bool waitStill(QQuickWindow* window, int timeoutMs = 10000) {
  return QTest::qWaitFor([window] { return !moving(window); }, timeoutMs);
}

// Top to bottom, as on screen.
inline QList<QQuickItem*> byY(QList<QQuickItem*> items) {
  std::sort(items.begin(), items.end(), [](QQuickItem* a, QQuickItem* b) {
    return a->mapToScene({0, 0}).y() < b->mapToScene({0, 0}).y();
  });
  return items;
}

inline QPoint middle(QQuickItem* i) {
  return i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint();
}

inline void clickMiddle(QQuickWindow* window, QQuickItem* item) {
  QTest::mouseClick(window, Qt::LeftButton, {}, middle(item));
}

// The pages' test window: an ApplicationWindow of w x h on the dark page
// colour holding `content` (QML), the shared feedback layer above it.
// Null, with the error in *error, when the QML does not build.
inline std::unique_ptr<QQuickWindow> pageWindow(QQmlEngine& engine, int w, int h, const QString& content,
                                                const QString& imports = {}, QString* error = nullptr) {
  QQmlComponent c(&engine);
  c.setData(
      ("import QtQuick\nimport QtQuick.Controls\nimport Brimo\n" + imports +
       QStringLiteral("\nApplicationWindow { width: %1; height: %2; visible: true; color: '#101218'\n  ")
           .arg(w)
           .arg(h) +
       content + "\n  FeedbackLayer { anchors.fill: parent } }")
          .toUtf8(),
      QUrl("qrc:/test/PageWindow.qml"));
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(c.create()));
  if (!window && error) *error = c.errorString();
  return window;
}

inline constexpr const char* kNavigatorPage =
    "NavigatorView { anchors.fill: parent; navigator: NestedNavigator }";

// The client's window is 850..960 by 540..640; its page area is what the
// 1-pixel frame, the rail and the status panel (270 each) and the 40-pixel
// title bar leave.
struct PageSize {
  const char* name;
  int width;
  int height;
};
inline constexpr int pageWidthOf(int windowWidth) { return windowWidth - 2 - 2 * 270; }
inline constexpr int pageHeightOf(int windowHeight) { return windowHeight - 2 - 40; }
// The smallest window (850 x 540) and the default one (960 x 640).
inline constexpr PageSize kSmallestPage{"850x540", pageWidthOf(850), pageHeightOf(540)};
inline constexpr PageSize kDefaultPage{"960x640", pageWidthOf(960), pageHeightOf(640)};
inline constexpr PageSize kPageSizes[] = {kSmallestPage, kDefaultPage};
// The page area of the default window (the pages' test windows start here).
inline constexpr int kPageAreaWidth = kDefaultPage.width;
inline constexpr int kPageAreaHeight = kDefaultPage.height;
inline constexpr int kNarrowestPageAreaWidth = kSmallestPage.width;

// Drawn: visible, and neither it nor a parent is (nearly) transparent.
inline bool drawn(QQuickItem* i) {
  if (!i->isVisible()) return false;
  for (QQuickItem* p = i; p; p = p->parentItem())
    if (p->opacity() <= 0.01) return false;
  return true;
}

// Where a text's glyphs are, in the scene: its content box placed by its
// alignment inside the item.
inline QRectF glyphRect(QQuickItem* i) {
  const qreal cw = i->property("contentWidth").toReal(), ch = i->property("contentHeight").toReal();
  const int h = i->property("horizontalAlignment").toInt() & Qt::AlignHorizontal_Mask;
  const int v = i->property("verticalAlignment").toInt() & Qt::AlignVertical_Mask;
  const qreal x0 = h == Qt::AlignHCenter ? (i->width() - cw) / 2 : h == Qt::AlignRight ? i->width() - cw : 0;
  const qreal y0 = v == Qt::AlignVCenter  ? (i->height() - ch) / 2
                   : v == Qt::AlignBottom ? i->height() - ch
                                          : 0;
  return i->mapRectToScene(QRectF(x0, y0, cw, ch));
}

// The part of a scene rectangle that is on screen: inside the window and
// inside every clipping parent (scrolling lists included).
inline QRectF visiblePart(QQuickWindow* window, QQuickItem* i, QRectF r) {
  r &= QRectF(0, 0, window->width(), window->height());
  for (QQuickItem* p = i->parentItem(); p && !r.isEmpty(); p = p->parentItem())
    if (p->clip()) r &= p->mapRectToScene(p->boundingRect());
  return r;
}

// The layer an item is drawn in: the window's content, or one pop-up of
// its overlay. Items of different layers lie over each other by design.
inline QQuickItem* layerOf(QQuickWindow* window, QQuickItem* i) {
  for (QQuickItem* p = i; p; p = p->parentItem()) {
    QQuickItem* up = p->parentItem();
    if (!up || up == window->contentItem() || up->inherits("QQuickOverlay")) return p;
  }
  return i;
}

// Texts drawn over one another (in the same layer), one line per pair.
// `root` limits the check to the texts below it (null: the whole window).
inline QStringList overlapFaults(QQuickWindow* window, QQuickItem* root = nullptr) {
  struct Shown {
    QQuickItem* item;
    QQuickItem* layer;
    QRectF rect;
    QString text;
  };
  std::vector<Shown> texts;
  for (QQuickItem* i : allItems(window, true)) {
    if (!i->inherits("QQuickText") || !drawn(i)) continue;
    const QString text = i->property("text").toString();
    if (text.trimmed().isEmpty()) continue;
    if (root) {
      bool below = false;
      for (QQuickItem* p = i; p && !below; p = p->parentItem()) below = p == root;
      if (!below) continue;
    }
    // A pixel of slack each way: neighbours may touch.
    const QRectF r = visiblePart(window, i, glyphRect(i)).adjusted(1, 1, -1, -1);
    if (r.width() > 0 && r.height() > 0) texts.push_back({i, layerOf(window, i), r, text});
  }
  QStringList out;
  for (std::size_t a = 0; a < texts.size(); ++a)
    for (std::size_t b = a + 1; b < texts.size(); ++b)
      if (texts[a].layer == texts[b].layer && texts[a].rect.intersects(texts[b].rect))
        out << "drawn over each other: " + texts[a].text + " / " + texts[b].text;
  return out;
}

// Whether `item` is drawn whole inside `box` (both on screen).
inline bool insideOf(QQuickItem* item, QQuickItem* box) {
  const QRectF b = box->mapRectToScene(box->boundingRect()).adjusted(-1, -1, 1, 1);
  return b.contains(item->mapRectToScene(item->boundingRect()));
}

// `allowedCut` names (object names) the texts that may end in an ellipsis:
// the ones the layout cuts by design when they are long.
inline QStringList textFaults(QQuickWindow* window, const QStringList& allowedCut = {}) {
  static const QRegularExpression key(QStringLiteral("^[a-z]+(_[a-z0-9]+)+$"));
  QStringList out;
  const QRectF win(0, 0, window->width(), window->height());
  for (QQuickItem* i : allItems(window)) {
    // A field's hint is cut as a text is.
    if (QByteArray(i->metaObject()->className()).contains("Placeholder") && drawn(i) &&
        !i->property("text").toString().isEmpty() && i->property("truncated").toBool())
      out << "hint cut: " + i->property("text").toString();
    if (!i->isVisible() || QByteArray(i->metaObject()->className()) != "QQuickText") continue;
    bool shown = i->opacity() > 0.01;
    for (QQuickItem* p = i->parentItem(); p && shown; p = p->parentItem()) shown = p->opacity() > 0.01;
    const QString text = i->property("text").toString();
    if (!shown || text.trimmed().isEmpty()) continue;
    if (key.match(text).hasMatch()) out << "key on screen: " + text;
    if (i->property("truncated").toBool() && !allowedCut.contains(i->objectName())) out << "cut: " + text;
    const qreal cw = i->property("contentWidth").toReal(), ch = i->property("contentHeight").toReal();
    // A wrapping text is wider than its box only when one word is.
    if (cw > i->width() + 1) out << "wider than its box: " + text;
    // Where the glyphs are: the box, at least as wide as the content.
    const qreal x0 =
        i->property("horizontalAlignment").toInt() == Qt::AlignHCenter ? (i->width() - cw) / 2 : 0;
    const QRectF r = i->mapRectToScene(
        QRectF(std::min<qreal>(0, x0), 0, std::max(cw, i->width()), std::max(ch, i->height())));
    // Inside a page that scrolls, a text below the fold is fine: only its sides
    // count; in a row that scrolls sideways only its top and bottom count.
    bool scrolls = false, scrollsSideways = false;
    for (QQuickItem* p = i->parentItem(); p; p = p->parentItem()) {
      if (!p->inherits("QQuickFlickable")) continue;
      scrolls = scrolls || p->property("contentHeight").toReal() > p->height() + 1;
      scrollsSideways = scrollsSideways || p->property("contentWidth").toReal() > p->width() + 1;
    }
    auto inside = [scrolls, scrollsSideways](const QRectF& box, const QRectF& t) {
      const QRectF b = box.adjusted(-1, -1, 1, 1);
      const bool across = scrollsSideways || (t.left() >= b.left() && t.right() <= b.right());
      const bool down = scrolls || (t.top() >= b.top() && t.bottom() <= b.bottom());
      return across && down;
    };
    if (!inside(win, r)) out << "outside the window: " + text;
    for (QQuickItem* p = i->parentItem(); p; p = p->parentItem())
      if (p->clip() && !p->inherits("QQuickFlickable") && !inside(p->mapRectToScene(p->boundingRect()), r)) {
        out << "clipped by its parent: " + text;
        break;
      }
  }
  return out;
}

// Icons and pictures (image items) that leave the window sideways, outside
// lists that scroll sideways: a control pushed out of view.
inline QStringList imageFaults(QQuickWindow* window) {
  QStringList out;
  const QRectF win = QRectF(0, 0, window->width(), window->height()).adjusted(-1, -1, 1, 1);
  for (QQuickItem* i : allItems(window, true)) {
    if (!i->inherits("QQuickImage") || !drawn(i) || i->width() < 1 || i->height() < 1) continue;
    bool sideways = false;
    for (QQuickItem* p = i->parentItem(); p && !sideways; p = p->parentItem())
      sideways = p->inherits("QQuickFlickable") && p->property("contentWidth").toReal() > p->width() + 1;
    // The item's own box: a cropped picture paints beyond it, clipped.
    const QRectF r = i->mapRectToScene(QRectF(0, 0, i->width(), i->height()));
    if (!sideways && (r.left() < win.left() || r.right() > win.right()))
      out << "image outside the window: " +
                 (i->objectName().isEmpty() ? i->property("source").toString() : i->objectName());
  }
  return out;
}

// Every layout check of a shown screen: texts cut, out of their box or the
// window, drawn over each other, and images pushed out of the window.
inline QStringList layoutFaults(QQuickWindow* window, const QStringList& allowedCut = {}) {
  return textFaults(window, allowedCut) + overlapFaults(window) + imageFaults(window);
}

// Every text the window shows (text items drawn with some opacity, field
// placeholders included), sorted: what a person can read on it.
inline QStringList shownTexts(QQuickWindow* window) {
  QStringList out;
  for (QQuickItem* i : allItems(window, true)) {
    if (!i->inherits("QQuickText")) continue;
    bool shown = i->opacity() > 0.01;
    for (QQuickItem* p = i->parentItem(); p && shown; p = p->parentItem()) shown = p->opacity() > 0.01;
    const QString text = i->property("text").toString();
    if (shown && !text.trimmed().isEmpty()) out << text;
  }
  out.sort();
  return out;
}

// The four display languages: locale and the language code that selects it.
inline const std::vector<std::pair<QString, QString>>& fourLanguages() {
  static const std::vector<std::pair<QString, QString>> l = {
      {"zh_TW", "tw"}, {"zh_CN", "cn"}, {"en_US", "us"}, {"ru_RU", "ru"}};
  return l;
}

// A language switch on a shown screen re-renders every text at once: after
// each switch the window reads exactly as the same screen built afresh in
// that language. `build(code)` makes the screen anew in a language and
// `switchTo(code)` switches the running screen; both leave it settled. The
// switches run through every ordered pair of the four languages. Returns
// one line per difference ("stale" texts left over, "missing" ones).
inline QStringList languageSwitchFaults(const std::function<QQuickWindow*(const QString& code)>& build,
                                        const std::function<void(const QString& code)>& switchTo,
                                        QQuickWindow** shown = nullptr) {
  QHash<QString, QStringList> fresh;
  for (const auto& l : fourLanguages()) fresh[l.second] = shownTexts(build(l.second));
  // Each ordered pair of languages once.
  static const char* path[] = {"tw", "cn", "us", "ru", "tw", "us", "cn", "ru", "us", "tw", "ru", "cn", "tw"};
  QStringList out;
  QQuickWindow* w = build(path[0]);
  for (size_t k = 1; k < std::size(path); ++k) {
    switchTo(path[k]);
    const QStringList now = shownTexts(w);
    const QStringList& want = fresh[path[k]];
    const QString step = QString(path[k - 1]) + "->" + path[k];
    for (const QString& t : now)
      if (now.count(t) > want.count(t)) out << step + " stale: " + t;
    for (const QString& t : want)
      if (want.count(t) > now.count(t)) out << step + " missing: " + t;
    out.removeDuplicates();
  }
  if (shown) *shown = w;
  return out;
}

// At least `colours` different colours on a coarse grid.
inline bool looksDrawn(const QImage& img, int colours = 4) {
  QSet<QRgb> seen;
  for (int y = 0; y < img.height() && seen.size() < colours; y += 3)
    for (int x = 0; x < img.width(); x += 3) seen.insert(img.pixel(x, y));
  return seen.size() >= colours;
}

}  // namespace screenchecks
