// Control-frame cipher: every request the client sends to the core over the
// control WebSocket is a text frame made here.
#pragma once

#include <QString>
#include <nlohmann/json.hpp>
#include <string>

namespace encrtpt {

class Encrypt {
 public:
  // base64(AES-CBC/PKCS#7(utf8(plain))) with key and IV taken as the UTF-8
  // bytes of the texts. Throws CipherError on a key or IV length AES rejects.
  QString wsencrypt(const QString& plain, const QString& key, const QString& iv) const;

  // Lower-case hex MD5 of the pass phrase; its 32 characters are the key bytes.
  static QString controlKeyText(const QString& passphrase);
  // First 16 characters of the control key text.
  static QString controlIvText(const QString& passphrase);

  // The frame text of one request {"event": event, "data": data} under the
  // configured control pass phrase.
  static QString controlFrame(const std::string& event, const nlohmann::ordered_json& data);
};

}  // namespace encrtpt
