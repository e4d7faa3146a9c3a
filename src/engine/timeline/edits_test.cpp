// Editing and deleting messages, held sends in windows and forwarding, on a
// node whose timeline is its own.
#include <gtest/gtest.h>

#include "engine/core/testing_network.h"
#include "engine/timeline/testing_timeline.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

// Records the local deletions of attachments.
class recordingFiles : public FilesPort {
 public:
  // Answers success without touching a file and ignores the first argument. The IDs stay in call
  // order, which the attachment test compares.
  Error DeleteFile(const std::string&, const std::string& fileID) override {
    std::lock_guard g(mu);
    deleted.push_back(fileID);
    return {};
  }
  std::vector<std::string> all() {
    std::lock_guard g(mu);
    return deleted;
  }
  std::mutex mu;
  std::vector<std::string> deleted;
};

// A node on a loopback network with the recorder as its file port, so a test can see what is
// logged, sent and deleted.
struct editRig {
  std::shared_ptr<recordingFiles> files = std::make_shared<recordingFiles>();
  std::unique_ptr<timelineRig> r;
  std::shared_ptr<LoopbackHub> hub = std::make_shared<LoopbackHub>();
  std::shared_ptr<LoopbackNetwork> net = hub->Join();
  editRig() {
    // The recorder has to be in the parts before they are moved into the node; the transport is
    // attached afterwards because that call needs the finished node.
    NodeParts p = kitNodeParts();
    p.ports.files = files;
    r = std::make_unique<timelineRig>(std::move(p));
    r->node().AttachTransport(net);
  }
  ~editRig() {
    // The node goes first, while its transport is still running; left to member destruction it
    // would outlive the Stop call.
    r.reset();
    net->Stop();
  }
  // The node's seat: its roles, or none at all.
  void seat(bool active, std::vector<std::string> roles) {
    // Both value() calls must succeed, so the node needs an introduction in the chat already. The
    // record is read, changed and written back so that its other fields survive.
    storage::Introduction s = r->store().GetIntroduction(r->chat, r->self().did()).value().value();
    s.IsActive = active;
    s.Roles = std::move(roles);
    VOX_ASSERT_OK(r->store().UpsertIntroduction(s));
  }
  void creator(const std::string& did) {
    // Overwrites the stored creator, which lets a case take that standing away from the node by
    // naming someone else.
    VOX_ASSERT_OK(r->store().SetConfig("membership:creator:" + r->chat, did));
  }
  std::optional<TimelineItem> item(const std::string& id) {
    // A failed lookup is reported here and then reads as no item, so the caller stops at its own
    // check instead of dereferencing an error.
    auto it = r->node().timelineItemByID(r->chat, id);
    EXPECT_TRUE(it.ok());
    return it.ok() ? *it : std::nullopt;
  }
};

// Each row runs on a new rig and is judged in one of two ways: an allowed change adds exactly one
// envelope and one frame and shows in the item, while a refused one leaves the log, the revision,
// the sent frames and the attachments as they were.
TEST(MessageEdits, RefusalsAndEffects) {
  struct row {
    const char* name;
    bool del;
    // Prepares the rig; answers the message to change.
    std::function<std::string(editRig&)> prepare;
    std::string text;
    std::string deny;     // RightDenied code, or "" when allowed or failing otherwise
    std::string failure;  // text the error must contain
  };
  auto own = [](editRig& e) { return e.r->say(e.r->self(), "моё"); };
  auto others = [](editRig& e) { return e.r->say(e.r->a, "чужое"); };
  auto ownFile = [](editRig& e) { return e.r->withFiles(e.r->self(), "подпись", {"f1", "f2"}); };
  const std::vector<row> rows = {
      {"edit own", false, own, "новое", "", ""},
      {"edit a missing message", false, [](editRig&) { return std::string("nope"); }, "x", "",
       "node: сообщения nope нет в чате"},
      {"edit without membership", false,
       [&](editRig& e) {
         auto id = own(e);
         e.seat(false, {});
         e.creator(e.r->a.did());
         return id;
       },
       "x", "actor_not_member", ""},
      {"edit another's message", false, others, "x", "not_author", ""},
      {"edit a deleted message", false,
       [&](editRig& e) {
         auto id = own(e);
         // Puts a deletion into the log first, so the edit meets an item that is already deleted.
         e.r->change(e.r->self(), "D", id);
         return id;
       },
       "x", "message_deleted", ""},
      {"edit as a viewer", false,
       [&](editRig& e) {
         e.seat(true, {"viewer"});
         return own(e);
       },
       "x", "no_edit_permission", ""},
      {"edit to blank text without files", false, own, "  \n", "", "пустая правка"},
      {"edit to blank text with files", false, ownFile, " ", "", ""},
      {"delete own with files", true, ownFile, "", "", ""},
      {"delete a missing message", true, [](editRig&) { return std::string("nope"); }, "", "",
       "node: сообщения nope нет в чате"},
      {"delete without membership", true,
       [&](editRig& e) {
         auto id = others(e);
         e.seat(false, {});
         // The creator has to be someone else here: in the last row the node keeps that standing
         // without a seat, and the code is no_delete_permission instead of actor_not_member.
         e.creator(e.r->a.did());
         return id;
       },
       "", "actor_not_member", ""},
      {"delete another's as a plain member", true,
       [&](editRig& e) {
         e.seat(true, {"member"});
         return others(e);
       },
       "", "no_delete_permission", ""},
      {"delete another's as the seated creator", true, others, "", "", ""},
      // The fold would ignore both: refused although the roles allow them.
      {"delete another's as an admin who is not the creator", true,
       [&](editRig& e) {
         e.seat(true, {"admin"});
         e.creator(e.r->b.did());
         return others(e);
       },
       "", "no_delete_permission", ""},
      {"delete own as the creator without a seat", true,
       [&](editRig& e) {
         auto id = own(e);
         // Authorship does not help: foldMessageChanges checks the sender's seat before it looks
         // at who wrote the message.
         e.seat(false, {});
         return id;
       },
       "", "no_delete_permission", ""},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    editRig e;
    const std::string id = c.prepare(e);
    Node& n = e.r->node();
    // Taken after prepare, which can log envelopes of its own; the counts below are compared with
    // this point.
    const int64_t logged = e.r->store().CountRawEnvelopes(e.r->chat).value();
    const auto revision = n.Revision("timeline", e.r->chat);
    const size_t sent = e.net->sent().size();
    Error err = c.del ? n.DeleteMessage(e.r->chat, id) : n.EditMessage(e.r->chat, id, c.text, "");
    const bool refused = !c.deny.empty() || !c.failure.empty();
    if (!refused) {
      VOX_ASSERT_OK(err);
      EXPECT_EQ(e.r->store().CountRawEnvelopes(e.r->chat).value(), logged + 1);
      EXPECT_EQ(e.net->sent().size(), sent + 1);
      auto it = e.item(id);
      ASSERT_TRUE(it);
      if (c.del) {
        EXPECT_TRUE(it->Deleted) << "every node folds the deletion in";
      } else {
        EXPECT_TRUE(it->Edited);
        // The only allowed row whose text is one space is the message with files, and its text is
        // then expected to be empty; other texts must arrive unchanged.
        EXPECT_EQ(it->Text, c.text == " " ? "" : c.text);
      }
      continue;
    }
    ASSERT_FALSE(err.ok());
    // Checked for failure rows too: with deny empty, an error such as a missing message must not
    // carry a denial code.
    EXPECT_EQ(DenialOf(err), c.deny) << err.text();
    if (!c.failure.empty()) {
      EXPECT_NE(err.text().find(c.failure), std::string::npos) << err.text();
    }
    EXPECT_EQ(e.r->store().CountRawEnvelopes(e.r->chat).value(), logged) << "nothing logged";
    EXPECT_EQ(n.Revision("timeline", e.r->chat), revision) << "no notice";
    EXPECT_EQ(e.net->sent().size(), sent) << "nothing sent";
    EXPECT_TRUE(e.files->all().empty()) << "no attachment touched";
  }
}

TEST(MessageEdits, DeletingRemovesTheAttachmentsLocally) {
  editRig e;
  const std::string id = e.r->withFiles(e.r->self(), "подпись", {"f1", "f2"});
  VOX_ASSERT_OK(e.r->node().DeleteMessage(e.r->chat, id));
  EXPECT_EQ(e.files->all(), (std::vector<std::string>{"f1", "f2"}));
}

TEST(HeldSends, PendingItemsOnlyInWindowsThatReachTheNewest) {
  timelineRig r;
  const std::string first = r.say(r.a, "раз");
  // With five later messages, a newest window of 3 cannot contain the first one.
  for (int i = 0; i < 5; ++i) r.say(r.b, "ещё " + std::to_string(i));
  auto* ps = storage::Port<storage::PendingSendStore>(&r.store());
  ASSERT_NE(ps, nullptr);
  // The target's ID is spliced into the raw JSON, so it must not need escaping.
  VOX_ASSERT_OK(ps->PutPendingSend({"held1", r.chat, "жду", R"({"name":"Я","replyTo":")" + first + R"(","quote":"раз"})", r.next()}));
  Node& n = r.node();
  auto newest = n.TimelineWindow(r.chat, 3, "", 0, "");
  ASSERT_TRUE(newest.ok());
  ASSERT_FALSE(newest->HasNewer);
  // The held reply sorts after its target, which lies outside the window:
  // by its press time, last.
  ASSERT_EQ(newest->Items.size(), 4u);
  // Three logged messages and the held one make the four items, so held sends come on top of the
  // requested limit.
  const TimelineItem& held = newest->Items.back();
  EXPECT_EQ(held.ID, "held1");
  EXPECT_EQ(held.Status, "pending");
  EXPECT_EQ(held.AuthorName, "Я");
  EXPECT_EQ(held.ReplyTo, first);
  EXPECT_EQ(held.Quote, "раз");
  auto older = n.TimelineWindow(r.chat, 3, first, 0, "");
  ASSERT_TRUE(older.ok());
  ASSERT_TRUE(older->HasNewer);
  // This window stops short of the newest message, so the held send must stay out of it.
  for (const auto& it : older->Items) EXPECT_NE(it.Status, "pending");
}

TEST(Forwarding, AMessageForwardedBetweenTwoChatsOverLoopback) {
  timelineRig r;
  const std::string target = "default:chat:tl2";
  r.addChat(target);
  auto hub = std::make_shared<LoopbackHub>();
  auto net = hub->Join(), peer = hub->Join();
  r.node().AttachTransport(net);
  net->Authorise();
  peer->Authorise();
  const std::string id = r.say(r.a, "перешлите меня");
  auto fwd = r.node().ForwardMessage(r.chat, id, target);
  ASSERT_TRUE(fwd.ok()) << fwd.error().text();
  // The new message went out to the target chat and shows where it came from.
  bool out = false;
  // Looks for the new message's ID as plain bytes inside the sent frames.
  for (const auto& frame : net->sent()) out = out || frame.find(*fwd) != std::string::npos;
  EXPECT_TRUE(out);
  auto it = r.node().timelineItemByID(target, *fwd);
  ASSERT_TRUE(it.ok());
  ASSERT_TRUE(it->has_value());
  EXPECT_EQ((*it)->Text, "перешлите меня");
  ASSERT_TRUE((*it)->Forwarded);
  EXPECT_EQ((*it)->Forwarded->MessageID, id);
  // The origin names the writer of the source message, not the node that forwarded it.
  EXPECT_EQ((*it)->Forwarded->AuthorID, r.a.did());
  EXPECT_EQ((*it)->Forwarded->ChatID, r.chat);
  // A message the source chat does not show is not forwarded.
  EXPECT_FALSE(r.node().ForwardMessage(r.chat, "nope", target).ok());
  net->Stop();
  peer->Stop();
}

}  // namespace
}  // namespace vox::engine
