// Base64 in the forms the core speaks: the standard and the URL-safe
// alphabet, with or without padding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errs.h"

namespace base64 {

enum class Alphabet { kStd, kUrl };  // "+/" or "-_"

std::string Encode(std::string_view bytes, Alphabet a = Alphabet::kStd, bool pad = true);

// Strict decoding: line breaks (\r, \n) are skipped and unused trailing bits
// ignored; anything else out of place fails with "illegal base64 data at
// input byte N". `padded` says whether the text must end in '=' padding.
errs::Result<std::string> Decode(std::string_view text, Alphabet a, bool padded);

// Standard alphabet with padding, decoding as far as it goes: the bytes of
// the complete groups before the first bad one (and a padded last group),
// nothing after padding. Never fails.
std::string DecodePrefix(std::string_view text);

}  // namespace base64
