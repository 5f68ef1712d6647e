/*
 * Carries messages between one client and the request handler with two loops. Read decodes text
 * frames and passes them to the handler; Send queues replies under mu_ and Write drains them to
 * the transport. Close ends both sides: it marks the queue closed, wakes the writer and closes the
 * transport. Threads started through Spawn hold the link and are counted, so Wait can tell when
 * the handler is no longer in use.
 */
#include "cmd/local/websocket_conn.h"

#include <chrono>
#include <thread>

#include "pkg/elog/elog.h"
#include "base/settings.h"
#include "pkg/ctlframe/control_frame.h"
#include "pkg/lifecycle/panic_handler.h"

namespace local {

std::optional<std::string> Ase256Decode(std::string_view frame) {
  // Read once, at the first frame decoded; a later change of the setting has no effect in this
  // process.
  static const std::string pass = settings::Get(settings::kControlPassphrase, "730648192qwtvnpzrxmly");
  return utils::Ase256DecodeWith(frame, pass);
}

WebSocketConn::WebSocketConn(std::unique_ptr<WsTransport> conn, interfaces::ProcessHandler* handler,
                             Decoder decoder)
    : conn_(std::move(conn)), handler_(handler), decoder_(std::move(decoder)) {
  name_ = conn_->RemoteAddr();
  name_.append("->").append(conn_->LocalAddr());
}

WebSocketConn::~WebSocketConn() = default;

template <class F>
void WebSocketConn::Spawn(F f) {
  // The captured self keeps the link alive while f runs, as f itself holds only a raw this. It
  // needs a shared_ptr owner, hence the factory.
  utils::WaitGroup::Go(threads_, [self = shared_from_this(), f = std::move(f)] { f(); });
}

void WebSocketConn::Wait() { threads_->Wait(); }

std::shared_ptr<WebSocketConn> WebSocketConn::NewWebSocketConn(std::unique_ptr<WsTransport> conn,
                                                               interfaces::ProcessHandler* handler,
                                                               Decoder decoder) {
  return std::shared_ptr<WebSocketConn>(new WebSocketConn(std::move(conn), handler, std::move(decoder)));
}

std::string WebSocketConn::String() { return name_; }

bool WebSocketConn::IsClosed() {
  std::lock_guard lk(mu_);
  return closed_;
}

void WebSocketConn::Send(std::string msg) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || wch_closed_) return;
    if (wch_.size() < kQueueCapacity && wch_bytes_ < kQueueBytes) {
      wch_bytes_ += msg.size();
      wch_.push_back(std::move(msg));
      cv_.notify_one();
      return;
    }
  }
  // A client that stops reading makes every later event take this way.
  static elog::Rare full(elog::kWarn);
  full.Write("local ws send: write channel full, dropping packet");
}

errs::Error WebSocketConn::Close(bool notify) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    // The empty message makes the writer report ClientClosed after the replies queued before it.
    // With 2000 waiting it is left out, and wch_closed_ alone ends the writer once the queue is
    // drained.
    if (wch_.size() < kQueueCapacity) wch_.emplace_back();  // close sentinel
    wch_closed_ = true;
    cv_.notify_all();
  }
  // Done outside the lock, so Send and IsClosed need not wait for the transport; closed_ is
  // already set, so a second caller has returned above.
  errs::Error err = conn_->Close();
  if (notify) {
    Spawn([this] {
      auto self = shared_from_this();
      utils::RunGuarded([&] { handler_->OnClosed(self, false); });
    });
  }
  return err;
}

namespace {
bool IsEndOrClose(const errs::Error& e) { return e.Is(errs::kEOF) || e.Is(errs::kClosed); }
}  // namespace

void WebSocketConn::Read() {
  auto self = shared_from_this();
  auto started = std::chrono::steady_clock::now();
  utils::RunGuarded([&] {
    for (;;) {
      auto msg = conn_->ReadMessage();
      if (!msg.ok()) {
        errs::Error e = msg.error();
        // Only a link that fails within 30 s of the reader's start is reported here; later errors
        // just end the loop.
        if (std::chrono::steady_clock::now() - started <= std::chrono::seconds(30)) {
          if (IsEndOrClose(e))
            handler_->ClientClosed(self);
          else
            elog::Error(String(), ",conn read exception:", e);
        }
        break;
      }
      if (!msg->text) continue;  // binary frames from the client mean nothing
      auto plain = decoder_(msg->data);
      // The throw leaves the loop but is stopped by RunGuarded, so the Close below still runs.
      if (!plain) throw utils::Panic("crypto/cipher: input not full blocks");
      handler_->OnRequest(*plain, self);
    }
  });
  // Does nothing if the link was closed before, so OnClosed is not started twice.
  Close(true);
}

void WebSocketConn::Write() {
  auto self = shared_from_this();
  utils::RunGuarded([&] {
    for (;;) {
      std::string m;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !wch_.empty() || wch_closed_; });
        if (wch_.empty()) return;  // closed and drained
        m = std::move(wch_.front());
        wch_.pop_front();
        wch_bytes_ -= m.size();
      }
      if (m.empty()) {
        handler_->ClientClosed(self);
        return;
      }
      // Written without holding mu_, so a client that reads slowly does not block Send.
      if (auto e = conn_->WriteBinary(m)) {
        if (!IsEndOrClose(e)) elog::Error(String(), ",conn write exception:", e);
        return;
      }
    }
  });
}

void WebSocketConn::Start() {
  Spawn([this] { Read(); });
  Spawn([this] { Write(); });
}

}  // namespace local
