// The built-in terms of service and privacy policy, in Traditional Chinese
// and English. The privacy texts hold "zzzzzzzzzz" where the configuration's
// contact e-mail address goes.
#pragma once

#include <QString>

namespace legal {
QString termsZh();
QString termsEn();
QString privacyZh();
QString privacyEn();
}  // namespace legal
