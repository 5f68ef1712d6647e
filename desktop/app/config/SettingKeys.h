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

// Control-channel pass phrase shared with the core (frames only decode when both agree).
inline constexpr Key kControlPassphrase{"BRIMO_CONTROL_PASSPHRASE", "730648192qwtvnpzrxmly"};
// Salt and IV text of the database row cipher; stored rows read only while they keep their values.
inline constexpr Key kDbSalt{"BRIMO_DB_SALT", "qpwm7361ktvbs0ynx8hle2cu9ofa4gj5"};
inline constexpr Key kDbIv{"BRIMO_DB_IV", "9043617208394605"};

}  // namespace conf

namespace conf {
// The messenger's public link host (links are "https://" + host + "/" + name)
// and the web address shown when the server configuration names none.
inline constexpr Key kMessengerLinkHost{"BRIMO_MESSENGER_LINK_HOST", "t.me"};
inline constexpr Key kDefaultWebsite{"BRIMO_DEFAULT_WEBSITE", "https://www.brimovpn.com"};
}  // namespace conf
