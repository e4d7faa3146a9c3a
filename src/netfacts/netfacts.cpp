/*
 * Reads one tagged line of JSON about network interfaces and name servers, and keeps the
 * interfaces for ifacelist. Parse works in two passes: decode checks the shape of the JSON, then
 * Parse checks the meanings and fills Facts; the first fault refuses the whole line. Parse stores
 * nothing: it takes a call to Supply to keep the interfaces under factsMu and make Known the
 * source ifacelist asks. The name servers only go back in Facts.
 */
#include "netfacts/netfacts.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/format.h"
#include "base/json.h"

namespace vox::netfacts {
namespace {

std::string_view trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

struct flagWord {
  std::string_view word;
  uint32_t bit;
};
// No bit may be zero: Parse takes zero to mean an unknown word.
constexpr flagWord kFlags[] = {
    {"up", ifacelist::kUp},           {"broadcast", ifacelist::kBroadcast},
    {"loopback", ifacelist::kLoopback}, {"pointtopoint", ifacelist::kPointToPoint},
    {"multicast", ifacelist::kMulticast}, {"running", ifacelist::kRunning},
};

// Members outside the allowed names refuse the object.
Error onlyKeys(const json::Value& obj, std::initializer_list<std::string_view> keys) {
  for (const auto& m : obj.object()) {
    bool known = false;
    // A misspelt key such as addr is refused here; otherwise addrs would pass as absent and read
    // as empty.
    for (std::string_view k : keys) known = known || m.first == k;
    if (!known) return Errorf("json: unknown field %q", m.first);
  }
  return {};
}

Result<std::vector<std::string>> texts(const json::Value* v, std::string_view what) {
  std::vector<std::string> out;
  // Absent and null both count as an empty list.
  if (!v || v->IsNull()) return out;
  if (!v->IsArray()) return Errorf("json: %s не список", what);
  for (const auto& item : v->array()) {
    if (!item.IsString()) return Errorf("json: в %s не текст", what);
    out.push_back(item.str());
  }
  return out;
}

Result<int64_t> integer(const json::Value* v, std::string_view what) {
  if (!v || v->IsNull()) return int64_t{0};
  auto n = v->AsInt64();
  // The bounds let Parse cast to int without loss. Absent or null gives 0, which Parse refuses for
  // an index and accepts for an mtu.
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return Errorf("json: %s не целое", what);
  return *n;
}

// The JSON form with its types checked; meanings are checked after.
struct wireInterface {
  int64_t index = 0;
  std::string name;
  int64_t mtu = 0;
  std::vector<std::string> flags;
  std::vector<std::string> addrs;
};

Result<std::vector<wireInterface>> decode(std::string_view text, std::vector<std::string>* dns) {
  auto v = json::Parse(text);
  if (!v.ok()) return v.error();
  if (!v->IsObject()) return Error::New("json: факты не объект");
  if (Error err = onlyKeys(*v, {"interfaces", "dns"})) return err;
  auto servers = texts(v->Find("dns"), "dns");
  if (!servers.ok()) return servers.error();
  *dns = std::move(*servers);
  std::vector<wireInterface> out;
  const json::Value* list = v->Find("interfaces");
  // Facts with name servers alone are valid.
  if (!list || list->IsNull()) return out;
  if (!list->IsArray()) return Error::New("json: interfaces не список");
  for (const auto& item : list->array()) {
    if (!item.IsObject()) return Error::New("json: интерфейс не объект");
    if (Error err = onlyKeys(item, {"index", "name", "mtu", "flags", "addrs"})) return err;
    wireInterface w;
    auto index = integer(item.Find("index"), "index");
    if (!index.ok()) return index.error();
    w.index = *index;
    auto mtu = integer(item.Find("mtu"), "mtu");
    if (!mtu.ok()) return mtu.error();
    w.mtu = *mtu;
    if (const json::Value* name = item.Find("name"); name && !name->IsNull()) {
      if (!name->IsString()) return Error::New("json: name не текст");
      w.name = name->str();
    }
    auto flags = texts(item.Find("flags"), "flags");
    if (!flags.ok()) return flags.error();
    w.flags = std::move(*flags);
    auto addrs = texts(item.Find("addrs"), "addrs");
    if (!addrs.ok()) return addrs.error();
    w.addrs = std::move(*addrs);
    out.push_back(std::move(w));
  }
  return out;
}

std::shared_mutex factsMu;
struct supplied {
  std::vector<ifacelist::Known> list;
  // Tells a list supplied empty, which Known returns, from none supplied, which is an error.
  bool given = false;
};
supplied& facts() {
  // Never freed, so a thread still running at exit can go on using it.
  static supplied* s = new supplied();
  return *s;
}

}  // namespace

bool Looks(std::string_view line) {
  line = trim(line);
  if (line == kTag) return true;
  // The tag must be a whole word: a longer word that starts with it, or a tab between it and the
  // JSON, does not match.
  return line.size() > kTag.size() && line.substr(0, kTag.size()) == kTag &&
         line[kTag.size()] == ' ';
}

Result<Facts> Parse(std::string_view line) {
  // Measured before trimming, so blanks count too and an overlong line is refused unread.
  if (line.size() > kMaxLine) {
    return Errorf("netfacts: строка длиннее %d байт — это не факты сети", kMaxLine);
  }
  line = trim(line);
  if (!Looks(line)) return Errorf("netfacts: строка не начинается с %s", kTag);
  std::string_view rest = trim(line.substr(kTag.size()));
  // Looks accepts the bare tag, so this case does arrive here.
  if (rest.empty()) return Errorf("netfacts: после метки %s ничего нет", kTag);

  Facts out;
  auto wire = decode(rest, &out.DNS);
  if (!wire.ok()) return Errorf("netfacts: факты не разобраны: %w", wire.error());
  for (const wireInterface& w : *wire) {
    if (w.name.empty()) return Error::New("netfacts: интерфейс без имени");
    if (w.index <= 0) return Errorf("netfacts: интерфейс %q без индекса", w.name);
    ifacelist::Known k;
    k.Iface.Index = static_cast<int>(w.index);
    k.Iface.Name = w.name;
    k.Iface.MTU = static_cast<int>(w.mtu);
    for (const std::string& word : w.flags) {
      uint32_t bit = 0;
      for (const flagWord& f : kFlags) {
        if (f.word == word) bit = f.bit;
      }
      if (!bit) return Errorf("netfacts: интерфейс %q: признак %q неизвестен", w.name, word);
      // A repeated word sets the same bit again and changes nothing.
      k.Iface.Flags |= bit;
    }
    for (const std::string& text : w.addrs) {
      auto net = ifacelist::ParsePrefix(text);
      if (!net.ok()) {
        return Errorf("netfacts: интерфейс %q: адрес %q: %w", w.name, text, net.error());
      }
      k.Addrs.push_back(*net);
    }
    out.Interfaces.push_back(std::move(k));
  }
  return out;
}

void Supply(std::vector<ifacelist::Known> list) {
  {
    std::unique_lock lk(factsMu);
    facts().list = std::move(list);
    facts().given = true;
  }
  // Set after the list is in place, so ifacelist does not find Known without facts, and outside
  // the lock, which Known takes too.
  ifacelist::SetSource(Known);
}

Result<std::vector<ifacelist::Known>> Known() {
  std::shared_lock lk(factsMu);
  if (!facts().given) return Error::New("netfacts: оболочка интерфейсов не называла");
  // The copy is made before lk is released, so the caller's list does not change under it.
  return facts().list;
}

// Gives each interface's name and addresses, parted by semicolons; one without any reads like eth0
// без адресов.
std::string Describe(const std::vector<ifacelist::Known>& list) {
  if (list.empty()) return "сети нет ни одной";
  std::string out;
  for (const auto& k : list) {
    if (!out.empty()) out += "; ";
    out += k.Iface.Name;
    if (k.Addrs.empty()) {
      out += " без адресов";
      continue;
    }
    for (const auto& a : k.Addrs) out += " " + a.ToString();
  }
  return out;
}

}  // namespace vox::netfacts
