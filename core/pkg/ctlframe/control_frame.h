// The cipher of the control link's text frames: standard base64 of
// AES-256-CBC with PKCS#7 padding. The key is the 32 lower-case hex
// characters of MD5(pass phrase) used as bytes, the IV their first 16.
// Only OpenSSL inside, so the desktop client's tests can link it
// (target brimo_ctlframe).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace utils {

// Decodes one frame. Text that is not valid base64 yields the bytes of the
// complete groups before the first bad character. nullopt when the bytes
// are not a whole number of 16-byte blocks (the link is then closed).
std::optional<std::string> Ase256DecodeWith(std::string_view frame, std::string_view passphrase);

// The client's side: the frame text for a plain text.
std::string Ase256EncodeWith(std::string_view plain, std::string_view passphrase);

}  // namespace utils
