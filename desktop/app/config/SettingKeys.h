// Keys of the client's deployment settings with their shipped defaults.
// One key per line; each owner appends its own.
#pragma once

namespace conf {

// Built-in API domains, tried by the domain fallback and the start-up probes.
inline constexpr Key kApiDomain1{"BRIMO_API_DOMAIN_1", "api1.brimovpn.com"};
inline constexpr Key kApiDomain2{"BRIMO_API_DOMAIN_2", "api2.brimovpn.com"};
inline constexpr Key kApiDomain3{"BRIMO_API_DOMAIN_3", "api3.brimovpn.net"};
inline constexpr Key kApiDomain4{"BRIMO_API_DOMAIN_4", "api4.brimovpn.net"};
// Ed25519 public key (standard base64, 32 bytes) that signs the handshake answer.
inline constexpr Key kServerSignPk{"SERVER_SIGN_PK_B64", "u0cRVlXUJ9ow8rCugDLFIm7d1zG8e9yA9/o6Sxv2Esw="};
// Network probe targets (host:port, in order) of the start-up network check.
inline constexpr Key kNetProbes{"BRIMO_NET_PROBES", "223.5.5.5:53,119.29.29.29:53,1.1.1.1:53,8.8.8.8:53"};
// The core's local control endpoint.
inline constexpr Key kControlHost{"BRIMO_CONTROL_HOST", "127.0.0.1"};
inline constexpr Key kControlPort{"BRIMO_CONTROL_PORT", "35999"};

}  // namespace conf
