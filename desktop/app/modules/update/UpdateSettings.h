// Deployment settings of the installer updates.
#pragma once

#include "app/config/Settings.h"

namespace update {

// The publisher whose signature an installer must carry before it is
// started: on this platform's stand-in the raw Ed25519 key in standard
// base64. Empty (the default): no installer is trusted, none starts.
inline constexpr conf::Key kInstallerSignPk{"BRIMO_INSTALLER_SIGN_PK", ""};

}  // namespace update
