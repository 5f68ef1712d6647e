// Deployment values of the client's ciphers. Each is a setting (environment
// variable of the same name) with the shipped value as its default; values
// are never logged.
#pragma once

#include <QString>

namespace encrtpt {

inline constexpr const char* kControlPassphraseKey = "BRIMO_CONTROL_PASSPHRASE";
inline constexpr const char* kDbSaltKey = "BRIMO_DB_SALT";
inline constexpr const char* kDbIvKey = "BRIMO_DB_IV";

// Shared with the core: frames only decode when both hold the same value.
QString controlPassphrase();
QString dbSalt();
QString dbIvText();

}  // namespace encrtpt
