#include "app/ui/UiShell.h"

#include <QCoreApplication>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTranslator>
#include <QUrl>

#include "app/i18n/AppTranslation.h"
#include "app/routes/AppPages.h"
#include "app/ui/BootErrorModel.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/log/P.h"
#include "platform/Platform.h"

QString TrBridge::t(const QString& key) const { return Tr::t(key); }

QString TrBridge::tp(const QString& key, const QVariantMap& params) const {
  TrParams list;
  for (auto it = params.begin(); it != params.end(); ++it) list.append({it.key(), it.value().toString()});
  return Tr::tp(key, list);
}

QString TrBridge::locale() const { return Tr::locale(); }

UiShell::UiShell() = default;
UiShell::~UiShell() = default;

UiShell& UiShell::instance() {
  static UiShell* s = new UiShell;
  return *s;
}

QWindow* UiShell::window() const { return window_; }

namespace {
void runDeferredDeletes() {
  for (int i = 0; i < 10; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

// A texture the scene graph made for an image stays in its render context
// until the image's pixmap cache entry goes; the software scene graph then
// deletes it at its next sync only, and never once the window is gone (the
// context itself keeps no list to free at its end). The window's own
// teardown purges the cache after the window is out of the render loop, and
// the items QML declared in it go later still (they are the window's QObject
// children), so their textures were never freed. Here the content goes first,
// the cache is purged and one more sync runs while the window still exists.
void releaseWindowContent(QQmlEngine* engine, QQuickWindow* window) {
  // An ApplicationWindow shows its declared items in its own content item.
  auto* content = window->property("contentItem").value<QQuickItem*>();
  if (!content) content = window->contentItem();
  for (QQuickItem* item : window->findChildren<QQuickItem*>(Qt::FindDirectChildrenOnly))
    if (item->parentItem() == content) delete item;
  // Pages made by QML without a parent (the navigators' stacks) are now
  // unreferenced: the collector deletes them later, so let it run now.
  if (engine) engine->collectGarbage();
  runDeferredDeletes();
  window->releaseResources();
  if (window->rendererInterface()->graphicsApi() == QSGRendererInterface::Software)
    (void)window->grabWindow();
}
}  // namespace

void UiShell::shutdown() {
  if (auto* w = qobject_cast<QQuickWindow*>(window_)) releaseWindowContent(engine_.get(), w);
  // The boot error window was made by a component, not loaded: not the engine's to delete.
  if (engine_ && window_ && !engine_->rootObjects().contains(window_)) delete window_;
  window_ = nullptr;
  engine_.reset();
}

void UiShell::showWindow() {
  try {
    platform::showWindow(window_);
  } catch (const std::exception& e) {
    qWarning().noquote() << "windowManager.show failed:" << e.what();
  }
}

namespace {
// Every engine that shows the client's pages (the application's, and the
// test windows'): a locale switch refreshes them all.
QList<QPointer<QQmlEngine>>& engines() {
  static QList<QPointer<QQmlEngine>> list;
  return list;
}
}  // namespace

void UiShell::setLocale(const QString& locale) {
  const QString before = Tr::locale();
  Tr::setLocale(locale);
  if (Tr::locale() == before) return;
  engines().removeAll(nullptr);
  for (const QPointer<QQmlEngine>& e : engines()) e->retranslate();
}

void UiShell::hideWindow() { platform::hideWindow(window_); }

void UiShell::exposeContext(QQmlEngine& engine) {
  engines().removeAll(nullptr);
  if (!engines().contains(&engine)) engines().append(&engine);
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlContext* ctx = engine.rootContext();
  ctx->setContextProperty("Feedback", &UiFeedback::instance());
  ctx->setContextProperty("RootNavigator", Navigation::root());
  ctx->setContextProperty("NestedNavigator", Navigation::nested());
  ctx->setContextProperty("Shell", &UiShell::instance());
  static TrBridge* tr = new TrBridge;
  ctx->setContextProperty("Tr", tr);
  const auto& named = UiShell::instance().contextObjects_;
  for (auto it = named.begin(); it != named.end(); ++it) ctx->setContextProperty(it.key(), it.value().data());
}

void UiShell::setContextObject(const QString& name, QObject* object) {
  if (object)
    contextObjects_.insert(name, object);
  else
    contextObjects_.remove(name);
  if (engine_) engine_->rootContext()->setContextProperty(name, object);
}

namespace {
QHash<QString, QUrl>& chromeSlots() {
  static QHash<QString, QUrl> table;
  return table;
}
}  // namespace

void UiShell::setChromeSlot(const QString& name, const QUrl& url) {
  if (url.isEmpty())
    chromeSlots().remove(name);
  else
    chromeSlots().insert(name, url);
}

QString UiShell::chromeSlot(const QString& name) const { return chromeSlots().value(name).toString(); }

bool UiShell::startApplication(const BootResult& result) {
  const QString locale = result.locale.isEmpty() ? QStringLiteral("zh_TW") : result.locale;
  Tr::setLocale(locale);
  static TableTranslator* translator = new TableTranslator;
  QCoreApplication::installTranslator(translator);

  engine_ = std::make_unique<QQmlApplicationEngine>();
  exposeContext(*engine_);
  engine_->load(QUrl(QStringLiteral("qrc:/qt/qml/Brimo/Main.qml")));
  if (engine_->rootObjects().isEmpty()) return false;
  window_ = qobject_cast<QWindow*>(engine_->rootObjects().first());
  Navigation::offAllNamed(AppPages::kInitialRoute);
  P::info("boot: application started, route " + AppPages::kInitialRoute + ", locale " + locale);
  // The splash shows the window; when the boot did not hide it, show it now.
  if (!result.windowHidden) showWindow();
  return true;
}

QQuickWindow* UiShell::createBootErrorWindow(QQmlEngine& engine, const BootError& error,
                                             const QString& localeTag, QObject** modelOut) {
  auto* model = new BootErrorModel(error, localeTag, &engine);
  if (modelOut) *modelOut = model;
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Brimo/BootErrorWindow.qml")));
  QObject* obj =
      component.createWithInitialProperties({{"errorModel", QVariant::fromValue<QObject*>(model)}});
  if (!obj) {
    qWarning().noquote() << component.errorString();
    return nullptr;
  }
  return qobject_cast<QQuickWindow*>(obj);
}

bool UiShell::startBootError(const BootError& error, const QString& localeTag) {
  engine_ = std::make_unique<QQmlApplicationEngine>();
  exposeContext(*engine_);
  QQuickWindow* w = createBootErrorWindow(*engine_, error, localeTag);
  if (!w) return false;
  window_ = w;
  P::info("boot: boot error screen, stage " + bootErrorTypeName(error.type));
  try {
    platform::showWindow(w);
  } catch (const std::exception& e) {
    qWarning().noquote() << "BootErrorScreen: windowManager.show failed:" << e.what();
  }
  return true;
}
