// The kernel's counts of bytes a TCP socket has sent and had acknowledged. Kept apart: the
// kernel's tcp_info is newer than the C library's, and the two headers
// cannot meet in one file.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace socks5tun {

uint64_t TcpBytesSent(int fd) {
  tcp_info i{};
  socklen_t l = sizeof i;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &i, &l) != 0) return 0;
  return i.tcpi_bytes_sent;
}

uint64_t TcpBytesAcked(int fd) {
  tcp_info i{};
  socklen_t l = sizeof i;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &i, &l) != 0) return 0;
  return i.tcpi_bytes_acked;
}

}  // namespace socks5tun
