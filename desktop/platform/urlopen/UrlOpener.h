// Opening an address in the system's browser or the application registered
// for its scheme. Tests replace the opener with a recorder.
#pragma once

#include <QUrl>
#include <functional>

namespace platform {

// True when the system accepted the address.
bool openUrl(const QUrl& url);

// nullptr-like (empty) restores the system opener.
using UrlOpenerFn = std::function<bool(const QUrl&)>;
void setUrlOpener(UrlOpenerFn opener);

}  // namespace platform
