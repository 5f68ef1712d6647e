// HttpServer: the core's only listening socket, plain HTTP/1.1 on
// 127.0.0.1. It serves the client link at "/", the probes, the key, the
// client log sink and "/exit"; every other path gets a decoy error page.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/interfaces/interfaces.h"
#include "pkg/errs/errs.h"

namespace controller {

// Requests from web pages must not drive the core: only requests naming
// this endpoint as Host, with no foreign Origin and no cross-site browser
// fetch metadata, are served.
struct RequestOrigin {
  std::string_view host;            // "Host" header
  std::optional<std::string_view> origin;
  std::optional<std::string_view> sec_fetch_site;
};
bool RequestAllowed(const RequestOrigin& r, int port);

// The decoy page: 161 bytes, served with "Server: nginx/1.10.3".
extern const char kForbiddenPage[];

class HttpServer {
 public:
  explicit HttpServer(interfaces::ProcessHandler* handler);
  // "127.0.0.1:PORT"; blocks while serving, returns only a failure.
  errs::Error Listen(const std::string& addr);
  const std::string& TimeStr() const { return timeStr_; }

  // What "/exit" runs once its "OK" is on the wire (default: ShutdownAndExit).
  void SetExitAction(std::function<void()> f) { exit_action_ = std::move(f); }
  // Runs once the port is this process's, before the first connection is
  // served (the start-up repair: a core that cannot bind repairs nothing).
  void SetOnListening(std::function<void()> f) { on_listening_ = std::move(f); }

 private:
  interfaces::ProcessHandler* handler_;
  std::string timeStr_;
  std::function<void()> exit_action_;
  std::function<void()> on_listening_;
};

std::unique_ptr<HttpServer> NewHttpServer(interfaces::ProcessHandler* handler);

}  // namespace controller
