/*
 * Changes the node's own name and language and decides whether a chat's picture may be shown and
 * whether it beats the avatar. Both setters follow one path: check the value, swap it into the
 * identity through updateIdentity, and only if it differed go on through announceEverywhere to
 * announceInMemberChats. One chat's failure does not stop the rest; the failures are gathered and
 * joined into a single error at the end. The picture functions change nothing: they judge a file
 * record or compare two stamps read from the settings.
 */
#include "engine/profile/own_profile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "engine/core/node.h"
#include "engine/membership/membership.h"
#include "engine/participation/returning.h"
#include "protocol/envelope.h"
#include "sync/participation.h"

namespace vox::engine {

const Error ErrBadProfileName = Error::New("негодное имя профиля");
const Error ErrBadLanguageTag = Error::New("неверный тег языка");

namespace {

// The format in failure takes the chat id first and the cause second. An unreadable chat list
// returns before the notice, but failures in single chats do not hold it back, since the identity
// has already changed by then.
Error announceEverywhere(Node& n, const char* failure) {
  auto failed = announceInMemberChats(n, failure);
  if (!failed.ok()) return failed.error();
  n.notify();
  return joinFailures(std::move(*failed));
}

// The whole text must be one number. from_chars stops at the first character that does not fit, so
// "12a" leaves p short of the end and is refused, as are an empty text and a value too large for
// int64.
std::optional<int64_t> decimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<std::vector<Error>> announceInMemberChats(Node& n, const char* failure) {
  auto chats = n.store()->ListChats();
  if (!chats.ok()) return Errorf("node: список чатов: %w", chats.error());
  std::vector<Error> failed;
  for (const auto& c : *chats) {
    if (n.Participation(c.ID) != sync::kMember || !n.keys().MetaKey(c.ID)) continue;
    if (Error err = AnnounceSelf(n, c.ID); !err.ok()) failed.push_back(Errorf(failure, c.ID, err));
  }
  return failed;
}

Error joinFailures(std::vector<Error> failed) {
  if (failed.empty()) return {};
  std::string text;
  for (const auto& e : failed) {
    if (!text.empty()) text += "\n";
    text += e.text();
  }
  return Join(std::move(text), std::move(failed));
}

Error SetName(Node& n, const std::string& name) {
  const std::string trimmed(TrimSpace(name));
  if (trimmed.empty()) return Errorf("%w: имя пустое", ErrBadProfileName);
  // Counted in code points after trimming, so 64 Cyrillic letters pass although they take 128
  // bytes.
  if (RuneCount(trimmed) > kMaxProfileName) {
    return Errorf("%w: длиннее %d знаков", ErrBadProfileName, kMaxProfileName);
  }
  bool same = false;
  // The old value is compared inside the same callback that overwrites it; afterwards there would
  // be nothing left to compare with.
  n.updateIdentity([&](identity::Identity& id) {
    same = id.Name == trimmed;
    id.Name = trimmed;
  });
  if (same) return {};
  return announceEverywhere(n, "node: имя в %s: %w");
}

Error SetLanguage(Node& n, const std::string& tag) {
  if (!protocol::IsLanguageTag(tag)) return Errorf("%w: %q", ErrBadLanguageTag, tag);
  bool same = false;
  n.updateIdentity([&](identity::Identity& id) {
    same = id.Lang == tag;
    id.Lang = tag;
  });
  if (same) return {};
  return announceEverywhere(n, "node: язык в %s: %w");
}

// ---- The chat picture

std::string chatPictureRefusal(const std::optional<storage::FileRecord>& rec) {
  static constexpr std::array<std::string_view, 6> kForms = {
      "image/jpeg", "image/png", "image/gif", "image/webp", "video/mp4", "video/webm"};
  if (!rec) return "описи файла ещё нет";
  std::string form(TrimSpace(rec->MIME));
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(form.begin(), form.end(), form.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::find(kForms.begin(), kForms.end(), form) == kForms.end()) {
    return Errorf("форма %q не годится в картинку чата", rec->MIME).text();
  }
  if (rec->Size > kMaxChatPictureBytes) {
    return Errorf("размер %d Б больше предела %d Б", rec->Size, kMaxChatPictureBytes).text();
  }
  if (form.starts_with("video/") && rec->Duration > kMaxChatPictureVideoSeconds) {
    return Errorf("длительность %d с больше предела %d с", rec->Duration, kMaxChatPictureVideoSeconds)
        .text();
  }
  return "";
}

// A missing setting, a failed read and a refused file all give "", but only the refusal is logged,
// with its reason. A read that succeeds without finding a record goes to chatPictureRefusal too,
// which refuses an empty optional.
std::string chatPictureFileForRowFrom(cfgSource& cfg, storage::Store& files,
                                      const std::string& chat) {
  const std::string file = cfg.get(chatPictureKey(chat));
  if (file.empty()) return "";
  auto rec = files.GetFile(file);
  if (!rec.ok()) return "";
  const std::string reason = chatPictureRefusal(*rec);
  if (reason.empty()) return file;
  log::Debug("картинка чата не показывается", {{"чат", chat}, {"файл", file}, {"причина", reason}});
  return "";
}

// Times are compared as numbers, so "9|a" is older than "10|a", which comparing the text would
// reverse. A stamp without a bar has an empty tie-break and so is older than "5|a" when its time
// is also 5.
bool appearanceOlder(const std::string& a, const std::string& b) {
  auto split = [](std::string_view s) {
    const size_t bar = s.find('|');
    return std::make_pair(s.substr(0, bar),
                          bar == std::string_view::npos ? std::string_view{} : s.substr(bar + 1));
  };
  const auto [at, atie] = split(a);
  const auto [bt, btie] = split(b);
  const auto ta = decimal(at);
  const auto tb = decimal(bt);
  if (!ta || !tb) return false;
  if (*ta == *tb) return atie < btie;
  return *ta < *tb;
}

// Asks whether the picture is not older, rather than whether it is newer, so identical stamps and
// a time that does not parse on either side leave the picture shown.
bool chatPictureWinsFrom(cfgSource& cfg, const std::string& chat) {
  const std::string picture = cfg.get(chatPictureAtKey(chat));
  if (picture.empty()) return false;
  const std::string avatar = cfg.get(chatAvatarAtKey(chat));
  if (avatar.empty()) return true;
  return !appearanceOlder(picture, avatar);
}

}  // namespace vox::engine
