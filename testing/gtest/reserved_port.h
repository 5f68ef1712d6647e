// A loopback TCP port that no other program can get while the object lives.
//
// A port found free and then let go can be taken by any other process before
// the program it was meant for binds it (tests of several engineers run at the
// same time on one machine). ReservedPort keeps the socket: it is bound to
// 127.0.0.1 with SO_REUSEADDR and never listens, so
//  - the kernel hands the port to no one else (no bind to port 0, no outgoing
//    connection, no bind without SO_REUSEADDR);
//  - a connection to it is refused, which makes it a safe "nothing listens
//    here" port;
//  - the program under test can listen on it while it is held, as long as it
//    sets SO_REUSEADDR (Asio, Qt's QTcpServer, Python's socketserver and Go
//    all do).
// Keep the object until the program that uses the port has ended.
#pragma once

#include <cstdint>

namespace brimo_gtest {

class ReservedPort {
 public:
  ReservedPort();  // throws std::system_error when no port can be bound
  ~ReservedPort();
  ReservedPort(ReservedPort&& other) noexcept;
  ReservedPort& operator=(ReservedPort&& other) noexcept;
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace brimo_gtest
