// Base64 as share links use it: URL-safe or standard alphabet, padded or
// not, tried in that order; a text whose padding was left off is tried
// padded. The decoders skip line breaks and name the input byte where
// decoding stopped.
#include "cmd/thirdparty/share_link.h"
#include "base/base64.h"
#include "base/strs.h"

namespace thirdparty {

errs::Result<std::string> decodeShareBase64(std::string_view text) {
  using base64::Alphabet;
  text = strs::TrimView(text);
  struct Form {
    Alphabet a;
    bool padded;
  };
  errs::Error last;
  for (Form f : {Form{Alphabet::kUrl, false}, Form{Alphabet::kUrl, true}, Form{Alphabet::kStd, false},
                 Form{Alphabet::kStd, true}}) {
    auto r = base64::Decode(text, f.a, f.padded);
    if (r.ok()) return r;
    last = r.error();
  }
  if (text.size() % 4 != 0) {
    std::string padded(text);
    padded.append(4 - text.size() % 4, '=');
    for (Alphabet a : {Alphabet::kUrl, Alphabet::kStd}) {
      auto r = base64::Decode(padded, a, true);
      if (r.ok()) return r;
      last = r.error();
    }
  }
  return last;
}

}  // namespace thirdparty
