// WebSocketConn: the tunnel transport for "wss://" endpoints. One encrypted
// packet per binary WebSocket message over TLS; a reader decrypts and
// dispatches by command. Send encrypts and frames on the caller's thread and
// queues the frame for the connection's I/O thread, which writes whatever is
// queued in few large TLS writes. Any loss ends with a command-5 packet to
// the session, which reconnects through this same object.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cmd/service/serve_conn.h"
#include "pkg/encry/gob.h"
#include "pkg/lifecycle/wait_group.h"

namespace service {

class WebSocketConn : public ServeConn, public std::enable_shared_from_this<WebSocketConn> {
 public:
  struct Options {
    std::chrono::milliseconds readIdle{35000};
    std::chrono::milliseconds writeLimit{5000};
    std::chrono::milliseconds sendWait{2000};
    std::chrono::milliseconds dialTimeout{5000};
    std::chrono::milliseconds handshakeLimit{15000};
    size_t queueCap = 8192;
    // TLS server name towards IP-literal hosts; the setting
    // BRIMO_TUNNEL_TLS_SNI when not given.
    std::optional<std::string> serverName;
    // Host name lookup; fixedResolver when empty.
    std::function<errs::Result<std::vector<std::string>>(const std::string&)> resolve;
    std::function<int64_t()> now;  // Unix seconds for the handshake clock
  };

  static std::shared_ptr<WebSocketConn> NewWebSocketConn(std::shared_ptr<encry::Gob> gob);
  static std::shared_ptr<WebSocketConn> NewWebSocketConn(std::shared_ptr<encry::Gob> gob, Options opt);
  ~WebSocketConn() override;

  errs::Error Close(bool notify) override;
  errs::Error Connect(const std::string& endpoint, const std::string& user, const std::string& pwd,
                      const std::string& sig, const std::string& token, const std::string& deviceId,
                      const std::string& version, const HeaderSet& headers) override;
  std::pair<uint64_t, uint64_t> GetUpDownBytes() override;
  bool IsClosed() override;
  void Send(packet::Packet p) override;
  void SetHandler(uint16_t cmd, PacketHandler h) override;
  void StartProcess() override;
  std::string String() override;

  uint64_t Dropped() const { return drop_.load(); }
  // Packets queued on the current connection and not yet written.
  size_t Queued();
  int64_t ClockOffsetSeconds() const { return clockOffsetSeconds_.load(); }
  // Returns once every thread this transport started (reader, close and
  // notification tasks, the join of a link dropped on its own I/O thread)
  // has ended; after Close, and never on one of them.
  void Wait();
  // Reader and notification tasks still running (for orderly tests).
  static int LiveTasks();
  // Connections not yet torn down, of every transport object: once one is
  // gone, nothing more comes from it (for orderly tests).
  static int LiveLinks();
  // Write failures handled so far, each counted once its close decision is
  // made (for orderly tests).
  uint64_t WriteFailures() const { return writeFailures_.load(); }

  struct Link;       // one WebSocket connection and its I/O thread
  struct SendQueue;  // the connection's framed packets waiting to be written

 private:
  WebSocketConn(std::shared_ptr<encry::Gob> gob, Options opt);
  void readerLoop(std::shared_ptr<Link> link);
  void writeFailed(std::shared_ptr<Link> link, std::shared_ptr<SendQueue> q, std::string status);
  struct HandlerCache {
    uint64_t version = ~uint64_t{0};
    std::map<uint16_t, PacketHandler> map;
  };
  void dispatch(packet::Packet p, HandlerCache* cache = nullptr);
  bool closeIfCurrent(const std::shared_ptr<Link>& link, const std::shared_ptr<SendQueue>& q, bool notify);
  errs::Error closeLocked(std::unique_lock<std::shared_mutex>& lk, bool notify);
  bool isCurrent(const std::shared_ptr<Link>& link);
  template <class F>
  void spawn(F&& f);

  // Apart: the sending threads count up, the reader counts down.
  alignas(64) std::atomic<uint64_t> up_{0};
  alignas(64) std::atomic<uint64_t> down_{0};
  alignas(64) std::atomic<uint64_t> handlerVersion_{0};  // moves with every SetHandler
  std::shared_ptr<Link> conn_;
  std::shared_ptr<SendQueue> wch_;
  bool closed_ = true;
  std::map<uint16_t, PacketHandler> handler_;
  std::shared_mutex mutex_;
  std::shared_ptr<encry::Gob> gob_;
  std::atomic<uint64_t> drop_{0};
  std::atomic<uint64_t> writeFailures_{0};
  std::atomic<uint32_t> forceClosing_{0};
  std::atomic<int64_t> clockOffsetSeconds_{0};
  Options opt_;
  // The tasks hold the transport, so the count is kept by them too.
  std::shared_ptr<utils::WaitGroup> threads_ = std::make_shared<utils::WaitGroup>();
};

}  // namespace service
