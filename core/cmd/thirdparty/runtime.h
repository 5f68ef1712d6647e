// The external-core process as the request handler drives it.
#pragma once

#include "cmd/interfaces/interfaces.h"

namespace thirdparty {

// Makes one Service per "start" with a share link.
interfaces::ThirdPartyFactory NewThirdPartyFactory();

}  // namespace thirdparty
