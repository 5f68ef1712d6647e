// Gob: the cipher of the own tunnel protocol. One object per process, shared
// by the control endpoint ("/getPub"), the request handler, the session and
// both transports; the key and the protocol version are therefore
// process-wide.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errs.h"

namespace encry {

using Bytes = std::vector<uint8_t>;

class Gob {
 public:
  Gob();  // protocol version 1, compression on, no shared key, fresh key pair
  ~Gob();
  Gob(const Gob&) = delete;
  Gob& operator=(const Gob&) = delete;

  // Own public key text: {"s":"<X decimal>.<Y decimal>"}.
  std::string PubKey() const;
  // Fresh key pair; the shared key and the prepared ciphers are dropped.
  std::string GenerateKeyGet();
  // Derives the shared key from a peer key text {"s":"<X hex>.<Y hex>"}.
  // Nothing is reported: a bad text leaves no shared key.
  void ForPub(std::string_view peer);
  // The key becomes the text decoded as standard base64 (bytes before the
  // first invalid character).
  void SetsharedKey(std::string_view b64);
  std::optional<Bytes> GetsharedKey() const;
  // Whether a shared key is set (no copy of it).
  bool HasSharedKey() const;

  void SetProtocolVersion(int v);
  int GetProtocolVersion() const;
  void SetNoCompress(bool v);
  bool NoCompress() const;

  errs::Result<Bytes> EncodeDH(std::span<const uint8_t> payload) const;
  // Fills out on success; out is untouched on failure.
  errs::Error DecodeDH(std::span<const uint8_t> data, Bytes& out) const;

  static errs::Result<Bytes> CompressWithPool(std::span<const uint8_t> data);
  static errs::Result<Bytes> DecompressWithPool(std::span<const uint8_t> data);

  struct Ciphers;  // prepared AES/GCM state for one key
  struct KeyPair;

 private:
  struct Snapshot;
  const Snapshot& Snap() const;
  void InitCiphersLocked();
  void ChangedLocked();  // under the write lock, after every change

  mutable std::shared_mutex mu_;
  std::string pubKey_;
  std::shared_ptr<const KeyPair> priv_;
  std::optional<Bytes> sharedKey_;
  std::shared_ptr<const Bytes> keyRef_;  // immutable copy of sharedKey_ for the per-message path
  std::shared_ptr<const Ciphers> ciphers_;
  bool noCompress_ = false;
  int protocolVersion_ = 1;
  std::atomic<uint64_t> stamp_;  // moves with every change (a process-wide count)
};

// Variable-length unsigned integer of the version-1 frame.
void AppendUint(Bytes& out, uint64_t v);

}  // namespace encry
