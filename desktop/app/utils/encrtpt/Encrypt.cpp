/*
 * Builds encrypted text frames for the control link: event and data are wrapped in a JSON object,
 * serialised, encrypted with AES-CBC and coded as base64, with key and IV both derived from one
 * pass phrase.
 */
#include "app/utils/encrtpt/Encrypt.h"

#include "platform/base/Cipher.h"
#include "app/utils/encrtpt/CipherSettings.h"

namespace encrtpt {

QString Encrypt::wsencrypt(const QString& plain, const QString& key, const QString& iv) const {
  QByteArray c = aesCbcEncrypt(key.toUtf8(), iv.toUtf8(), plain.toUtf8());
  return QString::fromLatin1(c.toBase64());
}

QString Encrypt::controlKeyText(const QString& passphrase) {
  return QString::fromLatin1(md5Hex(passphrase.toUtf8()));
}

// The IV is not carried in the frame; the receiver derives it from the pass phrase as well.
QString Encrypt::controlIvText(const QString& passphrase) { return controlKeyText(passphrase).left(16); }

QString Encrypt::controlFrame(const std::string& event, const nlohmann::ordered_json& data) {
  // The ordered type keeps insertion order, so "event" precedes "data" in the text.
  nlohmann::ordered_json req;
  req["event"] = event;
  req["data"] = data;
  // Texts from outside may hold broken UTF-8; replace rather than fail the frame.
  std::string text = req.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // Read once, so key and IV come from the same value.
  QString pass = controlPassphrase();
  return Encrypt().wsencrypt(QString::fromUtf8(text), controlKeyText(pass), controlIvText(pass));
}

}  // namespace encrtpt
