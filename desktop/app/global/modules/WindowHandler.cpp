/*
 * Gives the client window a fixed size, centres and shows it, then filters its events so that
 * close and minimise hide it to the tray. init() has to run first, because it stores the window
 * that the other steps act on.
 */
#include "app/global/modules/WindowHandler.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include "app/utils/log/P.h"
#include "platform/Platform.h"

namespace {
bool hidingWindow = false;
}

QSize WindowHandler::initialSize(std::optional<QSize> area) {
  if (!area) return {960, 640};
  // A 1920 x 1080 area gives 960 x 640 and 900 x 600 gives 860 x 560. The lower bounds win on
  // small screens: 800 x 500 still gives 850 x 540.
  return {qBound(850, area->width() - 40, 960), qBound(540, area->height() - 40, 640)};
}

void WindowHandler::init(QWindow* window) {
  window_ = window;
  if (!window_) return;
  std::optional<QSize> area;
  if (QScreen* s = QGuiApplication::primaryScreen()) {
    QSize v = s->availableSize();
    if (!v.isValid() || v.isEmpty()) v = s->size();
    area = v;
  } else {
    P::warning("screen size lookup failed: no primary screen");
  }
  const QSize size = initialSize(area);
  window_->setFlags(Qt::Window | Qt::FramelessWindowHint);
  // Equal minimum and maximum sizes are what stop the user from resizing the window.
  window_->setMinimumSize(size);
  window_->setMaximumSize(size);
  window_->resize(size);
  if (QScreen* s = window_->screen()) {
    const QRect g = s->availableGeometry();
    // Adding the area's origin keeps the window on its own screen: 960 x 640 in a 1920 x 1040 area
    // at 0,0 lands at 480,200.
    window_->setPosition(g.x() + (g.width() - size.width()) / 2, g.y() + (g.height() - size.height()) / 2);
  }
  try {
    platform::showWindow(window_);  // shown, raised and given the focus
  } catch (const std::exception& e) {
    P::warning(QStringLiteral("show window failed: ") + e.what());
  }
  window_->installEventFilter(this);
}

void WindowHandler::hideToTray() {
  // If hiding the window delivers another close or minimise event, the nested call ends here.
  if (hidingWindow) return;
  hidingWindow = true;
  try {
    platform::hideWindow(window_);
  } catch (const std::exception& e) {
    P::warning(QStringLiteral("hide window failed: ") + e.what());
  }
  hidingWindow = false;
}

void WindowHandler::onWindowClose() {
  P::info("onWindowClose");
  hideToTray();
}
void WindowHandler::onWindowMinimize() {
  P::info("Window minimized");
  hideToTray();
}
void WindowHandler::onWindowRestore() { P::info("Window restored"); }
void WindowHandler::onWindowFocus() { P::info("Window focused"); }
void WindowHandler::onWindowBlur() { P::info("Window lost focus"); }

bool WindowHandler::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_) return false;
  switch (event->type()) {
    case QEvent::Close:
      // Ignoring the event and returning true keeps the close from reaching the window, which is
      // hidden instead of closed.
      event->ignore();
      onWindowClose();
      return true;
    case QEvent::WindowStateChange: {
      const Qt::WindowStates st = window_->windowStates();
      if (st & Qt::WindowMinimized)
        onWindowMinimize();
      else
        onWindowRestore();
      break;
    }
    case QEvent::FocusIn: onWindowFocus(); break;
    case QEvent::FocusOut: onWindowBlur(); break;
    default: break;
  }
  return false;
}
