/*
 * Chooses the API domain by pinging many candidates at once and storing the first that answers
 * "ok" in net::currentApiDomain(). findLocalDomain starts one probe per domain, and the probes
 * share a Plan that records the outcome once and wakes the waiting caller. findAvailableDomain
 * goes a step further: it downloads encrypted domain lists, merges their entries into
 * Conf::domainloca() and hands that list to findLocalDomain. Both return false when no domain
 * answers in time.
 */
#include "app/core/services/Apiurl.h"

#include "app/utils/text/JsonText.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <qcoro/qcorosignal.h>

#include "app/config/Conf.h"
#include "app/core/async/SharedCompletion.h"
#include "app/core/net/HttpClient.h"
#include "app/core/net/NetClient.h"
#include "app/core/services/Api.h"
#include "app/core/services/ApiPaths.h"
#include "app/utils/log/P.h"

namespace services {

namespace {
int gProbeMs = 7000, gBudgetMs = 10000, gFetchMs = 7000;

using text::dedupe;

std::shared_ptr<net::HttpClient> shortClient(int connectMs, int receiveMs) {
  net::ClientOptions o;
  o.connectTimeoutMs = connectMs;
  o.receiveTimeoutMs = receiveMs;
  // deleteLater puts the destruction off until the event loop runs again, so the last reference
  // may be dropped inside a coroutine that the client itself has just resumed.
  return std::shared_ptr<net::HttpClient>(new net::HttpClient(o), [](net::HttpClient* c) {
    c->close();
    c->deleteLater();
  });
}

QString describeProbeError(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const net::TransportError& t) {
    QString s = "TransportError type=" + net::kindName(t.kind);
    if (t.reply) {
      s += " status=" + QString::number(t.reply->status);
      if (!t.reply->raw.isEmpty()) s += " data=" + Apiurl::_shortData(QString::fromUtf8(t.reply->raw));
    }
    return s + " message=" + t.text();
  } catch (const std::exception& x) {
    return QString::fromUtf8(x.what());
  } catch (...) {
    return "unknown failure";
  }
}

// Needs a non-null pointer, because rethrow_exception has nothing to throw otherwise. probe asks
// this only when it has no reply, which means its catch block has stored an exception.
bool isCancel(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const net::TransportError& t) {
    return t.kind == net::ErrorKind::cancelled;
  } catch (...) {
    return false;
  }
}

// Shared by the probes and findLocalDomain through shared_ptr, so the tokens stay valid for a
// request that is still open when the plan has ended. running counts the probes that have not
// reported yet.
struct Plan {
  CompletionSignal done;
  bool finished = false;
  bool result = false;
  int running = 0;
  std::vector<std::unique_ptr<net::CancelToken>> tokens;

  void complete(bool r) {
    // The first outcome stands and later calls do nothing. result is set before the signal goes
    // out, since the waiter may resume inside the emit and read it.
    if (finished) return;
    finished = true;
    result = r;
    emit done.finished();
  }
  void cancelOthers(size_t except, const QString& reason) {
    for (size_t i = 0; i < tokens.size(); ++i)
      if (i != except && !tokens[i]->isCancelled()) tokens[i]->cancel(reason);
  }
};

// One probe; the 7 s limit reports a failure and leaves the request to its
// token and the client's close.
QCoro::Task<void> probe(std::shared_ptr<Plan> plan, std::shared_ptr<net::HttpClient> client, size_t index,
                        QString domain, QString url) {
  // The parameters are taken by value because this coroutine goes on after its caller's loop has
  // moved on; a reference to the loop's url would dangle after the first suspension.
  QElapsedTimer started;
  started.start();
  auto reported = std::make_shared<bool>(false);
  // Counts this probe once, whether the timer or the reply comes first. With three domains running
  // goes 3, 2, 1, 0, and the step to 0 ends the plan as failed unless a success has already
  // completed it.
  auto finishOne = [plan, reported] {
    if (*reported) return false;
    *reported = true;
    if (--plan->running == 0) plan->complete(false);
    return true;
  };
  QTimer hard;
  hard.setSingleShot(true);
  QObject::connect(&hard, &QTimer::timeout, [&] {
    if (*reported || plan->finished) return;
    P::info("[Apiurl] local domain failed: " + domain + " elapsed=" + QString::number(started.elapsed()) +
            "ms err=hard-timeout:" + QString::number(gProbeMs) + "ms");
    finishOne();
  });
  hard.start(gProbeMs);
  std::exception_ptr failure;
  std::optional<net::Reply> reply;
  try {
    reply = co_await client->get(url, plan->tokens[index].get(), true);
  } catch (...) {
    failure = std::current_exception();
  }
  hard.stop();
  // After the hard limit the probe has been counted as failed, so even a late "ok" is dropped here
  // and cannot win the plan.
  if (*reported) co_return;
  const qint64 elapsed = started.elapsed();
  if (reply && reply->status == 200 && Apiurl::_isPingOk(reply->raw)) {
    if (!plan->finished) {
      // The domain is stored before complete(), because the emit can resume findLocalDomain and
      // its caller, who expect the new domain to be in place. The finished check above keeps a
      // second "ok" from replacing the winner.
      net::currentApiDomain() = Api::_normalizeDomain(domain);
      P::info("[Apiurl] local domain ok: " + domain + " elapsed=" + QString::number(elapsed) + "ms");
      plan->complete(true);
      // Comes after complete(), so a probe that is woken by its cancellation already finds the
      // plan finished.
      plan->cancelOthers(index, "another API domain succeeded");
    }
  } else if (reply) {
    P::info("[Apiurl] local domain bad response: " + domain + " status=" + QString::number(reply->status) +
            " elapsed=" + QString::number(elapsed) +
            "ms data=" + Apiurl::_shortData(QString::fromUtf8(reply->raw)));
  } else if (!isCancel(failure)) {
    P::info("[Apiurl] local domain failed: " + domain + " elapsed=" + QString::number(elapsed) +
            "ms err=" + describeProbeError(failure));
  }
  finishOne();
}
}  // namespace

void Apiurl::setLimits(int probeMs, int budgetMs, int fetchMs) {
  gProbeMs = probeMs;
  gBudgetMs = budgetMs;
  gFetchMs = fetchMs;
}

bool Apiurl::_isPingOk(const QByteArray& body) { return QString::fromUtf8(body).trimmed().toLower() == "ok"; }

QString Apiurl::_shortData(const QString& text) {
  static const QRegularExpression ws(R"(\s+)");
  QString t = text;
  t.replace(ws, " ");
  t = t.trimmed();
  // Text of 121 characters or more becomes 120 characters plus "...", 123 in total.
  return t.size() > 120 ? t.left(120) + "..." : t;
}

QStringList Apiurl::_orderedProbeDomains(const QStringList& given) {
  // The domain in use goes first, then the built-in ones, then the given ones. The given ones are
  // added as they are, so the caller must have normalized them. The order decides which probe
  // starts first, not which one wins.
  QStringList all{Api::_normalizeDomain(net::currentApiDomain())};
  for (const QString& d : Conf::builtinDomains()) all << Api::_normalizeDomain(d);
  all << given;
  return dedupe(all);
}

void Apiurl::_mergeFallbackDomains(const QStringList& list) {
  // Normalizes each entry, since findAvailableDomain passes remote entries in raw form. The result
  // replaces the stored list and stays there even if no domain answers later.
  QStringList all;
  for (const QString& d : Conf::domainloca()) all << Api::_normalizeDomain(d);
  for (const QString& d : list) all << Api::_normalizeDomain(d);
  for (const QString& d : Conf::builtinDomains()) all << Api::_normalizeDomain(d);
  Conf::domainloca() = dedupe(all);
}

QCoro::Task<bool> Apiurl::findLocalDomain(QStringList domains, OnProbe onProbe) {
  QStringList given;
  for (const QString& d : domains) {
    const QString n = Api::_normalizeDomain(d);
    if (!n.isEmpty()) given << n;
  }
  // Without a usable given domain nothing is probed, not even the built-in ones, and the stored
  // list stays unchanged.
  if (given.isEmpty()) co_return false;
  _mergeFallbackDomains(given);
  const QStringList plan = _orderedProbeDomains(given);

  auto client = shortClient(2000, 5000);
  auto state = std::make_shared<Plan>();
  // The count and the tokens must be complete before the first probe starts. If running grew with
  // each start, a first probe that failed at once would take it from 1 to 0 and end the plan
  // before the others began.
  state->running = int(plan.size());
  for (int i = 0; i < plan.size(); ++i) state->tokens.push_back(std::make_unique<net::CancelToken>());
  P::info("[Apiurl] local domain probe plan total=" + QString::number(plan.size()) +
          " domains=" + plan.join(","));
  std::vector<QCoro::Task<void>> probes;
  for (int i = 0; i < plan.size(); ++i) {
    if (onProbe) onProbe(plan[i], i + 1, int(plan.size()));
    const QString url = "https://" + plan[i] + ApiPaths::apiPing;
    P::info("[Apiurl] local domain probe start " + QString::number(i + 1) + "/" +
            QString::number(plan.size()) + ": " + url);
    // A QCoro task starts running when it is created, so the requests are under way together and
    // not one after another.
    probes.push_back(probe(state, client, size_t(i), plan[i], url));
  }

  // A plan that ended during the loop above has already emitted its signal. Waiting for it now
  // would never end, as the budget timer does nothing once the plan is finished.
  if (!state->finished) {
    QTimer budget;
    budget.setSingleShot(true);
    QObject::connect(&budget, &QTimer::timeout, [state] {
      if (state->finished) return;
      P::info("[Apiurl] local domain probe budget exhausted");
      state->complete(false);
      // size_t(-1) matches no index, so no token is spared.
      state->cancelOthers(size_t(-1), "API probe budget exhausted");
    });
    budget.start(gBudgetMs);
    co_await qCoro(&state->done, &CompletionSignal::finished);
  }
  const bool result = state->result;
  client->close();
  co_return result;
}

std::optional<net::Json> Apiurl::getDataPro(const QByteArray& body) {
  // An absent plaintext gives none, while bad content throws; fetchList catches that and logs the
  // source as failed.
  const auto plain = Api::decryptki(body, Api::domainListKeyText(), Api::domainListIvText());
  if (!plain) return std::nullopt;
  net::Json j = ::text::parseJson<net::Json>(plain->toStdString());
  if (j.is_discarded()) throw std::runtime_error("remote domain list is not JSON");
  if (!j.is_object()) throw std::runtime_error("remote domain list is not a map");
  return j;
}

namespace {
// The list of one source, or none.
QCoro::Task<std::optional<net::Json>> fetchList(QString url, std::shared_ptr<net::HttpClient> client,
                                                int limitMs) {
  P::info("[Apiurl] fetch remote domain list: " + url);
  // Declared before the timer so that it outlives it in the coroutine frame; as context object it
  // also ends the connection when it goes.
  net::CancelToken token;
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &token,
                   [&token, limitMs] { token.cancel("hard-timeout:" + QString::number(limitMs) + "ms"); });
  limit.start(limitMs);
  std::exception_ptr failure;
  try {
    const net::Reply reply = co_await client->get(url, &token, true);
    limit.stop();
    if (reply.status == 200 && !reply.raw.isEmpty()) {
      // The code must be a JSON number: 200 passes, "200" in quotes does not. A missing data field
      // becomes null, fails the array check and ends in the catch below.
      const auto doc = Apiurl::getDataPro(reply.raw);
      if (doc && doc->contains("code") && doc->at("code").is_number() &&
          doc->at("code").get<double>() == 200) {
        const net::Json& data = doc->contains("data") ? doc->at("data") : net::Json();
        if (!data.is_array()) throw std::runtime_error("remote domain list data is not a list");
        co_return data;
      }
      P::info("[Apiurl] remote domain list invalid: " + url);
    }
    P::info("[Apiurl] remote domain list bad response: " + url + " status=" + QString::number(reply.status));
    co_return std::nullopt;
  } catch (...) {
    // Failures end here as an empty result, so one bad source does not keep findAvailableDomain
    // from using the others.
    failure = std::current_exception();
  }
  P::info("[Apiurl] remote domain list failed: " + url + " err=" + net::errorText(failure));
  co_return std::nullopt;
}
}  // namespace

QCoro::Task<bool> Apiurl::findAvailableDomain(QStringList sources,
                                              std::function<void(const QString&)> onFail) {
  auto client = shortClient(3000, 5000);
  QStringList urls;
  for (const QString& s : sources)
    if (!s.trimmed().isEmpty()) urls << s.trimmed();
  std::vector<QCoro::Task<std::optional<net::Json>>> fetches;
  // The fetches run side by side and are awaited in source order: three that take 5 s each cost
  // about 5 s, not 15. With the default limits, fetching and probing add up to roughly 7 + 10 = 17
  // s before onFail.
  for (const QString& u : urls) fetches.push_back(fetchList(u, client, gFetchMs));
  QStringList found;
  for (auto& f : fetches) {
    const auto list = co_await f;
    if (!list) continue;
    for (const net::Json& item : *list)
      if (item.is_string()) found << QString::fromStdString(item.get<std::string>());
  }
  if (!found.isEmpty()) {
    _mergeFallbackDomains(found);
    // Probes the whole merged list, not just the entries found now.
    if (co_await findLocalDomain(Conf::domainloca())) {
      client->close();
      co_return true;
    }
    P::info("[Apiurl] remote domain list has no usable domain");
  }
  if (onFail) onFail(translate("splash_err_5"));
  client->close();
  co_return false;
}

}  // namespace services
