/*
 * Sends each address to a replacement opener if one is set, otherwise to Qt's desktop services,
 * which then decide the result.
 */
#include "platform/urlopen/UrlOpener.h"

#include <QDesktopServices>

namespace platform {

namespace {
UrlOpenerFn& opener() {
  static UrlOpenerFn f;
  return f;
}
}  // namespace

bool openUrl(const QUrl& url) {
  if (opener()) return opener()(url);
  return QDesktopServices::openUrl(url);
}

void setUrlOpener(UrlOpenerFn f) { opener() = std::move(f); }

}  // namespace platform
