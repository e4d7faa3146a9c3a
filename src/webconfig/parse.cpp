/*
 * Turns the body of a configuration file into a Config without running any script. Parse calls
 * ObjectJSON, which cuts out the first object, rewrites it as JSON and drops trailing commas;
 * json::Parse and FromJSON then decode it, and Parse checks the pool and fills in the slug. The
 * text passes are lenient and leave syntax they do not know in place, so json::Parse is what
 * rejects it. ToJSON is the reverse of FromJSON.
 */
#include "base/utf8.h"
#include "webconfig/webconfig.h"

namespace vox::webconfig {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// ASCII only: a bare key starting with any other letter is not quoted and so fails in json::Parse.
bool identStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
}
bool identPart(char c) { return identStart(c) || (c >= '0' && c <= '9'); }

// The object from the first "{" to the "}" that closes it.
Result<std::string_view> cutObject(std::string_view text) {
  // Nothing before this brace is interpreted, so a brace inside a leading comment is taken as the
  // start.
  const size_t start = text.find('{');
  if (start == std::string_view::npos) return Error::New("в теле нет объекта конфигурации");
  int depth = 0;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      // Stops on the closing quote, which the outer ++i then passes. A backslash skips the next
      // character, so an escaped quote does not end the string. An unclosed string runs off the
      // end and is reported as an unclosed object.
      for (++i; i < text.size() && text[i] != c; ++i) {
        if (text[i] == '\\') ++i;
      }
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    if (c == '{') ++depth;
    // The scan begins on a "{", so depth is at least 1 before any "}" is met. "{a:{}}" goes 1, 2,
    // 1, 0 and ends at the last brace.
    if (c == '}' && --depth == 0) return text.substr(start, i - start + 1);
  }
  return Error::New("объект конфигурации не закрыт");
}

// Strings double-quoted, comments gone, bare keys quoted.
std::string toJSON(std::string_view obj) {
  std::string out;
  out.reserve(obj.size() + 32);
  size_t i = 0;
  while (i < obj.size()) {
    const char c = obj[i];
    if (c == '"' || c == '\'') {
      out.push_back('"');
      ++i;
      while (i < obj.size()) {
        const char s = obj[i];
        // Both characters are copied untouched, so \" stays valid. \' stays too, and since JSON
        // has no such escape, 'it\'s' fails to decode.
        if (s == '\\') {
          out.push_back(s);
          if (i + 1 < obj.size()) out.push_back(obj[i + 1]);
          i += 2;
          continue;
        }
        ++i;
        if (s == c) break;
        // Reached only in single-quoted strings, because a double quote would already have ended
        // the other kind. 'a"b' becomes "a\"b".
        if (s == '"') {
          out += "\\\"";
        } else {
          out.push_back(s);
        }
      }
      out.push_back('"');  // closes an unclosed string at the end too
      continue;
    }
    if (c == '/' && i + 1 < obj.size() && obj[i + 1] == '/') {
      const size_t lf = obj.find('\n', i);
      i = lf == std::string_view::npos ? obj.size() : lf + 1;
      out.push_back('\n');
      continue;
    }
    if (c == '/' && i + 1 < obj.size() && obj[i + 1] == '*') {
      const size_t end = obj.find("*/", i + 2);
      i = end == std::string_view::npos ? obj.size() : end + 2;
      continue;
    }
    if (identStart(c)) {
      size_t end = i + 1;
      while (end < obj.size() && identPart(obj[end])) ++end;
      size_t next = end;
      while (next < obj.size() && isBlank(obj[next])) ++next;
      const std::string_view ident = obj.substr(i, end - i);
      // Only a word followed by a colon, with blanks allowed between, is a key. In "on: true," the
      // word on gets quotes and true stays a bare literal.
      if (next < obj.size() && obj[next] == ':') {
        out.push_back('"');
        out.append(ident);
        out.push_back('"');
      } else {
        out.append(ident);
      }
      i = end;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// Must run after toJSON: by then every string is double-quoted and comments are gone, so tracking
// one quote character and skipping blanks is enough to see what follows a comma.
std::string dropTrailingCommas(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\' && i + 1 < s.size()) {
        out.push_back(s[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') inString = true;
    if (c == ',') {
      size_t next = i + 1;
      while (next < s.size() && isBlank(s[next])) ++next;
      // Only the comma goes; the blanks after it are still copied, so "true, }" becomes "true }".
      if (next < s.size() && (s[next] == '}' || s[next] == ']')) continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

Result<std::string> ObjectJSON(std::string_view body) {
  const std::string_view text = TrimSpace(body);
  if (text.empty()) return Error::New("пустой конфиг");
  auto obj = cutObject(text);
  if (!obj.ok()) return obj.take_error();
  return dropTrailingCommas(toJSON(*obj));
}

Result<Config> Parse(std::string_view body) {
  auto text = ObjectJSON(body);
  if (!text.ok()) return text.take_error();
  auto value = json::Parse(*text);
  if (!value.ok()) return Errorf("не разобрать конфиг: %w", value.error());
  auto cfg = FromJSON(*value);
  if (!cfg.ok()) return Errorf("не разобрать конфиг: %w", cfg.error());
  // FromJSON accepts a missing pool and leaves its fields empty, so this one check covers a
  // missing pool, a null one and empty values.
  if (cfg->DefaultPool.Name.empty() || cfg->DefaultPool.Key.empty()) {
    return Error::New("в конфиге нет defaultPool с name и key");
  }
  if (cfg->DefaultPool.Slug.empty()) cfg->DefaultPool.Slug = cfg->DefaultPool.Name;
  return cfg;
}

std::string RelayURL(const Config& c) {
  return c.DefaultPool.ServerURL.empty() ? c.ServerURL : c.DefaultPool.ServerURL;
}

json::Value ToJSON(const Config& c) {
  json::Value pool = json::Value::MakeObject();
  pool.Set("name", c.DefaultPool.Name);
  pool.Set("key", c.DefaultPool.Key);
  pool.Set("serverUrl", c.DefaultPool.ServerURL);
  pool.Set("slug", c.DefaultPool.Slug);
  // Stays null unless a lobby is set, so the key is written either way.
  json::Value lobby;
  if (c.BuddyLobby) {
    const LobbyDescriptor& l = *c.BuddyLobby;
    lobby = json::Value::MakeObject();
    lobby.Set("chatId", l.ChatID);
    lobby.Set("did", l.DID);
    lobby.Set("coldPublicKey", l.ColdPublicKey);
    lobby.Set("hotPublicKey", l.HotPublicKey);
    lobby.Set("proof", l.Proof);
    lobby.Set("mailboxPublicKey", l.MailboxPublicKey);
  }
  json::Value out = json::Value::MakeObject();
  out.Set("defaultServerUrl", c.ServerURL);
  out.Set("defaultPool", std::move(pool));
  out.Set("buddyLobby", std::move(lobby));
  return out;
}

Result<Config> FromJSON(const json::Value& v) {
  Config c;
  json::RecordReader r(v);
  r.String("defaultServerUrl", &c.ServerURL);
  // The reader holds its failure until asked, so each group of reads is followed by a check before
  // its values are used.
  VOX_RETURN_IF_ERROR(r.error());
  if (const json::Value* pool = r.Field("defaultPool"); pool && !pool->IsNull()) {
    json::RecordReader p(*pool);
    p.String("name", &c.DefaultPool.Name)
        .String("key", &c.DefaultPool.Key)
        .String("serverUrl", &c.DefaultPool.ServerURL)
        .String("slug", &c.DefaultPool.Slug);
    VOX_RETURN_IF_ERROR(p.error());
  }
  // Missing and null both leave BuddyLobby empty, which ToJSON writes as null again.
  if (const json::Value* lobby = r.Field("buddyLobby"); lobby && !lobby->IsNull()) {
    LobbyDescriptor l;
    json::RecordReader b(*lobby);
    b.String("chatId", &l.ChatID)
        .String("did", &l.DID)
        .String("coldPublicKey", &l.ColdPublicKey)
        .String("hotPublicKey", &l.HotPublicKey)
        .String("proof", &l.Proof)
        .String("mailboxPublicKey", &l.MailboxPublicKey);
    VOX_RETURN_IF_ERROR(b.error());
    c.BuddyLobby = std::move(l);
  }
  return c;
}

}  // namespace vox::webconfig
