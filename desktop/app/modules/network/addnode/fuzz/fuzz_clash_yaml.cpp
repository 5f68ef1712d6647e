// libFuzzer target: the Clash YAML reader and the proxy-to-link conversion.
#include <QString>
#include <cstddef>
#include <cstdint>

#include "app/modules/network/addnode/ClashYaml.h"
#include "app/modules/network/addnode/Subscription.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  for (const QString& doc : {text, QStringLiteral("proxies:\n") + text}) {
    for (const addnode::ProxyMap& m : addnode::_extractClashProxyMaps(doc))
      (void)addnode::_clashProxyToEndpoint(m);
  }
  (void)addnode::_parseInlineYamlMap(text);
  return 0;
}
