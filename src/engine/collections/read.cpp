// Reading collections: a chat's collections with their shape and the own
// right to write, the values of one collection, the state of one key.
// Reads take no lock and see what the store holds at that moment.
#include <algorithm>
#include <set>

#include "engine/account/account_state.h"
#include "engine/collections/node_collections.h"
#include "engine/core/node.h"
#include "engine/readmodels/reactions.h"

namespace vox::engine {

namespace c = collections;

// Decodes stored collection values into rows and lists a chat's collections by folding their
// declarations. The Node readers at the end fetch rows, then run the pointer and state of each
// through one decoder, so a value that can't be parsed comes back as an error naming its key. The
// account's own collections in its storage chat are read through the account, other collections
// straight from the store. The nodeCollections members in between hand their calls to the account
// object and keep nothing themselves.
Result<CollectionValueRow> collectionValueRow(const std::string&, const std::string&,
                                              const std::string&, const std::string& key,
                                              const std::string& pointer,
                                              const std::string& state, int64_t ts,
                                              const std::string& author,
                                              const std::string& recordID) {
  CollectionValueRow row;
  row.Key = key;
  row.TS = ts;
  row.Author = author;
  row.RecordID = recordID;
  // An empty state and a stored JSON null both leave State unset, which is what collectionValueOf
  // later reports as not found. Any other non-object, such as 5 or [], is an error.
  if (!state.empty()) {
    auto v = json::Parse(state);
    if (!v.ok()) return Errorf("коллекции: разбор состояния %q: %w", key, v.error());
    if (!v->IsNull()) {
      if (!v->IsObject()) {
        return Errorf("коллекции: разбор состояния %q: %w", key,
                      Error::New("json: состояние не объект"));
      }
      row.State = std::move(*v);
    }
  }
  // Only the exact text null, or no text, means there is no pointer. Everything else must both
  // parse as JSON and be accepted by PointerFrom, and either failure names the key.
  if (!pointer.empty() && pointer != "null") {
    auto v = json::Parse(pointer);
    if (!v.ok()) return Errorf("коллекции: разбор указателя %q: %w", key, v.error());
    auto p = c::PointerFrom(*v);
    if (!p.ok()) return Errorf("коллекции: разбор указателя %q: %w", key, p.error());
    row.Pointer = std::move(*p);
  }
  return row;
}

// A collection is listed if it has a declaration or at least one record; stored values alone don't
// put it on the list. The did passed in is the one whose right to write is reported, not a filter
// on owners.
Result<std::vector<CollectionRow>> listCollections(storage::Store& st, const std::string& did,
                                                   const std::string& chat, int64_t now) {
  VOX_ASSIGN_OR_RETURN(auto declRows, st.CollectionDeclarations(chat));
  VOX_ASSIGN_OR_RETURN(auto records, st.ChatCollectionRecordHeads(chat));
  // The set merges both sources: a collection with a declaration and two records is added three
  // times and still gives one row.
  std::set<std::pair<std::string, std::string>> keys;
  for (const auto& d : declRows) keys.emplace(d.Owner, d.Name);
  for (const auto& r : records) keys.emplace(r.Owner, r.Name);
  // This object has to live past the loop, because its failure() is asked only after the folds
  // have used seat.
  const chatSeats seats = collectionRoleAt(st, chat);
  const c::SeatFunc seat = seats.func();
  VOX_ASSIGN_OR_RETURN(auto decls, chatDeclarations(st, chat));
  const auto names = participantNamesFrom(st, chat);
  // A DID without a known name gives an empty string, so a missing name never fails the listing.
  auto nameOf = [&](const std::string& d) {
    auto it = names.find(d);
    return it == names.end() ? std::string() : it->second;
  };
  std::vector<CollectionRow> out;
  out.reserve(keys.size());
  for (const auto& [owner, name] : keys) {
    // A pair known only from its records is folded as well, so it still gets a row, with Exists
    // and Description as the fold finds them.
    c::Fold f = c::FoldDeclarations(owner, name, decls, seat);
    CollectionRow row;
    row.Owner = owner;
    row.OwnerName = nameOf(owner);
    row.Name = name;
    row.Title = f.Title.value_or("");
    row.Exists = f.Exists;
    row.Description = f.Description;
    // The right is judged for this moment and this did. Only a verdict of kApply counts as yes;
    // every other kind shows as no.
    row.MayWrite = c::CheckRecord(f, did, now, seat).Kind == c::kApply;
    out.push_back(std::move(row));
  }
  // A seat that could not be read may have skewed any fold above, so the whole list is given up
  // rather than returned with doubtful rights or shapes.
  VOX_RETURN_IF_ERROR(seats.failure());
  // The set is ordered by owner, then name, as bytes.
  return out;
}

namespace {

// The one reader of stored values: the account's own values of the storage
// chat come only as its own devices wrote them (accountState::ownValues);
// every other collection as stored.
Result<std::vector<storage::CollectionValue>> readableValues(Node& n, storage::Store& st,
                                                            const std::string& chat,
                                                            const std::string& owner,
                                                            const std::string& name) {
  // Another member of the storage chat (an admin that re-declared a
  // collection) can store values in the account's name: they never speak
  // for the account.
  if (!owner.empty() && owner == n.DID() && !chat.empty() && chat == n.storageChat()) {
    return n.account().ownValues(chat, name);
  }
  return st.CollectionValues(chat, owner, name);
}

// Rows keep the order the reader gave. One value that can't be decoded fails the whole read, so
// callers never get a list with a silent gap.
Result<std::vector<CollectionValueRow>> collectionValueRows(Node& n, storage::Store& st,
                                                            const std::string& chat,
                                                            const std::string& owner,
                                                            const std::string& name) {
  VOX_ASSIGN_OR_RETURN(auto values, readableValues(n, st, chat, owner, name));
  const auto names = participantNamesFrom(st, chat);
  std::vector<CollectionValueRow> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    VOX_ASSIGN_OR_RETURN(auto row, collectionValueRow(chat, owner, name, v.Key, v.Pointer, v.State,
                                                      v.TS, v.Author, v.RecordID));
    // An author without a known name leaves AuthorName as it was; the row is still returned.
    if (auto it = names.find(v.Author); it != names.end()) row.AuthorName = it->second;
    out.push_back(std::move(row));
  }
  return out;
}

// The bool tells whether a state is there, not whether the key is stored. A key holding a pointer
// and the state null answers with no value and false, just like a key that doesn't exist. A value
// that can't be decoded is an error, not false.
Result<std::pair<std::optional<json::Value>, bool>> collectionValueOf(Node& n, storage::Store& st,
                                                                      const std::string& chat,
                                                                      const std::string& owner,
                                                                      const std::string& name,
                                                                      const std::string& key) {
  // The account's own values go through the one author-filtered reader;
  // any other value is one indexed lookup.
  if (!owner.empty() && owner == n.DID() && !chat.empty() && chat == n.storageChat()) {
    // This path loads all the account's values of the collection and scans them, so its cost grows
    // with their number.
    VOX_ASSIGN_OR_RETURN(auto values, readableValues(n, st, chat, owner, name));
    for (const auto& v : values) {
      // Other keys are skipped before decoding, so a broken value under another key doesn't fail
      // this lookup.
      if (v.Key != key) continue;
      VOX_ASSIGN_OR_RETURN(auto row, collectionValueRow(chat, owner, name, v.Key, v.Pointer,
                                                        v.State, v.TS, v.Author, v.RecordID));
      const bool found = row.State.has_value();
      return std::make_pair(std::move(row.State), found);
    }
    return std::make_pair(std::optional<json::Value>(), false);
  }
  VOX_ASSIGN_OR_RETURN(auto value, st.GetCollectionValue(chat, owner, name, key));
  if (!value) return std::make_pair(std::optional<json::Value>(), false);
  const auto& v = *value;
  VOX_ASSIGN_OR_RETURN(auto row, collectionValueRow(chat, owner, name, v.Key, v.Pointer, v.State,
                                                    v.TS, v.Author, v.RecordID));
  const bool found = row.State.has_value();
  return std::make_pair(std::move(row.State), found);
}

}  // namespace

// Gives the rows undecoded, but through the same choice of source as the other readers, so the
// account's own values are filtered by author here too.
Result<std::vector<storage::CollectionValue>> nodeCollections::CollectionValues(
    const std::string& chat, const std::string& owner, const std::string& name) {
  return readableValues(n_, st_, chat, owner, name);
}

// ---- The account state's port members

Result<std::optional<bool>> nodeCollections::accountSettingBool(const std::string& name) {
  return n_.account().accountSettingBool(name);
}
void nodeCollections::announceMembership(const std::string& chat) {
  n_.account().announceMembership(chat);
}
void nodeCollections::dropMembership(const std::string& chat) {
  n_.account().dropMembership(chat);
}
void nodeCollections::unpinLeft(const std::string& chat) { n_.account().unpinLeft(chat); }
void nodeCollections::markFirstJoinRead(const std::string& chat, int64_t invitedAtKey) {
  n_.account().markFirstJoinRead(chat, invitedAtKey);
}
std::map<std::string, int64_t> nodeCollections::pinnedAt() { return n_.account().pinnedAt(); }
Result<std::optional<std::string>> nodeCollections::avatarImageRef(const std::string& chat) {
  auto [ref, err] = n_.account().image().avatarImageRef(chat);
  if (err) return err;
  // Having no image is a normal answer, an empty optional, and differs from a failed read, which
  // returned above.
  if (!ref.Ref) return std::optional<std::string>();
  return std::optional<std::string>(std::move(ref.FileID));
}
std::optional<std::string> nodeCollections::avatarImageField() {
  auto [image, field] = n_.account().image().avatarImageField();
  // The flag decides, not the text: when the field is there, its image is returned even if the
  // string is empty.
  if (!field) return std::nullopt;
  return image;
}
Result<std::map<std::string, int64_t>> nodeCollections::readMarks() {
  return n_.account().readMarks();
}

Result<int64_t> nodeCollections::readMark(const std::string& chat) {
  return n_.account().readMark(chat);
}
Error nodeCollections::publishRead(const std::string& chat, int64_t position) {
  return n_.account().publishRead(chat, position);
}

// ---- The node's readers

Result<std::vector<CollectionRow>> Node::Collections(const std::string& chat) {
  // Microseconds of the node's wall clock, read once, so the rights in all rows of one listing are
  // judged at the same moment.
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          exec_->wallNow().time_since_epoch())
                          .count();
  return listCollections(*store_, did_, chat, now);
}

Result<std::vector<CollectionValueRow>> Node::CollectionValues(const std::string& chat,
                                                               const std::string& owner,
                                                               const std::string& name) {
  // The node goes along with the store because the reader compares its DID and storage chat to
  // choose where the values come from.
  return collectionValueRows(*this, *store_, chat, owner, name);
}

Result<std::pair<std::optional<json::Value>, bool>> Node::CollectionValue(
    const std::string& chat, const std::string& owner, const std::string& name,
    const std::string& key) {
  return collectionValueOf(*this, *store_, chat, owner, name, key);
}

}  // namespace vox::engine
