/*
 * Converts the account file's structures to JSON values and back; sealing and text parsing happen
 * elsewhere. fileJSON and readFile treat a sealed part as two opaque strings, while the chat, pool
 * and vault functions convert the content found inside such a part. A reader first makes sure that
 * it has an object, then reads the plain fields in one chain whose error is checked once, and then
 * goes on to nested members. The first failure ends the whole read, so callers get a complete
 * structure or an error.
 */
#include "accountfile/records.h"

#include <string>

namespace vox::accountfile {

namespace {

// Absent string fields stay empty on reading, so leaving out an empty one loses nothing.
void setIf(json::Value& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o.Set(key, v);
}

json::Value keyJSON(const Key& k) {
  json::Value o = json::Value::MakeObject();
  o.Set("publicKey", k.PublicKey);
  o.Set("encryptedPrivateKey", k.EncryptedPrivateKey);
  setIf(o, "source", k.Source);
  return o;
}

json::Value avatarJSON(const Avatar& a) {
  json::Value o = json::Value::MakeObject();
  o.Set("did", a.DID);
  o.Set("name", a.Name);
  setIf(o, "language", a.Language);
  setIf(o, "description", a.Description);
  setIf(o, "image", a.Image);
  // Written even when false, unlike a chat's isSystem.
  o.Set("isDefault", a.IsDefault);
  o.Set("coldKey", keyJSON(a.ColdKey));
  o.Set("hotKey", keyJSON(a.HotKey));
  o.Set("salt", a.Salt);
  o.Set("originalCreatedAt", a.OriginalCreatedAt);
  return o;
}

// The key of the sealed text is a parameter because the vault pool stores it as "keyPair", while
// chats and pools use "entries".
json::Value blobJSON(const Blob& b, std::string_view entriesKey) {
  json::Value o = json::Value::MakeObject();
  o.Set(entriesKey, b.Entries);
  o.Set("salt", b.Salt);
  return o;
}

// ---- Reading ----

// The member as an object, or none when absent or null.
Result<const json::Value*> objectField(const json::RecordReader& r, std::string_view name) {
  const json::Value* f = r.Field(name);
  // The cast gives the null a pointer type, so the Result holds a null pointer as a success.
  // Callers must test for null before they use the pointer.
  if (f == nullptr || f->IsNull()) return static_cast<const json::Value*>(nullptr);
  if (!f->IsObject()) return Errorf("json: поле %q — не объект", name);
  return f;
}

// Null counts as absent, as in objectField; any other type than a list is refused and not taken
// for an empty one.
Result<const json::Value*> arrayField(const json::RecordReader& r, std::string_view name) {
  const json::Value* f = r.Field(name);
  if (f == nullptr || f->IsNull()) return static_cast<const json::Value*>(nullptr);
  if (!f->IsArray()) return Errorf("json: поле %q — не список", name);
  return f;
}

// The default Error means success and lets VOX_RETURN_IF_ERROR go on. It runs before a
// RecordReader is made over the value.
Error needObject(const json::Value& v) {
  if (!v.IsObject()) return Error::New("json: запись — не объект");
  return {};
}

Result<Key> readKey(const json::Value& v) {
  VOX_RETURN_IF_ERROR(needObject(v));
  Key k;
  json::RecordReader r(v);
  r.String("publicKey", &k.PublicKey)
      .String("encryptedPrivateKey", &k.EncryptedPrivateKey)
      .String("source", &k.Source);
  // One check covers the whole chain of fields; without it a partly filled key could be returned
  // as a good one.
  VOX_RETURN_IF_ERROR(r.error());
  return k;
}

Result<Avatar> readAvatar(const json::Value& v) {
  VOX_RETURN_IF_ERROR(needObject(v));
  Avatar a;
  json::RecordReader r(v);
  r.String("did", &a.DID)
      .String("name", &a.Name)
      .String("language", &a.Language)
      .String("description", &a.Description)
      .String("image", &a.Image)
      .Bool("isDefault", &a.IsDefault)
      .String("salt", &a.Salt)
      .String("originalCreatedAt", &a.OriginalCreatedAt);
  VOX_RETURN_IF_ERROR(r.error());
  // Pairs each name with the address of its member, so both keys take the same path. An absent or
  // null key leaves the default Key with its empty strings and is no error at this level.
  for (auto [name, out] : {std::pair{"coldKey", &a.ColdKey}, std::pair{"hotKey", &a.HotKey}}) {
    VOX_ASSIGN_OR_RETURN(const json::Value* f, objectField(r, name));
    if (f != nullptr) {
      VOX_ASSIGN_OR_RETURN(*out, readKey(*f));
    }
  }
  return a;
}

Result<std::optional<Blob>> readBlob(const json::RecordReader& file, std::string_view name,
                                     std::string_view entriesKey) {
  VOX_ASSIGN_OR_RETURN(const json::Value* f, objectField(file, name));
  // An empty optional keeps "no such part" apart from a part whose strings are empty; the Open
  // methods answer an absent part with an empty result.
  if (f == nullptr) return std::optional<Blob>();
  Blob b;
  json::RecordReader r(*f);
  r.String(entriesKey, &b.Entries).String("salt", &b.Salt);
  VOX_RETURN_IF_ERROR(r.error());
  return std::optional<Blob>(std::move(b));
}

// T appears only in the result type and cannot be deduced, so callers must name it. readOne must
// return a Result whose value converts to T.
template <class T, class Fn>
Result<std::vector<T>> readList(const json::Value& v, Fn readOne) {
  // A null document reads as an empty list. For a list that is a member, arrayField has already
  // filtered null out.
  if (v.IsNull()) return std::vector<T>();
  if (!v.IsArray()) return Error::New("json: ждали список");
  std::vector<T> out;
  out.reserve(v.size());
  for (const json::Value& item : v.array()) {
    // One bad item fails the whole list, so a caller does not mistake a shortened list for a
    // complete one.
    VOX_ASSIGN_OR_RETURN(T one, readOne(item));
    out.push_back(std::move(one));
  }
  return out;
}

Result<MembershipEvent> readMembershipEvent(const json::Value& v) {
  VOX_RETURN_IF_ERROR(needObject(v));
  MembershipEvent m;
  json::RecordReader r(v);
  r.String("t", &m.T).String("env", &m.Env);
  VOX_RETURN_IF_ERROR(r.error());
  return m;
}

Result<ChatKey> readChatKey(const json::Value& v) {
  VOX_RETURN_IF_ERROR(needObject(v));
  ChatKey c;
  json::RecordReader r(v);
  r.String("chatId", &c.ChatID)
      .String("chatName", &c.ChatName)
      .String("metaKey", &c.MetaKey)
      .String("contentKey", &c.ContentKey)
      .String("chatType", &c.ChatType)
      .String("encryptionMode", &c.EncryptionMode)
      .String("inviteMode", &c.InviteMode)
      .Bool("isSystem", &c.IsSystem)
      .String("lastActivity", &c.LastActivity);
  VOX_RETURN_IF_ERROR(r.error());
  VOX_ASSIGN_OR_RETURN(const json::Value* m, arrayField(r, "membership"));
  // An absent list leaves Membership empty, which matches the writer leaving out an empty one.
  if (m != nullptr) {
    VOX_ASSIGN_OR_RETURN(c.Membership, readList<MembershipEvent>(*m, readMembershipEvent));
  }
  return c;
}

Result<Pool> readPool(const json::Value& v) {
  VOX_RETURN_IF_ERROR(needObject(v));
  Pool p;
  json::RecordReader r(v);
  r.String("id", &p.ID)
      .String("slug", &p.Slug)
      .String("name", &p.Name)
      .String("serverUrl", &p.ServerURL)
      .String("poolKey", &p.PoolKey)
      .String("type", &p.Type)
      .String("vaultPublicKey", &p.VaultPublicKey)
      .String("vaultPrivateKey", &p.VaultPrivateKey)
      .String("createdAt", &p.CreatedAt);
  VOX_RETURN_IF_ERROR(r.error());
  return p;
}

}  // namespace

// The order of the Set calls is the order of keys in the file, and the golden test compares that
// text, so moving a line changes the format.
json::Value fileJSON(const File& f) {
  json::Value o = json::Value::MakeObject();
  o.Set("v", f.V);
  o.Set("exportedAt", f.ExportedAt);
  json::Value avatars = json::Value::MakeArray();
  for (const Avatar& a : f.Avatars) avatars.Append(avatarJSON(a));
  o.Set("avatars", std::move(avatars));
  // Presence alone decides here: a Blob with empty strings would still be written.
  if (f.ChatKeys) o.Set("chatKeys", blobJSON(*f.ChatKeys, "entries"));
  if (f.Pools) o.Set("pools", blobJSON(*f.Pools, "entries"));
  if (f.VaultPool) o.Set("vaultPool", blobJSON(*f.VaultPool, "keyPair"));
  if (f.Kdf) {
    json::Value k = json::Value::MakeObject();
    k.Set("iterations", f.Kdf->Iterations);
    k.Set("hash", f.Kdf->Hash);
    o.Set("kdf", std::move(k));
  }
  return o;
}

json::Value chatKeysJSON(const std::vector<ChatKey>& chats) {
  json::Value list = json::Value::MakeArray();
  for (const ChatKey& c : chats) {
    json::Value o = json::Value::MakeObject();
    o.Set("chatId", c.ChatID);
    setIf(o, "chatName", c.ChatName);
    o.Set("metaKey", c.MetaKey);
    // Stays in the record even when empty, unlike the optional fields around it.
    o.Set("contentKey", c.ContentKey);
    setIf(o, "chatType", c.ChatType);
    setIf(o, "encryptionMode", c.EncryptionMode);
    setIf(o, "inviteMode", c.InviteMode);
    // False is the default on reading, so only true needs a key.
    if (c.IsSystem) o.Set("isSystem", true);
    setIf(o, "lastActivity", c.LastActivity);
    if (!c.Membership.empty()) {
      json::Value events = json::Value::MakeArray();
      for (const MembershipEvent& m : c.Membership) {
        json::Value e = json::Value::MakeObject();
        e.Set("t", m.T);
        e.Set("env", m.Env);
        events.Append(std::move(e));
      }
      o.Set("membership", std::move(events));
    }
    list.Append(std::move(o));
  }
  return list;
}

json::Value poolsJSON(const std::vector<Pool>& pools) {
  json::Value list = json::Value::MakeArray();
  for (const Pool& p : pools) {
    json::Value o = json::Value::MakeObject();
    o.Set("id", p.ID);
    o.Set("slug", p.Slug);
    setIf(o, "name", p.Name);
    o.Set("serverUrl", p.ServerURL);
    o.Set("poolKey", p.PoolKey);
    setIf(o, "type", p.Type);
    setIf(o, "vaultPublicKey", p.VaultPublicKey);
    setIf(o, "vaultPrivateKey", p.VaultPrivateKey);
    setIf(o, "createdAt", p.CreatedAt);
    list.Append(std::move(o));
  }
  return list;
}

// A record with every field empty becomes an empty object, which readVaultPool turns back into an
// equal record.
json::Value vaultPoolJSON(const VaultPoolKeys& v) {
  json::Value o = json::Value::MakeObject();
  setIf(o, "publicKey", v.PublicKey);
  setIf(o, "privateKey", v.PrivateKey);
  setIf(o, "serverUrl", v.ServerURL);
  setIf(o, "slug", v.Slug);
  setIf(o, "createdAt", v.CreatedAt);
  return o;
}

Result<File> readFile(const json::Value& v) {
  VOX_RETURN_IF_ERROR(needObject(v));
  File f;
  json::RecordReader r(v);
  // The version is read but not judged here, and an absent "v" leaves 0. Unpack is what refuses a
  // version other than 2.
  r.Int64("v", &f.V).String("exportedAt", &f.ExportedAt);
  VOX_RETURN_IF_ERROR(r.error());
  VOX_ASSIGN_OR_RETURN(const json::Value* avatars, arrayField(r, "avatars"));
  // An absent list gives a File without identities and no error; the refusal of an empty list also
  // belongs to Unpack.
  if (avatars != nullptr) {
    VOX_ASSIGN_OR_RETURN(f.Avatars, readList<Avatar>(*avatars, readAvatar));
  }
  VOX_ASSIGN_OR_RETURN(f.ChatKeys, readBlob(r, "chatKeys", "entries"));
  VOX_ASSIGN_OR_RETURN(f.Pools, readBlob(r, "pools", "entries"));
  VOX_ASSIGN_OR_RETURN(f.VaultPool, readBlob(r, "vaultPool", "keyPair"));
  VOX_ASSIGN_OR_RETURN(const json::Value* kdf, objectField(r, "kdf"));
  // Count and hash are copied without a range check. iterationCandidates judges them on opening,
  // so a file with an unusable count can still be unpacked.
  if (kdf != nullptr) {
    KDF k;
    json::RecordReader kr(*kdf);
    kr.Int64("iterations", &k.Iterations).String("hash", &k.Hash);
    VOX_RETURN_IF_ERROR(kr.error());
    f.Kdf = std::move(k);
  }
  return f;
}

Result<std::vector<ChatKey>> readChatKeys(const json::Value& v) {
  return readList<ChatKey>(v, readChatKey);
}

Result<std::vector<Pool>> readPools(const json::Value& v) { return readList<Pool>(v, readPool); }

// Unlike the two list readers, this one refuses null, because needObject accepts nothing but an
// object.
Result<VaultPoolKeys> readVaultPool(const json::Value& v) {
  VOX_RETURN_IF_ERROR(needObject(v));
  VaultPoolKeys k;
  json::RecordReader r(v);
  r.String("publicKey", &k.PublicKey)
      .String("privateKey", &k.PrivateKey)
      .String("serverUrl", &k.ServerURL)
      .String("slug", &k.Slug)
      .String("createdAt", &k.CreatedAt);
  VOX_RETURN_IF_ERROR(r.error());
  return k;
}

}  // namespace vox::accountfile
