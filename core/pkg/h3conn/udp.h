// The session's UDP socket with datagrams moved in batches: many equal-size
// datagrams handed to the kernel in one send (segmentation offload), and
// runs of datagrams taken in one receive (receive offload; USO and URO on
// Windows). Each falls back to one datagram per call where the socket
// refuses it. Not for use outside pkg/h3conn.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace h3conn {

class DatagramSocket {
 public:
  // Most datagrams in one send (the kernel takes up to 64).
  static constexpr size_t kMaxSegments = 64;
  // Most bytes in one send: what one UDP length can carry (IPv4).
  static constexpr size_t kMaxSend = 65507;
  // Largest datagram handed to one receive: a whole coalesced run.
  static constexpr size_t kMaxRead = 65536;

  // Takes a connected, non-blocking UDP socket (not owned) and turns on
  // receive offload where the socket allows it.
  explicit DatagramSocket(int fd);

  // Sends len bytes holding datagrams of seg bytes each, back to back (the
  // last may be shorter), in as few sends as the kernel takes. A full
  // socket buffer waits a little, then the datagrams are dropped (QUIC
  // retransmits). Empty on success, else the error.
  std::string Send(const uint8_t* data, size_t len, size_t seg);

  // One receive into buf (kMaxRead bytes): the byte count, 0 when nothing
  // waits (or an empty datagram came), or -errno. *seg is the size of each datagram in it (the last may
  // be shorter); a plain receive gives one datagram, seg == the count.
  ssize_t Receive(uint8_t* buf, size_t* seg);

  bool segmenting() const { return gso_; }
  bool coalescing() const { return gro_; }

 private:
  // 0 on success; else errno of the failed send.
  int SendOnce(const uint8_t* data, size_t len, size_t seg);
  int SendEach(const uint8_t* data, size_t len, size_t seg);

  int fd_;
  bool gso_ = true;
  bool gro_ = false;
};

}  // namespace h3conn
