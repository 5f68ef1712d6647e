// Plug-in points of the client: the controllers the boot registers, the
// services the boot calls, the pages of the navigators. Each later area adds
// itself with one static registrar in its own source file and one line
// `brimo_desktop_plugin(<its library>)` in its CMakeLists.txt.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <vector>

#include <qcoro/qcorotask.h>

class ServiceLocator;

// Controllers registered at boot, run in ascending order.
namespace BootOrder {
inline constexpr int AppController = 10;
inline constexpr int UserController = 20;
inline constexpr int VpnController = 30;
inline constexpr int ServiceController = 40;
}  // namespace BootOrder

struct BootControllerEntry {
  int order;
  QString name;
  std::function<void(ServiceLocator&)> registerIn;  // throws to fail the boot
};

class BootControllers {
 public:
  static void add(BootControllerEntry entry);
  static std::vector<BootControllerEntry> ordered();
  static void clear();  // tests
};

struct BootControllerRegistrar {
  BootControllerRegistrar(int order, QString name, std::function<void(ServiceLocator&)> registerIn) {
    BootControllers::add({order, std::move(name), std::move(registerIn)});
  }
};

// Services the boot calls; each is set by the area that owns it. An unset
// service counts as failed where the boot handles failure (language, theme,
// core start) and as nothing to do for the database layer.
struct BootHooks {
  std::function<void()> initDatabase;    // storage: SQLite binding, may throw
  std::function<QString()> getLanguage;  // AppController: a locale name such as "zh_TW"
  std::function<QString()> getTheme;     // AppController: a theme name
  std::function<QString()> appTheme;     // AppController: the dark theme
  std::function<QString(const QString&)> localeForLanguage;
  std::function<QCoro::Task<>()> startService;  // ServiceController: start the core, not awaited

  static BootHooks& instance();
};

// A page of a navigator: its QML file and the binding that registers its
// controller when the page opens.
struct PageEntry {
  QString route;
  QUrl page;
  std::function<void(const QVariantMap& args)> binding;
};

class PageRegistry {
 public:
  // navigator 0: the root table; 1: the home shell's nested navigator.
  static void add(int navigator, PageEntry entry);
  static const PageEntry* find(int navigator, const QString& route);
  static QStringList routes(int navigator);
};

struct PageRegistrar {
  PageRegistrar(int navigator, QString route, QUrl page,
                std::function<void(const QVariantMap&)> binding = {}) {
    PageRegistry::add(navigator, {std::move(route), std::move(page), std::move(binding)});
  }
};
