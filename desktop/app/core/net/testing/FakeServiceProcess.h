// Test helper: the fake service API on loopback addresses of this test
// process, with its control interface and a session-ready client set-up.
#pragma once

#include <QEventLoop>
#include <QStringList>
#include <optional>
#include <QTemporaryDir>
#include <memory>

#include <qcoro/qcorotask.h>

#include "app/core/async/RunTask.h"
#include "app/core/net/NetErrors.h"
#include "app/core/storage/SessionStore.h"
#include "platform/dataprotect/DataProtect.h"

namespace nettest {

using net::Json;

// A QCoreApplication for the whole test binary; call before any Qt use.
void ensureApp();

// A random loopback address 127.a.b.c no other test process uses.
QString randomLoopback();

class FakeServiceProcess {
 public:
  // The process-wide peer on `hosts` fresh loopback addresses (port 443).
  // The first call also points the client's settings at it: test CA,
  // verification key and the four built-in API domains (unserved addresses).
  static FakeServiceProcess& instance();

  QStringList hosts;         // served API domains
  QStringList deadBuiltins;  // the built-in domains: nothing listens there
  QString ca;
  QString verifyKey;
  int controlPort = 0;

  Json control(const QString& path, const Json& body = Json::object());
  Json get(const QString& path);
  void reset() { control("/reset"); }
  void script(const QString& path, const Json& replies, const QString& host = QString());
  // Requests seen for a path (all when empty).
  std::vector<Json> requests(const QString& path = QString());

  ~FakeServiceProcess();

 private:
  FakeServiceProcess();
  qint64 pid_ = 0;
  QTemporaryDir dir_;
};

// Runs a task to its end on a local event loop; its failure is rethrown.
template <class T>
T run(QCoro::Task<T>&& task) {
  return async::runTask(std::move(task));
}

// A session store over memory preferences and a key-file protection.
struct Stores {
  Stores();
  ~Stores();
  storage::MemoryTypedPrefs prefs;
  QTemporaryDir dir;
  std::unique_ptr<dataprotect::KeyFileDataProtect> protect;
  std::unique_ptr<storage::SessionStore> store;
  std::unique_ptr<storage::DeviceKeys> keys;
};

}  // namespace nettest
