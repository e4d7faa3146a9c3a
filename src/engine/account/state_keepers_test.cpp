// Keepers: who counts as one and which chat of two reaches it, read from
// seeded seats; and inviting one into a chat between real nodes on the
// loopback network.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "engine/account/keepers.h"
#include "engine/account/testing_account.h"
#include "storage/forwarding_store.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

// Counts the chat list reads of the thread that called countFromHere (the node's
// own start-up tasks read the list too, whenever they get a core) and
// refuses the seats of chosen chats.
class seatGate final : public storage::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  // Counts before forwarding, so a read that fails is counted too. Reads from other threads
  // compare unequal and pass through uncounted.
  Result<std::vector<storage::Chat>> ListChats() override {
    if (std::this_thread::get_id() == counting.load()) ++chatReads;
    return ForwardingStore::ListChats();
  }
  // Makes the calling thread the counted one and starts again from zero. Call it after the setup
  // and right before the code under test, on the same thread, or setup reads would show up in the
  // count.
  void countFromHere() {
    counting = std::this_thread::get_id();
    chatReads = 0;
  }
  // A default-constructed id matches no running thread, so nothing is counted until countFromHere
  // has run.
  std::atomic<std::thread::id> counting{};
  // The refusal comes before the real store is asked. Its text is the innermost part of the errors
  // that UnreadableSeatsEndTheList compares, so changing it breaks those strings.
  Result<std::vector<storage::Introduction>> ListIntroductions(const std::string& chat) override {
    if (refuse.contains(chat)) return Error::New("места: подстроенный отказ");
    return ForwardingStore::ListIntroductions(chat);
  }
  std::atomic<int> chatReads{0};
  std::set<std::string> refuse;
};

// A node whose chats and seats are written straight into its store.
struct seededNode {
  kitMember self = newMember("Я");
  // Declaration order matters: gate takes the address of this store, and members are destroyed in
  // reverse order, so node goes first, then gate, then the store both rest on.
  sqlitestore::testing::TempStore store;
  seatGate gate{&store.store()};
  std::unique_ptr<Node> node;

  // A constructor cannot use the ASSERT macros, which return from the function. A failed start
  // therefore leaves node null, and each test checks it before going on.
  seededNode() {
    auto n = Node::New(self.id, &gate, kitNodeParts());
    EXPECT_TRUE(n.ok()) << n.error().text();
    if (n.ok()) node = std::move(n).value();
  }
  ~seededNode() {
    if (node) node->Close();
  }
  // seats: DID → active; "me" stands for the own DID.
  void chat(const std::string& id, const std::map<std::string, bool>& seats) {
    // Rows are written to the store itself, not through gate, so neither refusals nor the read
    // count touch the setup.
    storage::Chat row;
    row.ID = id;
    row.EncryptionMode = "basic";
    VOX_EXPECT_OK(store->UpsertChat(row));
    storage::ChatParticipation part;
    part.State = "member";
    VOX_EXPECT_OK(store->SetParticipation(id, part));
    for (const auto& [who, active] : seats) {
      storage::Introduction seat;
      seat.ChatID = id;
      seat.DID = who == "me" ? self.did() : who;
      // The name is built from the table's own spelling of the seat: "did:k1" gets "имя did:k1",
      // the text the expected keepers carry.
      seat.Name = "имя " + who;
      seat.IsActive = active;
      seat.Roles = {"member"};
      VOX_EXPECT_OK(store->UpsertIntroduction(seat));
    }
  }
};

TEST(Keepers, ActiveStorageMembersWithTheirChatsOfTwo) {
  struct Case {
    std::string name;
    // Both levels are sorted maps, so the order in the literals has no effect on writing: "c1" is
    // stored before "c2" though the case lists "c2" first.
    std::map<std::string, std::map<std::string, bool>> chats;  // "s" is the storage chat
    // Each entry is DID, name, chat of two; an empty chat means that the keeper has none.
    std::vector<Keeper> want;
    // False where the storage chat seats no active member besides the node: with no keeper to
    // pair, Keepers must return without reading the chat list.
    bool chatListRead;
  } cases[] = {
      {"only the node itself", {{"s", {{"me", true}}}, {"c1", {{"me", true}, {"did:k1", true}}}},
       {}, false},
      {"a former member is no keeper",
       {{"s", {{"me", true}, {"did:k1", false}}}, {"c1", {{"me", true}, {"did:k1", true}}}},
       {}, false},
      // The storage chat itself never serves as the chat of two.
      {"keeper without a chat of two", {{"s", {{"me", true}, {"did:k1", true}}}},
       {{"did:k1", "имя did:k1", ""}}, true},
      {"the smaller chat id wins",
       {{"s", {{"me", true}, {"did:k1", true}}},
        {"c2", {{"me", true}, {"did:k1", true}}},
        {"c1", {{"me", true}, {"did:k1", true}}}},
       {{"did:k1", "имя did:k1", "c1"}}, true},
      {"a third active member spoils it; a former one does not",
       {{"s", {{"me", true}, {"did:k1", true}}},
        {"a", {{"me", true}, {"did:k1", true}, {"did:x", true}}},
        {"b", {{"me", true}, {"did:k1", true}, {"did:x", false}}}},
       {{"did:k1", "имя did:k1", "b"}}, true},
      {"two people without the node is no chat of two",
       {{"s", {{"me", true}, {"did:k1", true}}}, {"a", {{"did:k1", true}, {"did:x", true}}}},
       {{"did:k1", "имя did:k1", ""}}, true},
      {"ordered by DID bytes",
       {{"s", {{"me", true}, {"did:kb", true}, {"did:kA", true}, {"did:ka", true}}},
        {"z", {{"me", true}, {"did:kA", true}}}},
       {{"did:kA", "имя did:kA", "z"}, {"did:ka", "имя did:ka", ""}, {"did:kb", "имя did:kb", ""}},
       true},
  };
  // Each case gets a new node and store, so seats from one case cannot turn up in the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seededNode n;
    ASSERT_TRUE(n.node);
    for (const auto& [id, seats] : c.chats) n.chat(id, seats);
    VOX_ASSERT_OK(n.store->SetConfig("storage:chat", "s"));
    n.gate.countFromHere();
    auto got = Keepers(*n.node);
    VOX_ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
    // Just whether the list was read is fixed, not how many times.
    EXPECT_EQ(n.gate.chatReads > 0, c.chatListRead);
  }
}

// First a node without a storage chat, which is a valid state with an empty list; then seats that
// cannot be read, which must give an error and not a shorter list.
TEST(Keepers, UnreadableSeatsEndTheList) {
  seededNode n;
  ASSERT_TRUE(n.node);
  auto none = Keepers(*n.node);
  VOX_ASSERT_OK(none);
  EXPECT_TRUE(none->empty()) << "no storage chat, no keepers";
  EXPECT_TRUE(Is(InviteKeeper(*n.node, "c1", "did:k1", "https://x", "invite", true),
                 ErrNotKeeper));

  n.chat("s", {{"me", true}, {"did:k1", true}});
  n.chat("c1", {{"me", true}, {"did:k1", true}});
  n.chat("c2", {{"me", true}, {"did:k2", true}});
  VOX_ASSERT_OK(n.store->SetConfig("storage:chat", "s"));
  // did:k2 has no seat in the storage chat, so c2 could not serve any keeper. Its unreadable seats
  // still fail the whole call, and the error names the chat.
  n.gate.refuse = {"c2"};
  auto broken = Keepers(*n.node);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text(), "хранители: состав чата c2: места: подстроенный отказ");
  // The assignment replaces the earlier set, so c2 is readable again and the failure comes from
  // the storage chat, which has a wording of its own.
  n.gate.refuse = {"s"};
  broken = Keepers(*n.node);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text(), "хранители: состав служебного чата: места: подстроенный отказ");
}

// The link's query keys, values left out.
std::set<std::string> queryKeys(const std::string& link) {
  // Steps from separator to separator: "?key=1&metaKey=2" gives "key" from between '?' and '=',
  // then jumps to '&' and gives "metaKey". A link without '?' gives an empty set.
  std::set<std::string> out;
  size_t at = link.find('?');
  while (at != std::string::npos) {
    size_t eq = link.find('=', at + 1);
    if (eq == std::string::npos) break;
    out.insert(link.substr(at + 1, eq - at - 1));
    at = link.find('&', eq);
  }
  return out;
}

std::string queryValue(const std::string& link, const std::string& key) {
  // The '=' belongs to the probe, and the match must start right after '?' or '&'. Asking for
  // "key" thus does not match inside "metaKey=".
  const std::string probe = key + "=";
  for (size_t at = link.find('?'); at != std::string::npos; at = link.find('&', at + 1)) {
    if (link.compare(at + 1, probe.size(), probe) == 0) {
      size_t end = link.find('&', at + 1);
      // For "?key=none&x=1" the separator is at 0, the probe is 4 long and end is 9, so 9 - 0 - 1
      // - 4 = 4 characters, "none". For the last value end is npos, which makes substr take the
      // rest.
      return link.substr(at + 1 + probe.size(), end == std::string::npos ? end : end - at - 1 - probe.size());
    }
  }
  return "";
}

// The texts of a chat's messages on a node.
std::vector<std::string> messages(Node& n, const std::string& chat) {
  std::vector<std::string> out;
  auto items = n.timelineAll(chat);
  if (!items.ok()) return out;
  for (const TimelineItem& it : *items) {
    // System lines, such as those for joins, and items without text are left out, so the sizes
    // compared below count written messages.
    if (it.System.empty() && !it.Text.empty()) out.push_back(it.Text);
  }
  return out;
}

TEST(InviteKeeper, SeatsTheKeeperAndSendsTheLinkWithoutTheContentKey) {
  auto hub = std::make_shared<LoopbackHub>();
  accountDevice a{newMember("Я"), hub};
  accountDevice k{newMember("Хранитель"), hub};
  accountDevice c{newMember("Собеседник"), hub};
  auto storage = a.create("group", "basic", "Sync");
  VOX_ASSERT_OK(storage);
  a.setStorageChat(*storage);
  VOX_ASSERT_OK(k.joinFrom(*a.node, *storage));
  auto group = a.create("group", "basic", "Группа");
  VOX_ASSERT_OK(group);
  // The join reaches this node over the hub in its own time. The refusals below need the keeper to
  // be known already, otherwise the second would also end in ErrNotKeeper.
  ASSERT_TRUE(eventually([&] {
    auto list = Keepers(*a.node);
    return list.ok() && list->size() == 1;
  }));
  const std::string base = "https://vox.example";
  auto seated = [&](const std::string& did) {
    auto seat = a.store->GetIntroduction(*group, did);
    return seat.ok() && seat->has_value() && (*seat)->IsActive;
  };

  // Both come back unwrapped.
  EXPECT_EQ(InviteKeeper(*a.node, *group, c.self.did(), base, "invite", true).text(),
            ErrNotKeeper.text());
  EXPECT_EQ(InviteKeeper(*a.node, *group, k.self.did(), base, "invite", true).text(),
            ErrNoManagementChat.text());
  EXPECT_FALSE(seated(k.self.did()));
  // There is still no chat of two here, yet the error is about the missing chat name, so that
  // check has to come before the search for the management chat.
  EXPECT_EQ(InviteKeeper(*a.node, "", k.self.did(), base, "invite", true).text(),
            "хранитель: не назван чат");

  // The chat of two with the keeper.
  auto two = a.create("group", "basic", "Управление");
  VOX_ASSERT_OK(two);
  VOX_ASSERT_OK(k.joinFrom(*a.node, *two));
  // Waits until the new chat is found as the pair. The storage chat has the same two members but
  // does not qualify, and the group still seats its creator alone.
  ASSERT_TRUE(eventually([&] {
    auto list = Keepers(*a.node);
    return list.ok() && list->size() == 1 && (*list)[0].Chat == *two;
  }));
  EXPECT_EQ((*Keepers(*a.node))[0].Name, "Хранитель");

  VOX_ASSERT_OK(InviteKeeper(*a.node, *group, k.self.did(), base, "invite", true));
  auto seat = a.store->GetIntroduction(*group, k.self.did()).value();
  ASSERT_TRUE(seat && seat->IsActive);
  EXPECT_EQ(seat->Roles, std::vector<std::string>{"member"});
  std::vector<std::string> got;
  ASSERT_TRUE(eventually([&] {
    got = messages(*k.node, *two);
    return got.size() == 1;
  }));
  // The message text is the bare link, so it can be parsed as it stands.
  const std::set<std::string> keys = queryKeys(got[0]);
  EXPECT_TRUE(got[0].starts_with(base + "/invite/")) << got[0];
  EXPECT_TRUE(keys.contains("metaKey"));
  EXPECT_FALSE(keys.contains("key")) << "a keeper never gets the content key";

  // Seated already: nothing more is sent.
  VOX_ASSERT_OK(InviteKeeper(*a.node, *group, k.self.did(), base, "invite", true));
  // Looks at the sender's own timeline, where a second message would show without waiting for the
  // network.
  EXPECT_EQ(messages(*a.node, *two).size(), 1u);

  // A chat without encryption keeps its "none" markers.
  auto open = a.create("channel", "none", "Открытый");
  VOX_ASSERT_OK(open);
  // Builds the link without inviting anyone. Unlike the encrypted group above, the link here does
  // carry "key", because its value is the marker and not a secret.
  auto link = keeperInviteLink(*a.node, *open, base, "invite", true);
  VOX_ASSERT_OK(link);
  EXPECT_EQ(queryValue(*link, "key"), "none");
  EXPECT_EQ(queryValue(*link, "metaKey"), "none");
}

// Sets up everything an invitation needs, so that the account setting is the one thing left to
// stop it.
TEST(InviteKeeper, KeySharingRefusalWritesNothing) {
  auto hub = std::make_shared<LoopbackHub>();
  accountDevice a{newMember("Я"), hub};
  accountDevice k{newMember("Хранитель"), hub};
  auto storage = a.create("group", "basic", "Sync");
  VOX_ASSERT_OK(storage);
  a.setStorageChat(*storage);
  VOX_ASSERT_OK(k.joinFrom(*a.node, *storage));
  auto two = a.create("group", "basic", "Управление");
  VOX_ASSERT_OK(two);
  VOX_ASSERT_OK(k.joinFrom(*a.node, *two));
  auto group = a.create("group", "basic", "Группа");
  VOX_ASSERT_OK(group);
  ASSERT_TRUE(eventually([&] {
    auto list = Keepers(*a.node);
    return list.ok() && list->size() == 1 && !(*list)[0].Chat.empty();
  }));
  json::Value ptr = json::Value::MakeObject();
  ptr.Set("y", "account");
  ptr.Set("i", "askBeforeKeySharing");
  json::Value state = json::Value::MakeObject();
  state.Set("v", true);
  VOX_ASSERT_OK(a.node->ports().collections->WriteState(
      *storage, a.self.did(), "settings", "set:askBeforeKeySharing", ptr, state));
  // InviteKeeper must not run before the node reads the setting back as true, or it could go by
  // the earlier state and send the link.
  ASSERT_TRUE(eventually([&] {
    return a.node->AccountSettingBool("askBeforeKeySharing") == std::make_pair(true, true);
  }));
  // The last argument is false here, where the other test passes true. Together with the setting
  // this gives ErrKeySharingUnconfirmed.
  Error err = InviteKeeper(*a.node, *group, k.self.did(), "https://x", "invite", false);
  EXPECT_TRUE(Is(err, ErrKeySharingUnconfirmed)) << err.text();
  auto seat = a.store->GetIntroduction(*group, k.self.did());
  VOX_ASSERT_OK(seat);
  // No row at all, not even an inactive one: the refusal comes before the seat is written.
  EXPECT_FALSE(seat->has_value());
  EXPECT_TRUE(messages(*a.node, *two).empty());
}

}  // namespace
}  // namespace vox::engine
