// Batched datagram send and receive with their one-datagram fallbacks.
#include "pkg/h3conn/udp.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace h3conn {

// Asks the kernel to coalesce incoming datagrams. A refusal is no error: gro_ stays false, and
// Receive then requests no control data and reports one datagram per call.
DatagramSocket::DatagramSocket(int fd) : fd_(fd) {
  int one = 1;
  gro_ = ::setsockopt(fd_, SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0;
}

int DatagramSocket::SendOnce(const uint8_t* data, size_t len, size_t seg) {
  iovec iov{const_cast<uint8_t*>(data), len};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  // Only a buffer longer than seg carries the segment size. A single datagram goes out as a plain
  // send, which is why SendEach works on sockets that refuse segmentation.
  if (len > seg) {
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof(ctl);
    cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    auto size = static_cast<uint16_t>(seg);
    std::memcpy(CMSG_DATA(c), &size, sizeof(size));
  }
  // Interrupts and full buffers share these 16 tries. With up to 50 ms per wait, a blocked socket
  // holds the caller for about 800 ms at most.
  for (int i = 0; i < 16; ++i) {
    if (::sendmsg(fd_, &mh, 0) >= 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    return errno;
  }
  return 0;  // dropped; QUIC retransmits
}

int DatagramSocket::SendEach(const uint8_t* data, size_t len, size_t seg) {
  for (size_t off = 0; off < len; off += seg) {
    int err = SendOnce(data + off, std::min(seg, len - off), seg);
    if (err != 0 && err != ECONNREFUSED) return err;
  }
  return 0;
}

std::string DatagramSocket::Send(const uint8_t* data, size_t len, size_t seg) {
  if (len == 0 || seg == 0) return {};
  int err = 0;
  // One send carries at most kMaxSegments datagrams in one UDP length.
  const size_t piece = std::max<size_t>(1, std::min(kMaxSegments, kMaxSend / seg)) * seg;
  // For seg 1200, 65507 / 1200 gives 54 datagrams, so a piece is 64800 bytes and 64 datagrams
  // leave as 54 and then 10.
  for (size_t off = 0; off < len && (err == 0 || err == ECONNREFUSED); off += piece) {
    size_t n = std::min(piece, len - off);
    if (gso_ && n > seg) {
      err = SendOnce(data + off, n, seg);
      if (err == EINVAL || err == EIO || err == ENOPROTOOPT || err == EOPNOTSUPP) {
        // This socket or its route cannot segment: one datagram per send from now on.
        gso_ = false;
        // The refused send put nothing on the wire, so the same piece is repeated from its start.
        // Overwriting err lets the loop go on to the next piece.
        err = SendEach(data + off, n, seg);
      }
    } else {
      err = SendEach(data + off, n, seg);
    }
  }
  // A refusal is ICMP noise; QUIC recovers or times out.
  if (err == 0 || err == ECONNREFUSED) return {};
  return std::string("sendmsg: ") + std::strerror(err);
}

ssize_t DatagramSocket::Receive(uint8_t* buf, size_t* seg) {
  iovec iov{buf, kMaxRead};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  if (gro_) {
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof(ctl);
  }
  for (;;) {
    ssize_t n = ::recvmsg(fd_, &mh, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -errno;
    }
    *seg = static_cast<size_t>(n);
    // The UDP_GRO control message gives the datagram size of a coalesced run; without one, *seg
    // stays equal to n. For n 4000 and size 1200 the caller splits the buffer into three datagrams
    // of 1200 and one of 400.
    for (cmsghdr* c = gro_ ? CMSG_FIRSTHDR(&mh) : nullptr; c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof(size));
      if (size > 0) *seg = static_cast<size_t>(size);
    }
    return n;
  }
}

}  // namespace h3conn
