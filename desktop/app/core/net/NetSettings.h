// Deployment settings of the service API client (file beside the program,
// overridable by the environment); never logged.
#pragma once

#include "app/config/Settings.h"

namespace net {

// Cipher of the remote domain-list documents; must equal what the lists are encrypted with.
inline constexpr conf::Key kDomainListPassphrase{"BRIMO_DOMAIN_LIST_PASSPHRASE", "mqlr604918273^%*+="};
inline constexpr conf::Key kDomainListIvSuffix{"BRIMO_DOMAIN_LIST_IV_SUFFIX", "840657"};

}  // namespace net
