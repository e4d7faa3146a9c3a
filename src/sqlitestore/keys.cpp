// Chat keys, seats, membership events and configuration.
//
// Units: chat_keys.created_at, introductions.introduced_at and left_at are
// Unix µs (left_at 0 for "never left"); membership_events.ts is the event's
// time in Unix µs.
#include "sqlitestore/store.h"

#include <algorithm>
#include <tuple>

namespace vox::sqlitestore {

namespace {

// Returned by ConfigByPrefix, which would otherwise treat an empty prefix as a request for nearly
// the whole table.
const Error kErrEmptyPrefix = Error::New("sqlitestore: пустая приставка — это не группа ключей");

// Kept answers (read_cache.h): a chat and a DID name one, NUL between; the
// sizes count the texts and a fixed part for the rest.
constexpr size_t kEntryOverhead = 64;

// The separator keeps different pairs apart: without it "ab" with "c" and "a" with "bc" would
// share one cache entry. This holds as long as a chat id contains no NUL itself. The reserve
// covers both texts and the separator, so the appends need no second allocation.
std::string pairKey(const std::string& chatID, const std::string& did) {
  std::string k;
  k.reserve(chatID.size() + 1 + did.size());
  k.append(chatID).push_back('\0');
  return k.append(did);
}

// Weighs one cached seat. An absent seat counts as the fixed part alone. Each role adds its length
// plus 8, so the roles admin and mod add 13 + 11 = 24. A new text field of the seat has to be
// added to this list to be counted.
size_t seatBytes(const std::optional<storage::Introduction>& s) {
  if (!s) return kEntryOverhead;
  size_t n = kEntryOverhead;
  for (const std::string* f : {&s->ChatID, &s->DID, &s->HotPub, &s->Name, &s->InviterDID,
                               &s->LeftReason, &s->RemovedBy, &s->Lang, &s->Image, &s->ImageFile,
                               &s->Mailbox}) {
    n += f->size();
  }
  for (const auto& r : s->Roles) n += r.size() + 8;
  return n;
}

size_t eventBytes(const storage::MembershipEvent& e) {
  return kEntryOverhead + e.ChatID.size() + e.ID.size() + e.Type.size() + e.Sender.size() +
         e.Subject.size() + e.InviterDID.size() + e.Name.size() + e.Role.size();
}

// Reads by position, so the indexes must follow the order of VOX_KEY_COLUMNS. The row has to be a
// current one: after Next gave true, or after QueryRow with found() true.
storage::ChatKey ReadKey(const Rows& r) {
  storage::ChatKey k;
  k.ID = r.Text(0);
  k.ChatID = r.Text(1);
  k.Type = r.Text(2);
  k.JWK = r.Text(3);
  k.Version = r.Int(4);
  k.CreatedAt = storage::FromUnixMicro(r.Int(5));
  return k;
}

// A macro rather than a constant, because the queries join it with their neighbouring string
// literals at compile time. SaveChatKey binds its values in this same order.
#define VOX_KEY_COLUMNS "id, chat_id, key_type, jwk, version, created_at"

// Stores the roles as one comma-separated text. A role must not contain a comma itself, or
// SplitRoles would read it back as two. No roles give an empty text.
std::string JoinRoles(const std::vector<std::string>& roles) {
  std::string out;
  for (size_t i = 0; i < roles.size(); ++i) {
    if (i > 0) out += ',';
    out += roles[i];
  }
  return out;
}

// Undoes JoinRoles. For "admin,mod" the comma is found at 5, "admin" is taken, the search restarts
// at 6, finds no comma and takes the rest, "mod".
std::vector<std::string> SplitRoles(const std::string& text) {
  std::vector<std::string> out;
  // Without this return an empty text would come back as a list with one empty role instead of no
  // roles.
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

// Sixteen columns, shared by the seat queries and the insert. Their order fixes three things that
// must change together: the indexes in ReadSeat, and the placeholders and bound values in
// UpsertIntroduction.
#define VOX_SEAT_COLUMNS                                                                  \
  "chat_id, did, hot_pub, name, introduced_at, is_active, inviter_did, roles, left_at, "   \
  "left_reason, removed_by, muted_until, lang, image, image_file, mailbox"

storage::Introduction ReadSeat(const Rows& r) {
  storage::Introduction s;
  s.ChatID = r.Text(0);
  s.DID = r.Text(1);
  s.HotPub = r.Text(2);
  s.Name = r.Text(3);
  s.IntroducedAt = storage::FromUnixMicro(r.Int(4));
  s.IsActive = r.Int(5) == 1;
  s.InviterDID = r.Text(6);
  s.Roles = SplitRoles(r.Text(7));
  int64_t left = r.Int(8);
  // A stored 0 leaves LeftAt at its default instead of turning it into a real moment in 1970.
  // MicrosOrZero does the reverse on writing.
  if (left != 0) s.LeftAt = storage::FromUnixMicro(left);
  s.LeftReason = r.Text(9);
  s.RemovedBy = r.Text(10);
  s.MutedUntil = r.Int(11);
  s.Lang = r.Text(12);
  s.Image = r.Text(13);
  s.ImageFile = r.Text(14);
  s.Mailbox = r.Text(15);
  return s;
}

// Drains the cursor in the order the query set. An error in the middle discards the seats read so
// far, so a caller never takes a partial list for a full one.
Result<std::vector<storage::Introduction>> CollectSeats(Rows& r) {
  std::vector<storage::Introduction> out;
  while (true) {
    VOX_ASSIGN_OR_RETURN(bool more, r.Next());
    if (!more) return out;
    out.push_back(ReadSeat(r));
  }
}

// Maps an unset time to the 0 that ReadSeat takes as never left. A leave time of exactly the Unix
// epoch therefore cannot be told from an unset one.
int64_t MicrosOrZero(storage::Time t) { return storage::IsZero(t) ? 0 : storage::UnixMicro(t); }

// The exclusive upper bound of the keys that begin with prefix: the last
// byte that is not 0xFF goes up by one and the text ends after it. Keys are
// UTF-8, which never holds the byte 0xFF.
std::string PrefixBound(const std::string& prefix) {
  std::string bound = prefix;
  // The decrement sits in the condition, so the body sees the last index down to 0 and the
  // unsigned counter does not wrap inside it.
  for (size_t i = bound.size(); i-- > 0;) {
    auto b = static_cast<unsigned char>(bound[i]);
    if (b != 0xFF) {
      bound[i] = static_cast<char>(b + 1);
      // Cuts the 0xFF bytes after the raised one: the bound of "a\xFF" is "b". Left at "b\xFF", it
      // would also let in the key "b", which lacks the prefix.
      bound.resize(i + 1);
      return bound;
    }
  }
  // Reached only when no byte could be raised, that is for a prefix made of 0xFF bytes or an empty
  // one. ConfigByPrefix refuses the empty one before calling.
  return prefix + '\xFF';
}

}  // namespace

// ---- Chat keys

Error Store::SaveChatKey(const storage::ChatKey& key) {
  // A key epoch must be on disk before the caller goes on to use it. The
  // replace fires the insert trigger but not the delete one, so the Keys
  // counter of the journal mark is a fingerprint, not a count.
  return durableExec("INSERT OR REPLACE INTO chat_keys (" VOX_KEY_COLUMNS
                     ") VALUES (?, ?, ?, ?, ?, ?)",
                     {key.ID, key.ChatID, key.Type, key.JWK, key.Version,
                      storage::UnixMicro(key.CreatedAt)});
}

// The newest version comes first, and equal versions are ordered by the higher id.
// GetCurrentChatKey uses the same order, so the first entry here is the key it returns; change
// both queries together.
Result<std::vector<storage::ChatKey>> Store::ListChatKeys(const std::string& chatID,
                                                          const storage::ChatKeyType& type) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(Rows r, c.Query("SELECT " VOX_KEY_COLUMNS
                                        " FROM chat_keys WHERE chat_id = ? AND key_type = ? "
                                        "ORDER BY version DESC, id DESC",
                                        {chatID, type}));
  std::vector<storage::ChatKey> out;
  while (true) {
    VOX_ASSIGN_OR_RETURN(bool more, r.Next());
    if (!more) return out;
    out.push_back(ReadKey(r));
  }
}

// The absence of a key is an ordinary answer, an empty optional; an error means that the read
// itself failed.
Result<std::optional<storage::ChatKey>> Store::GetCurrentChatKey(const std::string& chatID,
                                                                 const storage::ChatKeyType& type) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(Rows r, c.QueryRow("SELECT " VOX_KEY_COLUMNS
                                           " FROM chat_keys WHERE chat_id = ? AND key_type = ? "
                                           "ORDER BY version DESC, id DESC LIMIT 1",
                                           {chatID, type}));
  if (!r.found()) return std::optional<storage::ChatKey>();
  return std::optional<storage::ChatKey>(ReadKey(r));
}

// ---- Seats

Error Store::UpsertIntroduction(const storage::Introduction& seat) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  // On conflict all columns except the pair chat_id and did are overwritten. The caller must
  // therefore pass a complete seat: a field left empty wipes the stored value, and an unset LeftAt
  // resets left_at to 0.
  return c
      ->Exec("INSERT INTO introductions (" VOX_SEAT_COLUMNS
             ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
             "ON CONFLICT(chat_id, did) DO UPDATE SET hot_pub = excluded.hot_pub, "
             "name = excluded.name, introduced_at = excluded.introduced_at, "
             "is_active = excluded.is_active, inviter_did = excluded.inviter_did, "
             "roles = excluded.roles, left_at = excluded.left_at, "
             "left_reason = excluded.left_reason, removed_by = excluded.removed_by, "
             "muted_until = excluded.muted_until, lang = excluded.lang, image = excluded.image, "
             "image_file = excluded.image_file, mailbox = excluded.mailbox",
             {seat.ChatID, seat.DID, seat.HotPub, seat.Name, storage::UnixMicro(seat.IntroducedAt),
              seat.IsActive, seat.InviterDID, JoinRoles(seat.Roles), MicrosOrZero(seat.LeftAt),
              seat.LeftReason, seat.RemovedBy, seat.MutedUntil, seat.Lang, seat.Image,
              seat.ImageFile, seat.Mailbox})
      .error();
}

// Reads through the introductions cache. The lambda asks the database, and its answer may be an
// empty optional, so both a found seat and a missing one pass through the same path and are
// weighed by seatBytes.
Result<std::optional<storage::Introduction>> Store::GetIntroduction(const std::string& chatID,
                                                                    const std::string& did) {
  using seat = std::optional<storage::Introduction>;
  auto read = [&]() -> Result<seat> {
    VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
    VOX_ASSIGN_OR_RETURN(Rows r, c.QueryRow("SELECT " VOX_SEAT_COLUMNS
                                             " FROM introductions WHERE chat_id = ? AND did = ?",
                                             {chatID, did}));
    if (!r.found()) return seat();
    return seat(ReadSeat(r));
  };
  return ReadThrough<seat>(cacheFor(Watched::kIntroductions), Watched::kIntroductions,
                           pairKey(chatID, did), read, [](const seat& s) { return seatBytes(s); });
}

// The is_active condition makes a former member look the same as an unknown one: both give an
// empty optional. GetIntroduction still returns the former seat with its key. This lookup goes to
// the database without the cache.
Result<std::optional<std::string>> Store::GetHotPub(const std::string& chatID,
                                                   const std::string& did) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(Rows r, c.QueryRow("SELECT hot_pub FROM introductions "
                                           "WHERE chat_id = ? AND did = ? AND is_active = 1",
                                           {chatID, did}));
  if (!r.found()) return std::optional<std::string>();
  return std::optional<std::string>(r.Text(0));
}

// Returns former seats along with active ones. Ordering by did after the time keeps the result
// stable when several members were introduced in the same microsecond.
Result<std::vector<storage::Introduction>> Store::ListIntroductions(const std::string& chatID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(Rows r, c.Query("SELECT " VOX_SEAT_COLUMNS
                                        " FROM introductions WHERE chat_id = ? "
                                        "ORDER BY introduced_at, did",
                                        {chatID}));
  return CollectSeats(r);
}

// No caller: the seats held now, in the order of ListIntroductions.
Result<std::vector<storage::Introduction>> Store::ListActiveIntroductions(
    const std::string& chatID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  VOX_ASSIGN_OR_RETURN(Rows r, c.Query("SELECT " VOX_SEAT_COLUMNS
                                        " FROM introductions WHERE chat_id = ? AND is_active = 1 "
                                        "ORDER BY introduced_at, did",
                                        {chatID}));
  return CollectSeats(r);
}

// Keeps the row and changes only the leave fields, so name, roles and key stay readable. A pair
// with no row matches nothing and still returns success, so the result does not tell the caller
// that the seat existed.
Error Store::MarkIntroductionFormer(const std::string& chatID, const std::string& did,
                                    storage::Time leftAt, const std::string& reason,
                                    const std::string& removedBy) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  return c
      ->Exec("UPDATE introductions SET is_active = 0, left_at = ?, left_reason = ?, "
             "removed_by = ? WHERE chat_id = ? AND did = ?",
             {MicrosOrZero(leftAt), reason, removedBy, chatID, did})
      .error();
}

Error Store::ForgetChatMembership(const std::string& chatID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  // Seats go first, then events, and the first failing statement ends the loop with its error.
  // Neither statement names chat_keys.
  for (const char* sql : {"DELETE FROM introductions WHERE chat_id = ?",
                          "DELETE FROM membership_events WHERE chat_id = ?"}) {
    if (Error err = c->Exec(sql, {chatID}).error()) {
      return Errorf("sqlitestore: забыть участников чата: %w", err);
    }
  }
  return {};
}

// ---- Membership events

Error Store::SaveMembershipEvent(const storage::MembershipEvent& ev) {
  // A repeat of the same chat_id and event_id returns no error, so the caller cannot tell it from
  // a first write by the result.
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  // The first write wins: a replayed event must not count twice in the
  // journal mark nor change what was applied.
  return c
      ->Exec("INSERT INTO membership_events (chat_id, event_id, ts, type, sender, subject, "
             "inviter_did, name, bound, role) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
             "ON CONFLICT(chat_id, event_id) DO NOTHING",
             {ev.ChatID, ev.ID, ev.TS, ev.Type, ev.Sender, ev.Subject, ev.InviterDID, ev.Name,
              ev.Bound, ev.Role})
      .error();
}

namespace {

// The order must match the indexes in membershipRows. Callers wrap this view in std::string
// because a string literal cannot be joined to a string_view with plus.
constexpr std::string_view kMembershipCols =
    "chat_id, event_id, ts, type, sender, subject, inviter_did, name, bound, role";

// The statement must select kMembershipCols in their order; filtering and sorting are left to the
// caller. Taking an open connection lets membershipEventsOf run its three lookups on the same one.
Result<std::vector<storage::MembershipEvent>> membershipRows(Conn& c, const std::string& sql,
                                                             const Args& args) {
  VOX_ASSIGN_OR_RETURN(Rows r, c.Query(sql, args));
  std::vector<storage::MembershipEvent> out;
  while (true) {
    VOX_ASSIGN_OR_RETURN(bool more, r.Next());
    if (!more) return out;
    storage::MembershipEvent ev;
    ev.ChatID = r.Text(0);
    ev.ID = r.Text(1);
    ev.TS = r.Int(2);
    ev.Type = r.Text(3);
    ev.Sender = r.Text(4);
    ev.Subject = r.Text(5);
    ev.InviterDID = r.Text(6);
    ev.Name = r.Text(7);
    ev.Bound = r.Int(8) == 1;
    ev.Role = r.Text(9);
    out.push_back(std::move(ev));
  }
}

}  // namespace

// Sorts by time and then id, the same order that membershipEventsOf builds in memory, so both
// lists show shared events in the same sequence.
Result<std::vector<storage::MembershipEvent>> Store::ListMembershipEvents(
    const std::string& chatID) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  return membershipRows(*c,
                        "SELECT " + std::string(kMembershipCols) +
                            " FROM membership_events WHERE chat_id = ? ORDER BY ts, event_id",
                        {chatID});
}

// Cached form of membershipEventsOf. The whole list for one pair is a single entry, weighed as the
// sum of its events, so a member with a long history takes a proportionally larger share.
Result<std::vector<storage::MembershipEvent>> Store::MembershipEventsOf(const std::string& chatID,
                                                                        const std::string& did) {
  using events = std::vector<storage::MembershipEvent>;
  return ReadThrough<events>(cacheFor(Watched::kMembershipEvents), Watched::kMembershipEvents,
                             pairKey(chatID, did), [&] { return membershipEventsOf(chatID, did); },
                             [](const events& evs) {
                               size_t n = 0;
                               for (const auto& e : evs) n += eventBytes(e);
                               return n;
                             });
}

// Asks the database for what the DID sent, what names it and the chat's genesis. The genesis does
// not depend on the DID, so a stranger to the chat gets it too.
Result<std::vector<storage::MembershipEvent>> Store::membershipEventsOf(const std::string& chatID,
                                                                        const std::string& did) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  // Three indexed lookups: by sender, by subject, and the genesis, merged
  // here. One compound query sorts each part in a temporary tree, and the
  // order it asks for leads the planner to walk the chat's whole journal for
  // the genesis.
  const std::string select = "SELECT " + std::string(kMembershipCols) +
                             " FROM membership_events WHERE chat_id = ?1 AND ";
  std::vector<storage::MembershipEvent> out;
  // The numbered placeholders let each condition be appended to one common text: ?1 is the chat in
  // all three, while the genesis lookup has no ?2 and binds one value only.
  for (const auto& [where, args] :
       {std::pair<const char*, Args>{"sender = ?2", {chatID, did}},
        std::pair<const char*, Args>{"subject = ?2", {chatID, did}},
        std::pair<const char*, Args>{"type = 'G'", {chatID}}}) {
    VOX_ASSIGN_OR_RETURN(auto part, membershipRows(*c, select + where, args));
    for (auto& ev : part) out.push_back(std::move(ev));
  }
  // By time, then id; an event found twice (its own subject) once.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.TS, a.ID) < std::tie(b.TS, b.ID);
  });
  // unique drops only neighbours, so it depends on the sort above. Copies of one event come from
  // the same row and have equal time and id, which puts them side by side. A genesis that the DID
  // sent about itself is found three times and kept once.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const auto& a, const auto& b) { return a.ID == b.ID; }),
            out.end());
  return out;
}

// ---- Configuration

Result<std::optional<std::string>> Store::GetConfig(const std::string& key) {
  using value = std::optional<std::string>;
  // A key that was never set gives an empty optional, while a key set to an empty text gives an
  // optional holding that text. Callers can tell the two apart.
  auto read = [&]() -> Result<value> {
    VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
    VOX_ASSIGN_OR_RETURN(Rows r, c.QueryRow("SELECT value FROM config WHERE key = ?", {key}));
    if (!r.found()) return value();
    return value(r.Text(0));
  };
  return ReadThrough<value>(cacheFor(Watched::kConfig), Watched::kConfig, key, read,
                            [](const value& v) { return kEntryOverhead + (v ? v->size() : 0); });
}

// The last write wins, in contrast to SaveMembershipEvent, where a repeat is ignored.
Error Store::SetConfig(const std::string& key, const std::string& value) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  return c
      ->Exec("INSERT INTO config (key, value) VALUES (?, ?) "
             "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
             {key, value})
      .error();
}

Result<std::map<std::string, std::string>> Store::ConfigByPrefix(const std::string& prefix) {
  if (prefix.empty()) return kErrEmptyPrefix;
  // A range on the key, not LIKE: a prefix with % or _ must match itself only.
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  // The lower end is included and the upper is not. For "chat:retention:" the range runs up to
  // "chat:retention;", because the colon 0x3A goes up to the semicolon 0x3B.
  VOX_ASSIGN_OR_RETURN(Rows r, c.Query("SELECT key, value FROM config WHERE key >= ? AND key < ?",
                                        {prefix, PrefixBound(prefix)}));
  // The query names no order; the map sorts the result by key.
  std::map<std::string, std::string> out;
  while (true) {
    VOX_ASSIGN_OR_RETURN(bool more, r.Next());
    if (!more) return out;
    out[r.Text(0)] = r.Text(1);
  }
}

}  // namespace vox::sqlitestore
