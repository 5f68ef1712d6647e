/*
 * Keeps the state behind the home page: the current route, the power button, the connection status
 * and the figures shown with it. The status itself lives in VpnController and is read and set
 * through here, while starting, stopping and messages go out through the functions in HomeHooks.
 * Page changes come back through NestedRouteObserver, which waits for a frame before the current
 * route is updated. Changed figures emit figuresChanged, which onInit links to displayChanged
 * along with the signals of the other controllers. onClose takes these links down again.
 */
#include "app/modules/home/controllers/HomeController.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>

#include "app/core/async/Clock.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/VpnController.h"
#include "app/i18n/AppTranslation.h"
#include "app/ui/UiShell.h"
#include "app/utils/log/P.h"

using ctl::jget;
using ctl::jhas;
using ctl::jtext;

// ---- NestedRouteObserver

NestedRouteObserver::NestedRouteObserver(std::function<void(const QString&)> cb)
    : onRouteChanged(std::move(cb)) {}

// Returned by reference, so the way of waiting can be replaced by assigning another function.
NestedRouteObserver::Schedule& NestedRouteObserver::afterFrame() {
  static Schedule s = [](std::function<void()> work) {
    auto* window = qobject_cast<QQuickWindow*>(UiShell::instance().window());
    // A window that is not exposed may draw no frames, so waiting for one could last forever; the
    // work then goes to the event loop instead.
    if (window && window->isExposed()) {
      // The connection is shared with its own handler so that the handler can cut it on the first
      // frame; otherwise the work would run again on every later one.
      auto conn = std::make_shared<QMetaObject::Connection>();
      *conn = QObject::connect(window, &QQuickWindow::frameSwapped, window, [conn, work] {
        QObject::disconnect(*conn);
        work();
      });
      // Asks for a frame, since an idle window might not draw one by itself.
      window->update();
      return;
    }
    QTimer::singleShot(0, QCoreApplication::instance(), std::move(work));
  };
  return s;
}

void NestedRouteObserver::didPush(const QString& route, const QString&) { _processRouteChange(route); }
void NestedRouteObserver::didReplace(const QString& route, const QString&) { _processRouteChange(route); }
// After a pop the page below is the current one, so the previous route is reported, not the one
// that left.
void NestedRouteObserver::didPop(const QString&, const QString& previous) {
  if (!previous.isEmpty()) _processRouteChange(previous);
}
void NestedRouteObserver::didRemove(const QString&, const QString& previous) {
  if (!previous.isEmpty()) _processRouteChange(previous);
}

void NestedRouteObserver::_processRouteChange(const QString& name) {
  if (name.isEmpty()) return;
  // The callback is copied because the work runs later, when this observer may already be gone.
  auto cb = onRouteChanged;
  afterFrame()([cb, name] {
    if (cb) cb(name);
  });
}

HomeHooks& HomeHooks::instance() {
  static HomeHooks h;
  return h;
}

// ---- HomeController

HomeController::HomeController() = default;
// Children such as the connect flow read this controller as they go: they go
// first, not in QObject's destructor once this object is half gone.
HomeController::~HomeController() {
  // Direct children only: each of them deletes its own children, so a deeper list would delete
  // those twice.
  qDeleteAll(findChildren<QObject*>(QString(), Qt::FindDirectChildrenOnly));
}

HomeController* HomeController::to() { return Get::find<HomeController>(); }

// Only routes in this list can become current through the observer; the position is used just for
// the log.
const QStringList& HomeController::pageRoutesList() {
  static const QStringList routes = {"/country", "/login",         "/register", "/settings",
                                     "/market",  "/network",       "/web",      "/userinfo",
                                     "/account", "/updatepass",    "/adddns",   "/addnode",
                                     "/addrule", "/notify_center", "/redeem",   "/order_history"};
  return routes;
}

void HomeController::onInit() {
  // The observer holds no pointer back: a report after this controller is
  // gone finds no controller and does nothing.
  routeObserver = std::make_unique<NestedRouteObserver>([](const QString& name) {
    if (HomeController* h = HomeController::to()) h->_handleRouteChanged(name);
  });
  Navigation::nested()->addObserver(routeObserver.get());
  // The page area starts on "/country"; this only repairs a stack that does not.
  async::Clock::instance().later(300, this, [this] { navigateToPage("/country"); });
  if (VpnController* v = VpnController::to()) {
    links_ << connect(v, &VpnController::selectionChanged, this, &HomeController::displayChanged);
    links_ << connect(v, &VpnController::connvpnChanged, this, &HomeController::displayChanged);
    links_ << connect(v, &VpnController::connstatusChanged, this, &HomeController::displayChanged);
  }
  if (AppController* a = AppController::to())
    links_ << connect(a, &AppController::languageChanged, this, &HomeController::displayChanged);
  links_ << connect(&TrLocale::instance(), &TrLocale::changed, this, &HomeController::displayChanged);
  links_ << connect(this, &HomeController::figuresChanged, this, &HomeController::displayChanged);
  UiShell::instance().setContextObject("HomeController", this);
  // The control link is opened last, when the signals are already linked, so status changes that
  // it brings reach displayChanged.
  if (HomeHooks::instance().initWebSocket)
    HomeHooks::instance().initWebSocket(*this);
  else
    P::info("[HomeController] no control link installed");
}

void HomeController::onClose() {
  // The resume is dropped before the socket closes, so no retry or time limit is left running for
  // a page that is going away.
  if (HomeHooks::instance().clearResume) HomeHooks::instance().clearResume(*this);
  daemonResumePending = daemonResumeRunning = daemonResumeStarting = false;
  if (HomeHooks::instance().closeWebSocket) HomeHooks::instance().closeWebSocket(*this);
  for (const auto& c : links_) disconnect(c);
  links_.clear();
  if (routeObserver) Navigation::nested()->removeObserver(routeObserver.get());
  UiShell::instance().setContextObject("HomeController", nullptr);
}

QVariantMap HomeController::allocatedVariant() const { return ctl::toVariant(allocated_).toMap(); }

QVariantList HomeController::connectingListVariant() const {
  QVariantList l;
  for (qint64 m : connectingList_) l << m;
  return l;
}

// ---- rail and navigator

void HomeController::setCurrentRoute(const QString& route) {
  if (route == currentRoute_) return;
  currentRoute_ = route;
  emit currentRouteChanged();
}

void HomeController::updateIndex(const QString& route) {
  // The order matters: navigateToPage does nothing when the route is already the current one, so
  // setting it first would leave the old page in place.
  navigateToPage(route);
  setCurrentRoute(route);
}

void HomeController::upOnEnter(const QString& route) {
  if (hoverRoute_ == route) return;
  hoverRoute_ = route;
  emit hoverRouteChanged();
}

void HomeController::upOnExit() { upOnEnter(QString()); }

void HomeController::navigateToPage(const QString& route) {
  // An empty stack is filled even if the route already matches, which is how the delayed call in
  // onInit repairs it.
  if (route == currentRoute_ && Navigation::nested()->depth() > 0) return;
  Navigation::nested()->offAllNamed(route);
}

// Follows a change that navigation has already made, so it only updates the current route and does
// not navigate again. Names without a leading slash, unknown routes and the present route are
// ignored.
void HomeController::_handleRouteChanged(const QString& name) {
  if (!name.startsWith('/')) return;
  const qsizetype index = pageRoutesList().indexOf(name);
  if (index < 0 || name == currentRoute_) return;
  setCurrentRoute(name);
  P::info(QStringLiteral("路由已变更为: ") + name + QStringLiteral(" (索引: ") + QString::number(index) +
          ")");
}

// ---- power button

void HomeController::buttonVPN(int status) {
  // Presses less than 1.5 seconds after the last accepted one are dropped: after one at 10000 ms,
  // 11000 is ignored and 11500 passes. A dropped press does not extend the wait. The action comes
  // from the status argument; the controller's own status is only logged.
  const qint64 now = async::Clock::instance().nowMs();
  if (lastButtonAt != 0 && now - lastButtonAt < 1500) return;
  lastButtonAt = now;
  VpnController* vpn = VpnController::to();
  const int current = vpn ? vpn->connstatus() : 0;
  P::info("vpn button action=" + QString::number(status) + " status=" + QString::number(current));
  auto clearResume = [this] {
    if (HomeHooks::instance().clearResume) HomeHooks::instance().clearResume(*this);
    daemonResumePending = daemonResumeRunning = daemonResumeStarting = false;
  };
  switch (status) {
    case 0:
      if (HomeHooks::instance().startConnect)
        HomeHooks::instance().startConnect(*this);
      else
        P::warning("[HomeController] no connect flow installed");
      break;
    case 1:
    case 2:
    case 3:
      // The resume is cleared before the stop goes out, otherwise its retry could start the
      // connection again after the user ended it.
      clearResume();
      setConnstatus(4);
      sendMsg(Json::object(), "stop");
      break;
    case 4:
      // A press at 4, while a stop is already under way, does not wait any longer: the status goes
      // to 0 at once and stop is sent again.
      clearResume();
      setConnstatus(0);
      sendMsg(Json::object(), "stop");
      break;
    default: break;
  }
}

// The first status 3 after a connect (fewer than two marks) only reaches the
// tray: a short reconnect right after connecting keeps the panel connected.
void HomeController::setConnstatus(int status) {
  // AppController is told before the test below, so it also learns of a status that is held back
  // from VpnController.
  if (AppController* a = AppController::to()) a->vpnStatus(status);
  VpnController* v = VpnController::to();
  if (status == 2) {
    setConnectingList(true);
  } else if (status == 3 && connectingList_.size() < 2) {
    setConnectingList(true);
    return;
  }
  if (v) v->setConnstatus(status);
}

int HomeController::getConnstatus() const {
  VpnController* v = VpnController::to();
  return v ? v->connstatus() : 0;
}

bool HomeController::getDU() const {
  const int s = getConnstatus();
  return s == 2 || s == 3;
}

// Nothing is returned, so a caller does not learn here whether the message went out; without a
// hook it is dropped with a warning.
void HomeController::sendMsg(const Json& data, const QString& event) {
  if (HomeHooks::instance().sendMsg)
    HomeHooks::instance().sendMsg(*this, event, data);
  else
    P::warning("[HomeController] control link not open, dropped " + event);
}

// Forgets everything tied to the connection but does not touch the status, which callers set
// themselves. With startIntent gone, a later loss of the link starts no resume. The fields are
// written directly so that figuresChanged is emitted once, at the end.
void HomeController::stoped() {
  startIntent.reset();
  if (HomeHooks::instance().clearResume) HomeHooks::instance().clearResume(*this);
  daemonResumePending = daemonResumeRunning = daemonResumeStarting = false;
  daemonResumeConnentTime.reset();
  currentCandidate.reset();
  candidateFailReported = false;
  remoteCandidates = Json::array();
  candidateIndex = 0;
  baseStartData.reset();
  baseConnvpn.reset();
  pubKeyText.clear();
  remoteStartError.reset();
  failoverRunning = false;
  connentTime_ = 0;
  serverIp_ = QStringLiteral("0.0.0.0");
  timeed_.clear();
  allocated_ = Json::object();
  downSpeed_ = uploadSpeed_ = QStringLiteral("-- KB");
  emit figuresChanged();
}

// ---- figures

QString HomeController::formatBytes(qint64 b) {
  // Less than one KB is shown as 0KB. Above that the unit changes at each factor of 1024: 1536
  // gives 1.50KB and 1048576 gives 1.00MB. GB is the largest unit.
  if (b < 1024) return QStringLiteral("0KB");
  if (b < 1024LL * 1024) return QString::number(double(b) / 1024, 'f', 2) + "KB";
  if (b < 1024LL * 1024 * 1024) return QString::number(double(b) / (1024.0 * 1024), 'f', 2) + "MB";
  return QString::number(double(b) / (1024.0 * 1024 * 1024), 'f', 2) + "GB";
}

// 3661000 ms gives 01:01:01. Hours are not wrapped into days, so 100 hours read 100:00:00, and a
// negative span, as after a clock change, gives 00:00:00.
QString HomeController::formatElapsed(qint64 ms) {
  const qint64 s = std::max<qint64>(0, ms / 1000);
  auto two = [](qint64 v) { return QString::number(v).rightJustified(2, '0'); };
  return two(s / 3600) + ":" + two(s / 60 % 60) + ":" + two(s % 60);
}

void HomeController::setDownSpeed(qint64 bytes) {
  downSpeed_ = formatBytes(bytes);
  emit figuresChanged();
}
void HomeController::setUploadSpeed(qint64 bytes) {
  uploadSpeed_ = formatBytes(bytes);
  emit figuresChanged();
}
void HomeController::setServerIp(const QString& ip) {
  serverIp_ = ip;
  emit figuresChanged();
}
void HomeController::setAllocated(const Json& data) {
  allocated_ = data.is_object() ? data : Json::object();
  emit figuresChanged();
}
void HomeController::setConnentTime(qint64 epochMs) {
  connentTime_ = epochMs;
  emit figuresChanged();
}
void HomeController::setTimeed(qint64 nowMs) {
  // Without a connection time the text is empty, and statusDetail then shows the node's kind in
  // its place.
  timeed_ = connentTime_ > 0 ? formatElapsed(nowMs - connentTime_) : QString();
  emit figuresChanged();
}
void HomeController::setConnectingList(const QList<qint64>& marks) {
  connectingList_ = marks;
  emit figuresChanged();
}
// True adds a mark with the present time and false removes all marks; setConnstatus relies on
// their number.
void HomeController::setConnectingList(bool add) {
  if (add)
    connectingList_.append(async::Clock::instance().nowMs());
  else
    connectingList_.clear();
  emit figuresChanged();
}
void HomeController::setDownSpeedText(const QString& text) {
  downSpeed_ = text;
  emit figuresChanged();
}
void HomeController::setUploadSpeedText(const QString& text) {
  uploadSpeed_ = text;
  emit figuresChanged();
}

// ---- names

QString HomeController::twOrEN(const Json& n) const {
  AppController* a = AppController::to();
  const QString l = a ? a->language() : QString();
  // For "cn" the name is looked up as cn, then zh_CN, then tw. Other languages except tw use us if
  // it is present; an unset language uses tw.
  if (l == "cn") {
    if (jhas(n, "cn")) return jtext(jget(n, "cn"));
    if (jhas(n, "zh_CN")) return jtext(jget(n, "zh_CN"));
  } else if (!l.isEmpty() && l != "tw" && jhas(n, "us")) {
    return jtext(jget(n, "us"));
  }
  return jtext(jget(n, "tw"));
}

QString HomeController::nodeTypeLabel(const Json& m) const {
  // The private code is tested first, so such a node keeps its own label even if its type is 2.
  if (m.is_object() && UserController::isPrivateNodeCode(jget(m, "code"))) return Tr::t("home_private_node");
  if (m.is_object() && ctl::safeNum(jget(m, "type")) == 2) return Tr::t("country_t1");
  return Tr::t("home_a8");
}

// Mode 1 gives the node's name, other modes its kind. While connected to a node other than the
// selected one, the name shows both, as in "A(B)" for A selected and B connected, and the kind is
// that of B.
QString HomeController::getName(int mode) const {
  VpnController* v = VpnController::to();
  const Json sel = v ? v->selectedVpn() : Json();
  const Json con = v ? v->connvpn() : Json();
  const int s = v ? v->connstatus() : 0;
  if (!jhas(sel, "name")) return QStringLiteral(" ");
  const QString name = twOrEN(jget(sel, "name"));
  const QString kind = nodeTypeLabel(sel);
  if (!jhas(con, "name") || (s != 2 && s != 3)) return mode == 1 ? name : kind;
  const QString conKind = nodeTypeLabel(con);
  auto code = [](const Json& m) { return jhas(m, "code") ? jtext(jget(m, "code")) : QString(); };
  if (code(sel) == code(con)) return mode == 1 ? name : conKind;
  return mode == 1 ? name + "(" + twOrEN(jget(con, "name")) + ")" : conKind;
}

QString HomeController::getIpAdd() const {
  VpnController* v = VpnController::to();
  const int s = v ? v->connstatus() : 0;
  // The allocated address is shown only at status 2 and for a custom node; otherwise the fixed
  // text stands in.
  if (s == 2 && jhas(allocated_, "ip") && v && ctl::safeNum(v->getConnvpnType()) == 2)
    return jtext(jget(allocated_, "ip"));
  return QStringLiteral("IP ADDRESS");
}

QString HomeController::statusDetail() const {
  VpnController* v = VpnController::to();
  const int s = v ? v->connstatus() : 0;
  // getName gives a single space when nothing is selected; trimming makes it empty, so no stray
  // separator is joined in.
  const QString name = getName(1).trimmed();
  const QString kind = getName(2).trimmed();
  QStringList parts;
  if (!name.isEmpty()) parts << name;
  // While connected, the elapsed time takes the place of the kind, as in "A · 00:01:05".
  if ((s == 2 || s == 3) && !timeed_.isEmpty())
    parts << timeed_;
  else if (!kind.isEmpty())
    parts << kind;
  return parts.join(QStringLiteral(" · "));
}
