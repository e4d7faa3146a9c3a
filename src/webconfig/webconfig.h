// The site configuration of a web client: fetched from the site origin
// ("config.js", else "config.json"), read from the JavaScript object literal
// the file assigns (no script is run: the first object is cut out, turned
// into JSON and decoded), and handed to the node program, which takes its
// relay, home pool and invite base from it.
//
// Errors are returned, nothing is logged here. Every failure to reach the
// site or read its answer wraps kErrUnreachable, so a caller can tell a site
// that did not answer (try later, keep what it has) from one that answered
// with something unusable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vox::webconfig {

extern const Error kErrUnreachable;  // "webconfig: сайт не ответил"

// The limits of one fetch.
inline constexpr auto kFetchTimeout = std::chrono::seconds(20);
inline constexpr int64_t kMaxBody = 1 << 20;
inline constexpr int kMaxRedirects = 10;

struct Pool {
  std::string Name;       // "name"; required
  std::string Key;        // "key"; required
  std::string ServerURL;  // "serverUrl"; may be empty
  std::string Slug;       // "slug"; the name when empty
  bool operator==(const Pool&) const = default;
};

// The site's buddy lobby, handed on to the engine unchanged.
struct LobbyDescriptor {
  std::string ChatID;            // "chatId"
  std::string DID;               // "did"
  std::string ColdPublicKey;     // "coldPublicKey"
  std::string HotPublicKey;      // "hotPublicKey"
  std::string Proof;             // "proof"
  std::string MailboxPublicKey;  // "mailboxPublicKey"
  bool operator==(const LobbyDescriptor&) const = default;
};

struct Config {
  std::string ServerURL;                      // "defaultServerUrl"
  Pool DefaultPool;                           // "defaultPool"
  std::optional<LobbyDescriptor> BuddyLobby;  // "buddyLobby", null when none
  bool operator==(const Config&) const = default;
};

// The pool's "serverUrl" when set, else "defaultServerUrl".
std::string RelayURL(const Config& c);

// The configuration with every key, "buddyLobby" null when there is none.
json::Value ToJSON(const Config& c);
// Decodes a configuration object: keys matched exactly, else without regard
// to case; unknown keys ignored; a value of the wrong JSON type fails.
// Nothing is required here (Parse checks the pool).
Result<Config> FromJSON(const json::Value& v);

// Reads the body of a configuration file.
Result<Config> Parse(std::string_view body);
// The JSON text Parse decodes: the first object literal of the body with
// bare keys quoted, single-quoted strings double-quoted, comments and
// trailing commas removed.
Result<std::string> ObjectJSON(std::string_view body);

struct Fetched {
  ::vox::webconfig::Config Config;
  std::string URL;  // the address that answered, as it was asked
};

// Fetches one URL: at most kMaxBody bytes of the body, within kFetchTimeout
// and the context.
Result<Config> Fetch(const Context& ctx, const std::string& url);
// Fetches a site: "https://" is put before a site without "://"; a site
// with a path is asked at that URL only, else "/config.js" and then
// "/config.json" of its host. When all fail, the first failure that is not
// kErrUnreachable wins, else the last.
Result<Fetched> FetchSite(const Context& ctx, const std::string& site);

// "scheme://host" of an absolute URL.
Result<std::string> InviteBase(std::string_view url);

}  // namespace vox::webconfig
