/*
 * Cuts length-prefixed packets out of a byte stream: ReadPacket calls ReadFull twice, first for
 * the two-byte big-endian length and then for the rest of the packet.
 */
#include "pkg/framereader/frame_reader.h"

#include <array>

#include "pkg/elog/elog.h"

namespace utils {

errs::Error ReadFull(ByteStream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = s.Read(buf.subspan(got));
    if (!r) {
      errs::Error e = r.error();
      if (e.Is(errs::kEOF) && got > 0) return ErrUnexpectedEOF();
      return e;
    }
    if (*r == 0) return got > 0 ? ErrUnexpectedEOF() : ErrEOF();
    got += *r;
  }
  return {};
}

errs::Result<packet::Packet> ReadPacket(ByteStream& s) {
  // The length prefix lives on the stack: nothing of it is handed out.
  std::array<uint8_t, 2> lenBuf{};
  if (auto e = ReadFull(s, lenBuf)) {
    elog::Error("ReadPacket", 1);
    return e;
  }
  size_t l = static_cast<size_t>(lenBuf[0]) << 8 | lenBuf[1];
  if (l < packet::PACKET_HEADER_LEN) {
    elog::Error("ReadPacket", 2);
    elog::Error("len", l);
    elog::Error("PACKET_HEADER_LEN", packet::PACKET_HEADER_LEN);
    return errs::Error("invalid pkt len=" + std::to_string(l));
  }
  // The length counts its own two bytes, so 20 leaves 18 to read. ReadFull starts counting afresh
  // here, so a stream that ends right after the length gives "EOF", not "unexpected EOF".
  packet::Packet p(l);
  p[0] = lenBuf[0];
  p[1] = lenBuf[1];
  if (auto e = ReadFull(s, std::span<uint8_t>(p).subspan(2))) {
    elog::Error("ReadPacket", 3);
    elog::Error("err", e.Text());
    return e;
  }
  return p;
}

}  // namespace utils
