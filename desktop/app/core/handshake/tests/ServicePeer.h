// The fake service API started for one test program: a random 127.x.y.z on
// port 443, a fixed Ed25519 seed whose public half the client trusts, and
// the peer's test CA trusted by the client's HTTP stack.
#pragma once

#include <QByteArray>
#include <QEventLoop>
#include <exception>
#include <optional>
#include <type_traits>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include <qcoro/qcorotask.h>

namespace testpeer {

using Json = nlohmann::ordered_json;

class ServicePeer {
 public:
  // Starts the peer and points the client at it (API domain, CA, verify key).
  // Call after the QCoreApplication exists; throws when the peer cannot start.
  static ServicePeer& get();

  Json control(const QByteArray& method, const QString& path, const Json& body = Json::object());
  void reset() { control("POST", "/reset"); }
  // Queues replies for a path under "/cli/v2".
  void script(const QString& path, const Json& replies) {
    control("POST", "/script", Json{{"path", ("/cli/v2" + path).toStdString()}, {"replies", replies}});
  }
  // Requests seen for a path under "/cli/v2", oldest first.
  Json requests(const QString& path);

  QString host;
  QString verifyKeyB64;
  int controlPort = 0;

 private:
  ServicePeer();
  ~ServicePeer();
  QTemporaryDir dir_;
  QProcess proc_;
};

// Runs a task to its end on a nested event loop and passes its failure on
// (QCoro::waitFor never returns when the task throws).
template <class T>
T run(QCoro::Task<T> t) {
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Value> value;
  std::exception_ptr failure;
  bool done = false;
  QEventLoop loop;
  [](QCoro::Task<T> t, std::optional<Value>& value, std::exception_ptr& failure, bool& done,
     QEventLoop& loop) -> QCoro::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        value = true;
      } else {
        value = co_await std::move(t);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
    loop.quit();
  }(std::move(t), value, failure, done, loop);
  if (!done) loop.exec();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace testpeer
