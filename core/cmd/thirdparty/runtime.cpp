/*
 * Puts a Service behind the ThirdPartyService interface that the request handler uses. The factory
 * lets NewService check the share link and returns an adapter that is not started yet; its calls
 * go to the shared Service, and Done turns the queued exit into text.
 */
#include "cmd/thirdparty/runtime.h"

#include <chrono>

#include "cmd/thirdparty/service.h"

namespace thirdparty {
namespace {

class Adapter : public interfaces::ThirdPartyService {
 public:
  explicit Adapter(std::shared_ptr<Service> s) : s_(std::move(s)) {}

  errs::Error Start() override { return s_->Start(); }
  void Stop() override { s_->Stop(); }
  std::string TraceID() override { return s_->TraceID(); }
  std::string RemoteIP() override { return s_->RemoteIP(); }
  LocalSocks GetLocalSocks() override {
    auto l = s_->GetLocalSocks();
    return {l.Endpoint, l.User, l.Password};
  }

  // Blocks until the program exits. A clean exit also gives text, so nullopt means not started
  // yet, or stopped with no result delivered.
  std::optional<std::string> Done() override {
    auto q = s_->Done();
    if (!q) return std::nullopt;
    for (;;) {
      if (auto r = q->Wait(std::chrono::seconds(1)))
        return r->err ? r->err.Text() : std::string("exit status 0");
      // A stop whose kill failed delivers nothing: the watcher must still end.
      if (s_->Stopped()) return std::nullopt;
    }
  }

  bool Stopped() override { return s_->Stopped(); }

 private:
  std::shared_ptr<Service> s_;
};

}  // namespace

interfaces::ThirdPartyFactory NewThirdPartyFactory() {
  return [](const std::string& endpoint) -> errs::Result<std::shared_ptr<interfaces::ThirdPartyService>> {
    auto s = Service::NewService(endpoint);
    if (!s.ok()) return s.error();
    return std::shared_ptr<interfaces::ThirdPartyService>(std::make_shared<Adapter>(*s));
  };
}

}  // namespace thirdparty
