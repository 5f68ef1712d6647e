// HttpServer: the core's only listening socket, plain HTTP/1.1 on
// 127.0.0.1. It serves the client link at "/", the probes, the key, the
// client log sink and "/exit"; every other path gets a decoy error page.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/interfaces/interfaces.h"
#include "base/errs.h"
#include "pkg/lifecycle/wait_group.h"

namespace controller {

class ConnTable;  // the connections Listen serves

// Requests from web pages must not drive the core: a request naming another
// Host (DNS rebinding), a foreign Origin or cross-site browser fetch metadata
// is refused. A request without any Host field (HTTP/1.0) comes from no
// browser page and is served.
struct RequestOrigin {
  std::optional<std::string_view> host;  // "Host" header, none when absent
  std::optional<std::string_view> origin;
  std::optional<std::string_view> sec_fetch_site;
};
bool RequestAllowed(const RequestOrigin& r, int port);

// An accept failure that passes (out of descriptors or memory, a connection
// that died in the queue, a signal): the loop backs off and goes on. Any
// other failure means the listener is gone for good.
bool AcceptErrorIsTemporary(int err);

// Bounds of the endpoint, so that idle or slow clients pin neither threads
// nor memory. Over the connection cap the connection waiting longest for its
// request is closed to make room; when every connection is being served the
// new one is refused.
struct HttpLimits {
  size_t maxConnections = 128;
  std::chrono::milliseconds headerLimit{10000};  // from accept or the previous answer
  std::chrono::milliseconds bodyLimit{10000};    // from the end of the headers
  std::chrono::milliseconds serveLimit{30000};   // handling and writing one answer
};

// The decoy page: 161 bytes, served with "Server: nginx/1.10.3".
extern const char kForbiddenPage[];

class HttpServer {
 public:
  explicit HttpServer(interfaces::ProcessHandler* handler);
  // Stops, then waits for the connection workers and the UI-connected hooks
  // still running.
  ~HttpServer();
  // "127.0.0.1:PORT"; blocks while serving, returns only a failure, or
  // "http: Server closed" after Stop.
  errs::Error Listen(const std::string& addr);
  // Ends Listen and cuts every connection, so that the workers end; Listen
  // may not be called after it. Any thread, any number of times.
  void Stop();
  const std::string& TimeStr() const { return timeStr_; }

  // What "/exit" runs once its "OK" is on the wire (default: ShutdownAndExit).
  void SetExitAction(std::function<void()> f) { exit_action_ = std::move(f); }
  // Runs once the port is this process's, before the first connection is
  // served (the start-up repair: a core that cannot bind repairs nothing).
  void SetOnListening(std::function<void()> f) { on_listening_ = std::move(f); }
  void SetLimits(const HttpLimits& l) { limits_ = l; }

 private:
  interfaces::ProcessHandler* handler_;
  std::string timeStr_;
  std::function<void()> exit_action_;
  std::function<void()> on_listening_;
  HttpLimits limits_;
  std::mutex stopMu_;
  bool stopped_ = false;
  int listenFd_ = -1;               // while Listen accepts on it
  std::weak_ptr<ConnTable> table_;  // Listen's connections
  utils::WaitGroup hooks_;          // OnUIConnected runs, one thread each
  utils::WaitGroup workers_;        // the connection workers (they hold the table, not the server)
};

std::unique_ptr<HttpServer> NewHttpServer(interfaces::ProcessHandler* handler);

}  // namespace controller
