/*
 * Collects a node's chat keys and packs them with one identity into a password-sealed account
 * file. BuildAccount passes default seams to TEST_BuildAccountWith, which refuses a missing
 * password or identity, runs CollectChatKeys when both node interfaces are given, and hands the
 * filled Parts to accountfile::TEST_BuildWith for sealing. Failing to list the chats stops the
 * build, while trouble with a single chat costs that chat or one of its fields.
 */
#include "accountexport/accountexport.h"

#include "base/log.h"

namespace vox::accountexport {

const Error ErrNoPassword = Error::New("rerave: копия без пароля не делается");
const Error ErrNoIdentity = Error::New("rerave: копия без личности — копировать нечего");

namespace {

constexpr char kTitleKeyPrefix[] = "chat:title:";

class storeLister final : public ChatLister {
 public:
  explicit storeLister(storage::Store& s) : s_(s) {}
  Result<std::optional<std::string>> GetConfig(const std::string& key) override {
    return s_.GetConfig(key);
  }
  Result<std::vector<storage::Chat>> ListChats() override { return s_.ListChats(); }
  Result<std::vector<storage::MembershipEnvelope>> MembershipEnvelopes(
      const std::string& chat) override {
    return s_.MembershipEnvelopes(chat);
  }

 private:
  storage::Store& s_;
};

// The comma goes in once out has text, so {"a", "b"} gives "a,b" and an empty list gives an empty
// string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ",";
    out += n;
  }
  return out;
}

}  // namespace

std::unique_ptr<ChatLister> StoreLister(storage::Store& store) {
  return std::make_unique<storeLister>(store);
}

Result<Collected> CollectChatKeys(ChatLister& lister, ChatKeyExporter& exporter,
                                  const std::string& storageChat) {
  auto chats = lister.ListChats();
  if (!chats.ok()) return Errorf("список чатов: %w", chats.error());
  const engine::KeySharingGrant ownCopy{"own-copy", false};
  Collected out;
  for (const storage::Chat& chat : *chats) {
    // The meta key decides whether the chat is kept. It is exported before an entry is added, so a
    // refused chat leaves no half-filled entry behind.
    auto meta = exporter.ExportChatKeyRecord(chat.ID, "meta", ownCopy);
    if (!meta.ok()) {
      // Having no current key is normal and goes unreported; any other error puts the chat in
      // skipped, which ends up in the warning.
      if (!Is(meta.error(), engine::ErrNoChatKey)) out.skipped.push_back(chat.ID);
      continue;
    }
    // The reference stays valid for the rest of the pass because chats grows again only in the
    // next one.
    accountfile::ChatKey& c = out.chats.emplace_back();
    c.ChatID = chat.ID;
    c.EncryptionMode = chat.EncryptionMode;
    c.IsSystem = chat.ID == storageChat;
    c.MetaKey = std::move(*meta);
    // A missing content key does not drop the chat: ContentKey stays empty and nothing is added to
    // skipped.
    if (auto content = exporter.ExportChatKeyRecord(chat.ID, "content", ownCopy); content.ok()) {
      c.ContentKey = std::move(*content);
    }
    // Two layers to check: the read may fail, or succeed with no row. Either way ChatName stays
    // empty.
    if (auto title = lister.GetConfig(kTitleKeyPrefix + chat.ID); title.ok() && title->has_value()) {
      c.ChatName = **title;
    }
    auto events = lister.MembershipEnvelopes(chat.ID);
    if (events.ok()) {
      for (storage::MembershipEnvelope& e : *events) {
        c.Membership.push_back({std::move(e.Type), std::move(e.Envelope)});
      }
    } else {
      // The chat itself is kept with its keys; the suffix tells this entry from a chat that was
      // left out.
      out.skipped.push_back(chat.ID + " (членство)");
    }
    // The join time stands in for the last activity; a chat without one keeps the field empty.
    if (!storage::IsZero(chat.JoinedAt)) c.LastActivity = ISOMs(storage::UnixMilli(chat.JoinedAt));
  }
  return out;
}

Result<std::string> BuildAccount(std::string_view password, const identity::Identity* id,
                                 ChatLister* lister, ChatKeyExporter* exporter,
                                 const std::string& storageChat,
                                 const std::vector<accountfile::Pool>& pools,
                                 const std::optional<accountfile::VaultPoolKeys>& vault) {
  return TEST_BuildAccountWith(password, id, lister, exporter, storageChat, pools, vault,
                               accountfile::buildSeams{});
}

Result<std::string> TEST_BuildAccountWith(std::string_view password, const identity::Identity* id,
                                          ChatLister* lister, ChatKeyExporter* exporter,
                                          const std::string& storageChat,
                                          const std::vector<accountfile::Pool>& pools,
                                          const std::optional<accountfile::VaultPoolKeys>& vault,
                                          const accountfile::buildSeams& seams) {
  // 1.
  if (password.empty()) return ErrNoPassword;
  if (id == nullptr) return ErrNoIdentity;
  // 2.
  accountfile::Parts parts;
  // One null pointer is enough to leave parts.Chats empty, and the file then gets no chat part at
  // all.
  if (lister != nullptr && exporter != nullptr) {
    auto collected = CollectChatKeys(*lister, *exporter, storageChat);
    if (!collected.ok()) return Errorf("rerave: ключи чатов не прочитаны: %w", collected.error());
    if (!collected->skipped.empty()) {
      log::Warn("копия учётки собрана без ключей части чатов",
                {{"чатов", collected->skipped.size()}, {"чаты", joined(collected->skipped)}});
    }
    parts.Chats = std::move(collected->chats);
  }
  // 3.
  parts.DID = id->DID;
  parts.Name = id->Name;
  parts.Language = id->Lang;
  parts.Image = id->Image;
  parts.ColdPublic = id->ColdKey.PublicSPKIB64;
  parts.ColdPrivate = id->ColdKey.PrivatePKCS8B64;
  parts.HotPublic = id->HotKey.PublicSPKIB64;
  parts.HotPrivate = id->HotKey.PrivatePKCS8B64;
  // A creation time at or before the epoch becomes an empty string, which TEST_BuildWith replaces
  // with the export time.
  parts.CreatedAt = ISOMs(id->CreatedAt.UnixMilli());
  parts.Pools = pools;
  parts.Vault = vault;
  return accountfile::TEST_BuildWith(password, parts, seams);
}

}  // namespace vox::accountexport
