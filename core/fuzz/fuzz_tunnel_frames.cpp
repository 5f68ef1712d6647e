// libFuzzer target: what a tunnel server sends. The input is a byte stream
// of frames read with the frame reader; each frame's payload goes through
// the tunnel cipher's decoders (versions 1 and 2) and the length cut, and
// the input as text through the handshake answer's date reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "cmd/service/handshake.h"
#include "pkg/encry/gob.h"
#include "pkg/packet/packet.h"
#include "pkg/framereader/frame_reader.h"

namespace {

class Input : public utils::ByteStream {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  errs::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (at_ >= n_) return utils::ErrEOF();
    // Short reads, as a stream gives them.
    size_t k = std::min({buf.size(), n_ - at_, size_t(1 + d_[at_] % 97)});
    std::memcpy(buf.data(), d_ + at_, k);
    at_ += k;
    return k;
  }

 private:
  const uint8_t* d_;
  size_t n_, at_ = 0;
};

encry::Gob& Keyed(int version) {
  static encry::Gob g[2];
  static bool made = [] {
    for (int v = 0; v < 2; ++v) {
      g[v].SetsharedKey("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
      g[v].SetProtocolVersion(v + 1);
      g[v].SetNoCompress(v == 1);
    }
    return true;
  }();
  (void)made;
  return g[version - 1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  for (int frames = 0; frames < 64; ++frames) {
    auto p = utils::ReadPacket(in);
    if (!p) break;
    (void)packet::TruncateByLen(*p);
    std::span<const uint8_t> payload(p->data(), p->size());
    payload = payload.subspan(std::min<size_t>(16, payload.size()));
    for (int v = 1; v <= 2; ++v) {
      encry::Bytes out;
      if (!Keyed(v).DecodeDH(payload, out))
        (void)packet::TruncateByLen(packet::Packet(out.begin(), out.end()));
    }
  }
  // A whole message as the WebSocket transport hands it over.
  encry::Bytes out;
  (void)Keyed(2).DecodeDH(std::span<const uint8_t>(data, size), out);
  (void)service::ParseHttpDate(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
