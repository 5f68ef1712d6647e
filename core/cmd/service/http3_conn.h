// The tunnel over HTTP/3: the handshake is a POST, then packets travel as
// frames (clear 16-byte header, encrypted payload) on the bidirectional
// stream the server opens after answering.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cmd/service/serve_conn.h"
#include "pkg/encry/gob.h"
#include "pkg/h3conn/h3conn.h"
#include "pkg/lifecycle/wait_group.h"

namespace service {

class Http3Conn : public ServeConn, public std::enable_shared_from_this<Http3Conn> {
 public:
  struct Options {
    std::chrono::milliseconds readIdle{30000};     // re-armed read deadline
    std::chrono::milliseconds streamLimit{15000};  // wait for the server's stream
    size_t queueCap = 100;
    // TLS server name of every connection; the setting BRIMO_TUNNEL_TLS_SNI
    // when not given.
    std::optional<std::string> serverName;
    // PEM trust anchors: when set, the server's certificate must chain to
    // them and match the server name. The setting BRIMO_TUNNEL_TLS_CA when
    // not given; empty means no verification.
    std::optional<std::string> caFile;
  };

  static std::shared_ptr<Http3Conn> NewHttp3Conn(std::shared_ptr<encry::Gob> gob);
  static std::shared_ptr<Http3Conn> NewHttp3Conn(std::shared_ptr<encry::Gob> gob, Options opt);
  ~Http3Conn() override;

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
  // Returns once every thread this transport started (reader, writer,
  // closed notice) has ended; after Close, and never on one of them.
  void Wait();

  uint64_t Dropped() const { return drop_.load(); }
  // Read deadlines that passed on the current stream and were set anew.
  uint64_t ReadRearms() const { return readRearms_.load(); }
  int64_t ClockOffsetSeconds() const { return clockOffsetSeconds_.load(); }

  // Bounded packet queue with close, shared by Send and the writer, which
  // takes several packets at once.
  class Queue {
   public:
    explicit Queue(size_t cap) : cap_(cap) {}
    // False when full or closed; *closed tells which.
    bool TryPush(packet::Packet p, bool* closed);
    // Blocks until packets are queued, then moves the first max of them
    // into *out (in order); false once closed and empty.
    bool PopAll(std::vector<packet::Packet>* out, size_t max);
    void Close();
    void Drain();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<packet::Packet> q_;
    bool waiting_ = false;  // the writer sleeps in PopAll
    size_t cap_;
    bool closed_ = false;
  };

 private:
  Http3Conn(std::shared_ptr<encry::Gob> gob, Options opt);
  void ReaderLoop(std::shared_ptr<h3conn::Conn> c);
  void WriterLoop(std::shared_ptr<Queue> q);
  void Dispatch(packet::Packet p);
  bool CloseIfCurrent(const std::shared_ptr<h3conn::Conn>& c, bool notify);
  errs::Error CloseTaken(std::shared_ptr<h3conn::Conn> c, std::shared_ptr<Queue> q, bool notify);

  std::atomic<uint64_t> up_{0};
  std::atomic<uint64_t> down_{0};
  std::shared_ptr<h3conn::Conn> conn_;
  std::shared_ptr<Queue> wch_;
  bool closed_ = true;
  // Shared so that dispatch copies a pointer, not the handler.
  std::map<uint16_t, std::shared_ptr<const PacketHandler>> handler_;
  std::shared_mutex mutex_;
  std::shared_ptr<encry::Gob> gob_;
  std::atomic<uint64_t> drop_{0};
  std::atomic<uint64_t> readRearms_{0};
  std::atomic<int64_t> clockOffsetSeconds_{0};
  Options opt_;
  // The threads hold the transport, so the count is kept by them too.
  std::shared_ptr<utils::WaitGroup> threads_ = std::make_shared<utils::WaitGroup>();
};

}  // namespace service
