#include "app/utils/encrtpt/CipherSettings.h"

#include <QtGlobal>

namespace encrtpt {
namespace {

QString setting(const char* key, const char* shipped) {
  if (qEnvironmentVariableIsSet(key)) return qEnvironmentVariable(key);
  return QString::fromLatin1(shipped);
}

}  // namespace

QString controlPassphrase() { return setting(kControlPassphraseKey, "730648192qwtvnpzrxmly"); }
QString dbSalt() { return setting(kDbSaltKey, "qpwm7361ktvbs0ynx8hle2cu9ofa4gj5"); }
QString dbIvText() { return setting(kDbIvKey, "9043617208394605"); }

}  // namespace encrtpt
