// libFuzzer target: the link dispatcher on any text (links, own node codes,
// pastes of several), with and without a key, and the subscription URL forms.
#include <QString>
#include <cstddef>
#include <cstdint>

#include "app/modules/network/addnode/LinkParsers.h"
#include "app/modules/network/addnode/Subscription.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  for (const QString& key : {QString(), QStringLiteral("k")}) {
    try {
      (void)addnode::parseNodeText(text, key);
    } catch (const addnode::ParseError&) {
    }
  }
  try {
    (void)addnode::_subscriptionURL(text);
  } catch (const addnode::ParseError&) {
  }
  (void)addnode::_extractNodeEndpoints(text);
  return 0;
}
