// Builds the client's root view: the application window or the boot error screen.
#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <memory>

#include "app/core/boot/Boot.h"

class QQmlApplicationEngine;
class QQmlEngine;
class QQuickWindow;
class QWindow;

// QML's way to the translation tables with parameters: Tr.tp(key, {name: value}).
class TrBridge : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  Q_INVOKABLE QString t(const QString& key) const;
  Q_INVOKABLE QString tp(const QString& key, const QVariantMap& params) const;
  Q_INVOKABLE QString locale() const;
};

class UiShell : public QObject {
  Q_OBJECT
 public:
  static UiShell& instance();
  UiShell();
  ~UiShell() override;

  // Shows the window and gives it the focus; failures are printed.
  Q_INVOKABLE void showWindow();
  Q_INVOKABLE void hideWindow();
  QWindow* window() const;
  // Switches the tables' locale and refreshes every qsTr binding.
  void setLocale(const QString& locale);

  // The application: locale, tables, page-error text, first route "/splash".
  bool startApplication(const BootResult& result);
  // The boot error screen in place of the application, shown at once.
  bool startBootError(const BootError& error, const QString& localeTag);
  // At quit: the window, the engine and every object QML holds go.
  void shutdown();

  // The boot error screen's window on a given engine (the screenshots use it).
  static QQuickWindow* createBootErrorWindow(QQmlEngine& engine, const BootError& error,
                                             const QString& localeTag, QObject** modelOut = nullptr);
  // Context objects every QML file of the client may use.
  static void exposeContext(QQmlEngine& engine);
  // A named object for every QML file (the long-lived controllers); set on the
  // running engine at once and on every engine made later. nullptr removes it.
  void setContextObject(const QString& name, QObject* object);

  // Pieces other modules place in the window chrome, by slot name
  // ("notifyBell" in the title bar, "notifyModalDispatcher" on the home page):
  // a QML file's URL. QML asks Shell.chromeSlot(name); "" means none.
  static void setChromeSlot(const QString& name, const QUrl& url);
  Q_INVOKABLE QString chromeSlot(const QString& name) const;

 private:
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QHash<QString, QPointer<QObject>> contextObjects_;
  QWindow* window_ = nullptr;
};
