// Loads the browser TLS client (libbrimo_chello.so) into a link-map
// namespace of its own, so BoringSSL's symbols never meet OpenSSL's.
#pragma once

#include <string>

#include "pkg/chello/chello.h"
#include "base/errs.h"

namespace chello {

// The library's interface, loaded on first use; the same error on every call
// when it cannot be loaded.
errs::Result<const chello_api*> Api();

// Where Api() loads it from: beside the program, or in the absolute folder
// that the setting BRIMO_CHELLO_DIR names (tests and unusual installs).
errs::Result<std::string> LibraryPath();

}  // namespace chello
