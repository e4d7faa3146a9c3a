#include "rerave/commands/invite_commands.h"

#include <cstdio>

#include "base/format.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "invite/password.h"
#include "rerave/commands/args.h"
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"

namespace vox::rerave {

namespace {

void cut(std::string* text, std::string_view secret) {
  constexpr std::string_view kHidden = "…";
  for (size_t at = text->find(secret); at != std::string::npos;
       at = text->find(secret, at + kHidden.size())) {
    text->replace(at, secret.size(), kHidden);
  }
}

// A failure's text fit for the log: invite readers may quote the link they
// were given, and the link carries the chat's keys.
std::string withoutSecrets(std::string text, std::string_view link, std::string_view password) {
  const std::string_view trimmed = TrimSpace(link);
  for (std::string_view secret : {trimmed, password}) {
    if (secret.empty()) continue;
    cut(&text, Quote(secret));
    cut(&text, secret);
  }
  return text;
}

// RFC 3339 in UTC with the fraction's trailing zeros dropped. Expiries reach
// past what a nanosecond time holds (year 9999 stands for "never"), so the
// date is taken from the microseconds.
std::string expiryText(invite::ExpiryTime at) {
  const int64_t us = at.time_since_epoch().count();
  constexpr int64_t kDay = int64_t{86400} * 1000000;
  int64_t days = us / kDay, rest = us % kDay;
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);
  const int64_t secs = rest / 1000000, frac = rest % 1000000;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                        static_cast<long long>(year), month, day,
                        static_cast<long long>(secs / 3600),
                        static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  std::string text(buf, static_cast<size_t>(n));
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    std::string digits = buf;
    while (digits.back() == '0') digits.pop_back();
    text += digits;
  }
  return text + "Z";
}

void setText(json::Value& v, std::string_view key, const std::string& text) {
  if (!text.empty()) v.Set(key, text);
}

}  // namespace

std::string_view inviteRefusalCode(const Error& err, std::string_view fallback) {
  if (Is(err, invite::ErrWrongPassword)) return "bad_password";
  if (Is(err, invite::ErrPersonalForOther)) return "invite_foreign";
  if (Is(err, invite::ErrInviteExpired)) return "invite_expired";
  return fallback;
}

json::Value inviteDescription(const invite::Description& d) {
  json::Value v = json::Value::MakeObject();
  v.Set("personal", d.Personal);
  v.Set("needsPassword", d.NeedsPassword);
  v.Set("carriesKeys", d.CarriesKeys);
  setText(v, "chatId", d.ChatID);
  setText(v, "chatName", d.ChatName);
  setText(v, "inviterDid", d.InviterDID);
  setText(v, "chatType", d.ChatType);
  setText(v, "encryptionMode", d.EncryptionMode);
  if (d.ExpiresAt) v.Set("expiresAt", expiryText(*d.ExpiresAt));
  return v;
}

void inviteDescribe(const commandCall& c) {
  const std::string link = strArg(c.frame, "link");
  const std::string password = strArg(c.frame, "password");
  Server& srv = c.conn.server();
  // Runs before a profile exists too: the node is opened here when one does.
  std::shared_ptr<engine::Node> node = srv.Node(opHeld::yes);
  auto described = [&]() -> Result<invite::Description> {
    if (node) {
      return srv.engineCalls().describeInvite(*node, link, password,
                                              strArg(c.frame, "asAvatarDid"));
    }
    return invite::Describe(link, password, "");
  }();
  if (!described.ok()) {
    log::Warn(node ? "приглашение не описано" : "приглашение не описано до профиля",
              {{"err", withoutSecrets(described.error().text(), link, password)}});
    return c.conn.err(c.tag, inviteRefusalCode(described.error(), "bad_request"), "");
  }
  // Without a profile there is nobody a personal invite could be for.
  if (!node && described->Personal) return c.conn.err(c.tag, "no_profile", "");
  c.conn.ok(c.tag, inviteDescription(*described));
}

}  // namespace vox::rerave
