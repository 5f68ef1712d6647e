// The shared widgets as pages use them: the tab bar's tab widths, colours,
// underline and selection, and the bordered box's border, padding and size.
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "app/ui/UiShell.h"
#include "app/ui/tests/ScreenChecks.h"

namespace {

class Widgets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "widgets_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QGuiApplication(argc, argv);
  }
  // Wraps the QML snippet in a visible 600x300 window and returns the snippet's root item, or null
  // after a recorded failure, so callers must check it. A second load replaces the window, and
  // item pointers from the first are then dead.
  QQuickItem* load(const QByteArray& item) {
    engine = std::make_unique<QQmlEngine>();
    UiShell::exposeContext(*engine);
    QQmlComponent c(engine.get());
    c.setData(
        "import QtQuick\nimport Brimo\nimport Brimo.Widgets\nWindow { width: 600; height: 300; visible: true\n" +
            item + "\n}",
        QUrl("qrc:/test/Widgets.qml"));
    window.reset(qobject_cast<QQuickWindow*>(c.create()));
    EXPECT_TRUE(window) << c.errorString().toStdString();
    if (!window) return nullptr;
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // The snippet's root is the first child of the content item, so a snippet should hold one root
    // item.
    return window->contentItem()->childItems().value(0);
  }
  // Collects the items with this object name from the whole tree, hidden ones included, and sorts
  // them by their left edge in the window. That lets index i mean the same tab in the lists of
  // tabs, labels and underlines.
  QList<QQuickItem*> named(const char* name) {
    QList<QQuickItem*> out;
    // A std::function, because the lambda has to call itself.
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
      if (i->objectName() == QLatin1String(name)) out << i;
      for (QQuickItem* c : i->childItems()) walk(c);
    };
    walk(window->contentItem());
    std::sort(out.begin(), out.end(), [](QQuickItem* a, QQuickItem* b) {
      return a->mapToScene({0, 0}).x() < b->mapToScene({0, 0}).x();
    });
    return out;
  }
  static QColor colour(QObject* o, const char* p = "color") { return o->property(p).value<QColor>(); }
  // Same colour and opacity to 1 %.
  static bool same(const QColor& a, const QColor& b) {
    // The channels are compared as 8-bit values. Alpha gets a tolerance because rounding can shift
    // it: 0.70 stored in 8 bits is 179/255, about 0.702.
    return a.red() == b.red() && a.green() == b.green() && a.blue() == b.blue() &&
           std::abs(a.alphaF() - b.alphaF()) < 0.01;
  }

  // Declared before window, so that at the end of a test the window is destroyed before the engine
  // that made it.
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(Widgets, TabBarTabsAreTheirLabelsWideAndMarkTheSelectedOne) {
  QQuickItem* bar = load("AppTabBar { tabs: ['Nodes', 'Rules', 'DNS entries']; currentIndex: 0 }");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->height(), 40);
  const QList<QQuickItem*> tabs = named("tab"), labels = named("tabLabel"), lines = named("tabUnderline");
  ASSERT_EQ(tabs.size(), 3);
  ASSERT_EQ(labels.size(), 3);
  qreal x = 0;
  for (int i = 0; i < 3; ++i) {
    // The label's own width plus 16. Labels 40, 38 and 80 wide would give tabs of 56, 54 and 96,
    // placed at x 0, 56 and 110.
    EXPECT_DOUBLE_EQ(tabs[i]->width(), labels[i]->implicitWidth() + 16) << i;
    EXPECT_DOUBLE_EQ(tabs[i]->x(), x) << "no gap and no padding of the bar's own";
    x += tabs[i]->width();
    EXPECT_EQ(labels[i]->property("font").value<QFont>().pixelSize(), 14);
  }
  // Looks at all three tabs each time, so a tab that has lost the selection must also have lost
  // its colour, weight and underline.
  auto check = [&](int selected) {
    for (int i = 0; i < 3; ++i) {
      const QFont f = labels[i]->property("font").value<QFont>();
      if (i == selected) {
        EXPECT_TRUE(same(colour(labels[i]), QColor(0x38, 0x9b, 0xff)));
        EXPECT_EQ(f.weight(), QFont::Bold);
        EXPECT_TRUE(lines[i]->isVisible());
        // The underline spans the label, not the tab, so it is 16 narrower than the tab.
        EXPECT_DOUBLE_EQ(lines[i]->width(), labels[i]->implicitWidth());
        EXPECT_DOUBLE_EQ(lines[i]->height(), 2.5);
        EXPECT_DOUBLE_EQ(lines[i]->property("radius").toReal(), 2);
      } else {
        EXPECT_TRUE(same(colour(labels[i]), QColor::fromRgbF(1, 1, 1, 0.70))) << "dark theme: white at 70 %";
        EXPECT_EQ(f.weight(), QFont::Medium);
        EXPECT_FALSE(lines[i]->isVisible());
      }
    }
  };
  check(0);
  // The signal is declared in QML and has no C++ member pointer, hence the string form.
  QSignalSpy clicked(bar, SIGNAL(tabClicked(int)));
  // mouseClick wants window coordinates, so the point 5 across and 20 down in the third tab is
  // mapped to the scene first.
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, tabs[2]->mapToScene(QPointF(5, 20)).toPoint());
  ASSERT_EQ(clicked.count(), 1);
  EXPECT_EQ(clicked.first().at(0).toInt(), 2);
  // The snippet has no click handler, so the bar itself must move currentIndex.
  EXPECT_EQ(bar->property("currentIndex").toInt(), 2);
  // Reuses the item pointers taken before the click, which relies on the bar keeping its tab items
  // when the selection changes.
  check(2);
}

// The box sizes itself from what its content asks for (its implicit size).
TEST_F(Widgets, ContainerDrawsATwoPixelBorderAroundItsPaddedContent) {
  QQuickItem* box = load(
      "CustomContainer { padding: 10; Rectangle { objectName: 'child'; implicitWidth: 100; implicitHeight: 50; "
      "color: 'red' } }");
  ASSERT_NE(box, nullptr);
  // Content, padding on both sides and a 2 px border on both sides: 100 + 20 + 4 = 124 wide, and
  // 50 + 20 + 4 = 74 high.
  EXPECT_DOUBLE_EQ(box->width(), 100 + 2 * 10 + 4);
  EXPECT_DOUBLE_EQ(box->height(), 50 + 2 * 10 + 4);
  EXPECT_DOUBLE_EQ(box->property("radius").toReal(), 5);
  // border is a grouped property, so it is read as an object with its own width and color.
  QObject* border = box->property("border").value<QObject*>();
  ASSERT_NE(border, nullptr);
  EXPECT_EQ(border->property("width").toInt(), 2);
  EXPECT_TRUE(same(colour(border), QColor::fromRgbF(0, 0, 0, 0.26))) << "the dark theme's border";
  QQuickItem* child = named("child").value(0);
  ASSERT_NE(child, nullptr);
  // The content starts inside border and padding: 2 + 10 = 12 each way.
  EXPECT_EQ(child->mapToItem(box, QPointF(0, 0)), QPointF(12, 12));

  // A given size wins over the content's.
  box = load("CustomContainer { width: 300; height: 120; padding: 4; Item { width: 10; height: 10 } }");
  ASSERT_NE(box, nullptr);
  // The inner Item sets no implicit size, so from content alone the box would be 0 + 8 + 4 = 12.
  EXPECT_DOUBLE_EQ(box->width(), 300);
  EXPECT_DOUBLE_EQ(box->height(), 120);
}

// The screenshot tests' text check finds what it is meant to find.
TEST_F(Widgets, ScreenChecksFindCutOverflowingClippedAndKeyTexts) {
  // The first five texts each carry one fault. The last three must pass: wrapped text may be
  // longer than its box is wide, and an invisible key is not on screen.
  ASSERT_NE(load("Item { width: 600; height: 300\n"
                 "  Text { width: 40; elide: Text.ElideRight; text: 'A long label here' }\n"
                 "  Text { y: 40; width: 40; text: 'Overflowing label' }\n"
                 "  Item { y: 80; width: 30; height: 20; clip: true; Text { text: 'Clipped text' } }\n"
                 "  Text { y: 120; text: 'home_up_5' }\n"
                 "  Text { x: 580; y: 160; text: 'Past the edge' }\n"
                 "  Text { y: 200; width: 60; wrapMode: Text.Wrap; text: 'Wraps to lines' }\n"
                 "  Text { y: 260; text: 'Fits' }\n"
                 "  Text { y: 280; visible: false; text: 'hidden_key' } }"),
            nullptr);
  // The order counts too: faults are expected in the order in which the items are declared.
  EXPECT_EQ(screenchecks::textFaults(window.get()),
            QStringList({"cut: A long label here", "wider than its box: Overflowing label",
                         "clipped by its parent: Clipped text", "key on screen: home_up_5",
                         "outside the window: Past the edge"}));
}

}  // namespace
