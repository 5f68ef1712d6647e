// Share links of the node kinds the core does not speak itself (VLESS,
// Trojan, Shadowsocks, VMess), read into one outbound of the external proxy
// program and into the whole configuration it starts with. Nothing here logs:
// links carry passwords and ids, and no error text repeats the link.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/errs.h"

namespace thirdparty {

// Lower-case text before the first "://" of the trimmed link; empty when
// there is none or it stands at the start.
std::string endpointScheme(std::string_view link);
// vless, trojan, ss, shadowsocks, vmess.
bool IsEndpoint(std::string_view link);

// The outbound object of the link (without "domain_strategy").
errs::Result<nlohmann::json> buildOutbound(std::string_view link);
// The outbound's server, trimmed.
errs::Result<std::string> RemoteHost(std::string_view link);
// Host and port for the speed test (443 when a VLESS, Trojan or VMess link
// has none).
errs::Result<std::pair<std::string, int>> TargetFromEndpoint(std::string_view link);

// The configuration document: a SOCKS5 inbound on 127.0.0.1:localPort with
// one user, the proxy outbound (its server replaced by serverAddr when that is
// not blank), a direct outbound and a route to the proxy. Sorted keys, two
// blanks of indent, "<", ">" and "&" escaped.
errs::Result<std::string> buildSingBoxConfigWithServer(std::string_view link, int localPort,
                                                       const std::string& username,
                                                       const std::string& password,
                                                       const std::string& serverAddr);

// Base64 of share links: URL-safe and standard alphabets, with and without
// padding, line breaks skipped; the error is the last decoder's.
errs::Result<std::string> decodeShareBase64(std::string_view text);

// The document's text for any JSON value (also used by the table tool).
std::string WriteJson(const nlohmann::json& v);

}  // namespace thirdparty
