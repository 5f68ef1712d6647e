// The tunnel transport interface: the session drives a WebSocket or an
// HTTP/3 transport through it, and reconnects through the same object.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <strings.h>
#include <utility>

#include "base/errs.h"
#include "pkg/packet/packet.h"

namespace service {

// Header names compare without regard to case; the set has no order.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};
using HeaderSet = std::map<std::string, std::string, HeaderNameLess>;

class ServeConn;
// Runs on the transport's reader (or its notification task for a command 5
// the transport makes itself).
using PacketHandler = std::function<void(packet::Packet, ServeConn&)>;

class ServeConn {
 public:
  virtual ~ServeConn() = default;
  // Closes the current connection once; with notify the command-5 handler
  // gets a closed-connection packet afterwards.
  virtual errs::Error Close(bool notify) = 0;
  virtual errs::Error Connect(const std::string& endpoint, const std::string& user, const std::string& pwd,
                              const std::string& sig, const std::string& token, const std::string& deviceId,
                              const std::string& version, const HeaderSet& headers) = 0;
  // Bytes sent and received since the object was made.
  virtual std::pair<uint64_t, uint64_t> GetUpDownBytes() = 0;
  virtual bool IsClosed() = 0;
  // Queues one packet; never reports an error (drops are counted and logged).
  virtual void Send(packet::Packet p) = 0;
  virtual void SetHandler(uint16_t cmd, PacketHandler h) = 0;
  // Starts the reader and the writer of the current connection.
  virtual void StartProcess() = 0;
  // "local->remote" of the current connection, or "<nil-conn>".
  virtual std::string String() = 0;
};

}  // namespace service
