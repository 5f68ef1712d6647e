// Reads tunnel packets framed by their own Len field from a byte stream
// (the HTTP/3 transport's stream).
#pragma once

#include <cstdint>
#include <span>

#include "base/errs.h"
#include "pkg/packet/packet.h"

namespace utils {

// A byte stream: Read returns at least one byte, or an error (an ended stream
// is the error "EOF").
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual errs::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

inline const errs::Error& ErrEOF() {
  static const errs::Error e("EOF", errs::kEOF);
  return e;
}
inline const errs::Error& ErrUnexpectedEOF() {
  static const errs::Error e("unexpected EOF");
  return e;
}

// Fills buf completely: "EOF" when the stream ends before the first byte,
// "unexpected EOF" when it ends inside, any other failure unchanged.
errs::Error ReadFull(ByteStream& s, std::span<uint8_t> buf);

// One packet: its 2-byte length L (at least 16), then L - 2 further bytes.
errs::Result<packet::Packet> ReadPacket(ByteStream& s);

}  // namespace utils
