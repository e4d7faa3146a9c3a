// Values that the node, the clients and the stand-in relay must agree on.
// They live in one place so that no program can drift from the others.
#pragma once

#include <string_view>

namespace vox {

// Leads the statement a cold key signs to say a hot key belongs to a DID:
// prefix, DID, ":", hot public key text. Exactly 21 ASCII characters.
inline constexpr std::string_view kDIDOwnershipPrefix = "vox-did-ownership-v1:";
static_assert(kDIDOwnershipPrefix.size() == 21);

// Leads a client's pool proof: label, zero byte, relay host, zero byte,
// challenge. Every node and relay of a deployment must use the same value.
inline constexpr std::string_view kClientProofLabel = "vox-client-pool-proof";
static_assert(kClientProofLabel.size() == 21);

// Leads the digest the node signs over its ephemeral exchange key when it
// greets a facade client: label, then the 65-byte point. Exactly 16 ASCII
// characters; the node and every client must use the same value.
inline constexpr std::string_view kFacadeNodeSignatureLabel = "vox-rerave/1 kex";
static_assert(kFacadeNodeSignatureLabel.size() == 16);

// Leads the digest a registered facade client signs to prove itself: label,
// the node's ephemeral point, then the client's. Exactly 19 ASCII characters.
inline constexpr std::string_view kFacadeClientSignatureLabel = "vox-rerave/1 client";
static_assert(kFacadeClientSignatureLabel.size() == 19);

// The display name of an identity generated without one.
inline constexpr std::string_view kDefaultDisplayName = "Аноним";

// The site address vox-agent hands a named agent's node with "-site". A
// neutral placeholder under a reserved name until a real service is named;
// VOX_AGENT_SITE overrides it at use.
inline constexpr std::string_view kAgentDefaultSite = "https://vox.invalid";
inline constexpr std::string_view kAgentSiteEnv = "VOX_AGENT_SITE";

// Where vox-agent "-install up" fetches the published node installer, and the
// SHA-256 (hex) the script must match before it runs. No digest is built in:
// without one the install step refuses. VOX_AGENT_INSTALLER_URL and
// VOX_AGENT_INSTALLER_SHA256 override them at use.
inline constexpr std::string_view kAgentInstallerURL = "https://vox.invalid/updates/node/install.sh";
inline constexpr std::string_view kAgentInstallerURLEnv = "VOX_AGENT_INSTALLER_URL";
inline constexpr std::string_view kAgentInstallerSHA256 = "";
inline constexpr std::string_view kAgentInstallerSHA256Env = "VOX_AGENT_INSTALLER_SHA256";

}  // namespace vox
