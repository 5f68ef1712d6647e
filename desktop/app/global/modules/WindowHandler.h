// The client's one window: its fixed size from the screen, frameless, and
// hidden to the tray on close and minimise.
#pragma once

#include <QObject>
#include <QSize>
#include <optional>

class QWindow;

class WindowHandler : public QObject {
  Q_OBJECT
 public:
  explicit WindowHandler(QObject* parent = nullptr) : QObject(parent) {}

  // The visible screen area less 40 each way, width clamped to 850..960 and
  // height to 540..640; no screen: 960 x 640.
  static QSize initialSize(std::optional<QSize> visibleArea);

  // Sizes, fixes, centres and shows the window, then follows its events.
  void init(QWindow* window);
  Q_INVOKABLE void hideToTray();

  void onWindowClose();
  void onWindowMinimize();
  void onWindowRestore();
  void onWindowFocus();
  void onWindowBlur();

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWindow* window_ = nullptr;
};
