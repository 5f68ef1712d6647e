/*
 * Reads the cipher values from the client's settings on each call, keeping no copy here.
 */
#include "app/utils/encrtpt/CipherSettings.h"

#include "app/config/Settings.h"

namespace encrtpt {

QString controlPassphrase() { return conf::value(conf::kControlPassphrase); }
QString dbSalt() { return conf::value(conf::kDbSalt); }
QString dbIvText() { return conf::value(conf::kDbIv); }

}  // namespace encrtpt
