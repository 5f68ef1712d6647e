// Deployment values of the client's ciphers: settings of the client (file
// beside the program, overridable by the environment) with the shipped
// values as defaults; never logged.
#pragma once

#include <QString>

namespace encrtpt {

// Shared with the core: frames only decode when both hold the same value.
QString controlPassphrase();
QString dbSalt();
QString dbIvText();

}  // namespace encrtpt
