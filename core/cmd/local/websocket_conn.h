// The control link: one WebSocket between the desktop client and the core.
// A reader thread decodes the client's encrypted text frames and hands them
// to the request handler; a writer thread sends queued events as binary
// frames. The WebSocket itself sits behind WsTransport so that this file
// stays free of the HTTP library.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cmd/interfaces/interfaces.h"
#include "pkg/lifecycle/wait_group.h"

namespace local {

class WsTransport {
 public:
  struct Message {
    bool text = false;
    std::string data;
  };
  virtual ~WsTransport() = default;
  // The next message; an error ends the link ("EOF" for an end of stream).
  virtual errs::Result<Message> ReadMessage() = 0;
  virtual errs::Error WriteBinary(std::string_view data) = 0;
  virtual errs::Error Close() = 0;
  virtual std::string RemoteAddr() = 0;
  virtual std::string LocalAddr() = 0;
};

// The control frame decoder with the configured pass phrase.
std::optional<std::string> Ase256Decode(std::string_view frame);

class WebSocketConn : public interfaces::LocalConn, public std::enable_shared_from_this<WebSocketConn> {
 public:
  // Replies wait for the writer up to either bound; past it they are dropped
  // (a client that sends and never reads cannot grow the core). A reply is
  // taken while fewer bytes than the cap wait, so one large answer ("logs")
  // still goes out.
  static constexpr size_t kQueueCapacity = 2000;
  static constexpr size_t kQueueBytes = size_t(4) << 20;
  using Decoder = std::function<std::optional<std::string>(std::string_view)>;

  static std::shared_ptr<WebSocketConn> NewWebSocketConn(std::unique_ptr<WsTransport> conn,
                                                         interfaces::ProcessHandler* handler,
                                                         Decoder decoder = Ase256Decode);
  ~WebSocketConn() override;

  errs::Error Close(bool notify) override;
  bool IsClosed() override;
  void Send(std::string msg) override;
  std::string String() override;

  // The loops; each runs on its own thread (Start launches both).
  void Read();
  void Write();
  void Start();

  // Returns once no thread of the link runs any more (reader, writer and the
  // end report to the handler), so the handler may go. The link must be
  // closed, or its transport ended, for this to return.
  void Wait();

 private:
  WebSocketConn(std::unique_ptr<WsTransport> conn, interfaces::ProcessHandler* handler, Decoder decoder);

  std::unique_ptr<WsTransport> conn_;
  interfaces::ProcessHandler* handler_;
  Decoder decoder_;
  std::string name_;

  std::mutex mu_;  // closed_ and the queue
  std::condition_variable cv_;
  std::deque<std::string> wch_;
  size_t wch_bytes_ = 0;  // queued bytes
  bool wch_closed_ = false;
  bool closed_ = false;
  // The loops. Each holds the link, so the count is kept by them too.
  std::shared_ptr<utils::WaitGroup> threads_ = std::make_shared<utils::WaitGroup>();

  // Runs f on a detached thread counted in threads_.
  template <class F>
  void Spawn(F f);
};

}  // namespace local
