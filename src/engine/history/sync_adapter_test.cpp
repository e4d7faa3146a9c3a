/*
 * Drives nodePeer through its public methods against host doubles and checks what it answers and
 * what reaches the store, the network list and the notices. An envelope brought by Ingest or
 * IngestGroup goes through the host's engine to idDecoder, which decides by the id's prefix
 * whether it opens, and from there to timelineProjection, while the host records what else it is
 * told. Cases run on an in-memory log first, then on the SQL log read by days, and last on the
 * node's whole stack in a forked child that is killed. Hosts are built anew per test or table
 * case, so no state passes between them.
 */
#include "engine/history/sync_adapter.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "base/log.h"
#include "crypto/crypto.h"
#include "engine/core/testing_fakes.h"
#include "protocol/envelope.h"
#include "seal/seal_key.h"
#include "sqlitestore/testing_fixture.h"
#include "store/stack/node_stack.h"
#include "storage/forwarding_store.h"
#include "sync/chat_history.h"
#include "storage/testing_null_store.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

// An event log in memory, with a switch that makes writes fail.
class memStore : public storage::testing::NullStore {
 public:
  Error SaveRawEnvelope(const storage::RawEnvelope& env) override {
    // Fails before touching the rows, so a refused write leaves the log as it was.
    if (failWrites) return Errorf("диск полон");
    // The key is chat and id together, as the same id may be held in two chats. A second save
    // overwrites the row in place and keeps its position, which is how an unread row later gets
    // its type without being listed twice.
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const auto& r) {
                             return r.ChatID == env.ChatID && r.EnvelopeID == env.EnvelopeID;
                           });
    if (it == rows.end()) {
      rows.push_back(env);
    } else {
      *it = env;
    }
    return {};
  }
  Result<bool> HasRawEnvelope(const std::string& chat, const std::string& id) override {
    if (failReads) return Errorf("диск");
    // Rows refused for good still count as held here, unlike in RawEnvelopeByID below.
    return find(chat, id) != nullptr;
  }
  // As the SQL store: a refused row is no history.
  Result<std::optional<storage::RawEnvelope>> RawEnvelopeByID(const std::string& chat,
                                                              const std::string& id) override {
    if (failReads) return Errorf("диск");
    const storage::RawEnvelope* r = find(chat, id);
    if (r == nullptr || rejected.count(id) > 0) return std::optional<storage::RawEnvelope>();
    return std::optional<storage::RawEnvelope>(*r);
  }
  Result<bool> IsEnvelopeDelivered(const std::string&, const std::string& id) override {
    // Delivery is kept by id alone, without the chat, so a test that puts one id in two chats
    // would see them share the mark.
    return delivered.count(id) > 0;
  }
  Error MarkEnvelopeDelivered(const std::string&, const std::string& id) override {
    delivered.insert(id);
    return {};
  }
  Error MarkEnvelopeRejected(const std::string&, const std::string& id, const std::string&) override {
    // A refused envelope is marked delivered as well, so it does not look like one still waiting
    // to be delivered.
    delivered.insert(id);
    rejected.insert(id);
    return {};
  }
  Result<std::vector<storage::RawEnvelope>> ListRawEnvelopes(const std::string& chat) override {
    if (failReads) return Errorf("диск");
    std::vector<storage::RawEnvelope> out;
    // Rows come in the order they were first saved, not by time, and include refused and unread
    // ones; leaving those out is up to the caller.
    for (const auto& r : rows) {
      if (r.ChatID == chat) out.push_back(r);
    }
    return out;
  }
  // Newest first, as the SQL store pages.
  Result<storage::EnvelopePage> ListRawEnvelopesBefore(const std::string& chat,
                                                       const std::string& anchor,
                                                       int limit) override {
    if (failReads) return Errorf("диск");
    std::vector<storage::RawEnvelope> mine;
    // Walking backwards before a stable sort puts the later saved of two rows with equal times
    // first, so the paging order is fixed even among equal times.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if (it->ChatID == chat) mine.push_back(*it);
    }
    std::stable_sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a.TS > b.TS; });
    storage::EnvelopePage page;
    size_t from = 0;
    if (!anchor.empty()) {
      while (from < mine.size() && mine[from].EnvelopeID != anchor) ++from;
      // An unknown anchor returns before Found is set, which tells it apart from a known anchor
      // with nothing older, where Found is true and the page is empty.
      if (from == mine.size()) return page;
      // The anchor itself was the end of the previous page, so the next one starts just after it.
      ++from;
    }
    page.Found = true;
    for (size_t i = from; i < mine.size() && page.Envelopes.size() < static_cast<size_t>(limit); ++i) {
      page.Envelopes.push_back(mine[i]);
    }
    return page;
  }
  Result<storage::LogMark> ChatLogMark(const std::string& chat) override {
    if (failReads) return Errorf("диск");
    storage::LogMark m;
    for (const auto& r : rows) {
      // As the SQL store: rows not read yet are no history.
      if (r.ChatID != chat || r.EventType.empty()) continue;
      // Sync frames that have a type count here although Events leaves them out, so the mark's
      // count can be higher than the number of events listed.
      ++m.Events;
      m.LatestTS = std::max(m.LatestTS, r.TS);
    }
    return m;
  }
  Result<std::optional<storage::Introduction>> GetIntroduction(const std::string& chat,
                                                               const std::string& did) override {
    if (failReads) return Errorf("диск");
    // Seats are keyed "chat/did"; a test that sets one must build the same key, such as
    // "c1/did:vox:avatar-r".
    auto it = seats.find(chat + "/" + did);
    if (it == seats.end()) return std::optional<storage::Introduction>();
    return std::optional<storage::Introduction>(it->second);
  }
  // Looks through the rows of every chat, for tests that use an id once. The pointer leads into
  // the rows vector and must not be used after another save, which may move the rows.
  const storage::RawEnvelope* find(const std::string& id) const {
    for (const auto& r : rows) {
      if (r.EnvelopeID == id) return &r;
    }
    return nullptr;
  }
  const storage::RawEnvelope* find(const std::string& chat, const std::string& id) const {
    for (const auto& r : rows) {
      if (r.ChatID == chat && r.EnvelopeID == id) return &r;
    }
    return nullptr;
  }

  std::vector<storage::RawEnvelope> rows;
  std::set<std::string> delivered, rejected;
  std::map<std::string, storage::Introduction> seats;
  // Affects SaveRawEnvelope alone; marking an envelope delivered or rejected still succeeds.
  bool failWrites = false;
  bool failReads = false;
};

// Opens by id: "wait…" waits for a key, "bad…" is refused for good.
class idDecoder : public Decoder {
 public:
  // The two failures differ in kind: "wait1" gives an ordinary error, after which the row stays
  // and may open later, while "bad1" gives a permanent reject, which marks the row as refused.
  Result<Event> Decode(const storage::RawEnvelope& raw) override {
    if (raw.EnvelopeID.rfind("wait", 0) == 0) return Errorf("ждёт ключа (retry)");
    if (raw.EnvelopeID.rfind("bad", 0) == 0) return PermanentReject("подпись чужая");
    Event ev;
    ev.ID = raw.EnvelopeID;
    ev.ChatID = raw.ChatID;
    ev.TS = raw.TS;
    // Outside the "msg" prefix the claimed type is echoed back: "j1" brought as J opens as J, and
    // a row with no type opens as M. "msg1" brought as J opens as M, which is what the forged type
    // tests rest on.
    ev.Type = raw.EventType.empty() ? "M" : raw.EventType;
    // "msg…" is a message whatever the hand that passed it on claims.
    if (raw.EnvelopeID.rfind("msg", 0) == 0) ev.Type = "M";
    return ev;
  }
};

// Keeps the ids in the order the engine applied them, so a test can check both which envelopes got
// through and their order.
class timelineProjection : public Projection {
 public:
  Error Apply(const Event& ev) override {
    applied.push_back(ev.ID);
    return {};
  }
  std::vector<std::string> Types() override { return {"M", "J", "CO"}; }
  std::vector<std::string> applied;
};

// A host whose answers are fixed or set by public fields, and which writes down what the adapter
// hands it: published frames, forwarded ids, membership work and state records. Tests set the
// fields first, call the peer, then read the records.
class fakeHost : public syncHost {
 public:
  fakeHost() {
    proj = std::make_shared<timelineProjection>();
    eng = Engine::New(&db, std::make_shared<idDecoder>(), {proj});
    auto kp = crypto::GenerateP256KeyPair();
    // An EXPECT, because the fatal ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(kp.ok());
    // A real signing key and a real AES key, since Publish builds and seals a true envelope from
    // the arguments made with them.
    priv = kp->priv;
    metaKey = *crypto::GenerateAES256Key();
  }
  storage::Store& store() override { return db; }
  Engine& engine() override { return *eng; }
  void notifyEvent(const std::string& chat, const std::string& type) override {
    note.notifyEvent(chat, type);
  }
  void notifyEvents(const std::string& chat, const std::vector<std::string>& types) override {
    note.notifyEvents(chat, types);
  }
  std::shared_ptr<KeySource> keySource() override {
    return std::make_shared<testing::FakeKeySource>();
  }
  std::string selfDID() override { return "did:vox:avatar-self"; }
  std::string device() override { return "dev1"; }
  Participation participation(const std::string&) override { return part; }
  Result<protocol::BuildParams> envelopeArgs(const std::string& chat,
                                             const json::Value& fields) override {
    // Stored before the failure switch is looked at, so the fields are on record even when the
    // build fails. The publish test uses them to see that "rt" was taken out before this call.
    argsFields = fields;
    if (failArgs) return Errorf("нет ключа");
    protocol::BuildParams p;
    p.ChatID = chat;
    p.HotPriv = priv;
    p.MetaKey = metaKey;
    p.Fields = fields;
    return p;
  }
  void publish(const std::string& chat, const std::string& text) override {
    published.emplace_back(chat, text);
  }
  bool quietUnderGuard(const std::string&) override { return false; }
  Result<int> sweep(const std::string&) override { return 0; }
  void noteMissingHistory(const std::string&, const std::string&) override {}
  void afterMembershipChange(const std::string& chat, const std::string& type) override {
    membership.push_back(chat + "/" + type);
  }
  void forwardFromHistory(const std::vector<storage::RawEnvelope>& envs,
                          const std::map<std::string, bool>& rej) override {
    // An id's presence says it was forwarded, its value whether it was refused for good. The count
    // check comes first because at() throws on a missing id, and an id listed as false counts as
    // not refused.
    for (const auto& e : envs) forwarded[e.EnvelopeID] = rej.count(e.EnvelopeID) > 0 && rej.at(e.EnvelopeID);
  }
  bool reconcileBudget() override { return true; }
  std::string sessionTag(const std::string&) override { return "tag"; }
  bool deferUntilDelivered(const std::string&) override { return false; }
  std::map<std::string, std::string> stateAnnounce(const std::string&) override { return {}; }
  std::vector<std::string> stateEnvelopes(const std::string&,
                                          const std::vector<std::string>&) override {
    return {};
  }
  std::map<int, std::vector<std::string>> statePartitions(const std::string&,
                                                          const std::string&) override {
    return {};
  }
  size_t receiveState(const std::string& chat, const std::vector<std::string>& texts) override {
    stateChat = chat;
    // Appends over several calls, while stateChat holds just the last chat named.
    received.insert(received.end(), texts.begin(), texts.end());
    return texts.size();
  }
  bool isPersonBlocked(const std::string& did) override { return blocked.count(did) > 0; }
  std::string chatMode(const std::string&) override { return mode; }
  std::string chatInviteMode(const std::string&) override { return inviteMode; }
  int64_t wallMS() override { return NowUnixMilli(); }

  // Declared before eng, which is given its address, so the store is destroyed after the engine.
  memStore db;
  std::shared_ptr<timelineProjection> proj;
  std::unique_ptr<Engine> eng;
  notices note;
  std::string priv, metaKey;
  json::Value argsFields;
  bool failArgs = false;
  std::vector<std::pair<std::string, std::string>> published;
  std::vector<std::string> membership, received;
  std::string stateChat;
  std::map<std::string, bool> forwarded;
  std::set<std::string> blocked;
  // The defaults describe a closed chat with this node as a full member; the gate and leaving
  // tests override them before they call the peer.
  std::string mode = "enhanced", inviteMode = "invite";
  std::string part = "member";
};

std::string envelopeJSON(const std::string& id, const std::string& chat, int64_t ts = 100) {
  protocol::Envelope env;
  env.V = 3;
  env.ID = id;
  env.C = chat;
  env.TS = ts;
  // The body is a filler that is not decrypted in these tests: idDecoder looks at the id and the
  // row's type alone.
  env.E = "AAAA";
  return protocol::MarshalEnvelope(env);
}

storage::RawEnvelope row(const std::string& id, const std::string& chat, int64_t ts,
                         const std::string& type, const std::string& origin) {
  storage::RawEnvelope r;
  r.EnvelopeID = id;
  r.ChatID = chat;
  r.TS = ts;
  // The envelope text carries the same id, chat and time as the row, while type and origin exist
  // only on the row, as the envelope does not state them in the open.
  r.JSON = envelopeJSON(id, chat, ts);
  r.EventType = type;
  r.Origin = origin;
  return r;
}

TEST(SyncAdapter, EventsLeaveOutSyncFramesAndUnreadRows) {
  // One row for each reason to be left out: "b", "c" and "d" are sync frames, "e" has no type, and
  // "f" belongs to another chat. Only "a" is left.
  fakeHost host;
  nodePeer peer(host);
  host.db.rows = {row("a", "c1", 1, "M", "recv"), row("b", "c1", 2, "CSA", "recv"),
                  row("c", "c1", 3, "CRQ", "sent"), row("d", "c1", 4, "CRS", "recv"),
                  row("e", "c1", 5, "", "sent"), row("f", "c2", 6, "M", "recv")};
  // "e" was never read (it does not open here either): it is no part of
  // the history announced or handed out.
  auto evs = peer.Events("c1");
  ASSERT_TRUE(evs.ok());
  ASSERT_EQ(evs->size(), 1u);
  EXPECT_EQ((*evs)[0]->GetID(), "a");
  EXPECT_EQ((*evs)[0]->GetEventType(), "M");

  auto mark = peer.HistoryMark("c1");
  ASSERT_TRUE(mark.ok());
  // Four events up to time 4: "a" to "d" have a type and count, "e" at 5 has none and "f" is in
  // another chat.
  EXPECT_EQ(*mark, (HistoryMark{4, 4}));
  // The newest row of the chat is "e" at 5, but it was sent by this node; the newest received one
  // is "d" at 4, which counts although it is a sync frame.
  EXPECT_EQ(peer.LatestForeignTSMicros("c1"), 4);
  EXPECT_EQ(peer.LatestForeignTSMicros("none"), 0);

  // "f" is held by another chat's log, which says nothing of this one.
  auto known = peer.KnownEnvelopes("c1", {"a", "zz", "f"});
  ASSERT_TRUE(known.ok());
  EXPECT_EQ(*known, (std::map<std::string, bool>{{"a", true}}));

  host.db.failReads = true;
  EXPECT_FALSE(peer.Events("c1").ok());
  EXPECT_FALSE(peer.HistoryMark("c1").ok());
  EXPECT_FALSE(peer.KnownEnvelopes("c1", {"a"}).ok());
  // A failed read gives 0, the same answer as a chat with nothing received, since this method has
  // no way to return an error.
  EXPECT_EQ(peer.LatestForeignTSMicros("c1"), 0);
}

TEST(SyncAdapter, OwnEnvelopesOnlyHaveNoForeignTime) {
  fakeHost host;
  nodePeer peer(host);
  host.db.rows = {row("a", "c1", 10, "M", "sent")};
  EXPECT_EQ(peer.LatestForeignTSMicros("c1"), 0);
  // A received envelope below several pages of own ones is still found,
  // and an older received one does not count.
  host.db.rows = {row("r1", "c1", 5, "M", "recv"), row("r2", "c1", 7, "M", "recv")};
  // The own rows run from time 8 to 157, all newer than "r2" at 7, so a search from the newest end
  // passes 150 rows before it meets a received one.
  for (int i = 0; i < 150; ++i) host.db.rows.push_back(row("s" + std::to_string(i), "c1", 8 + i, "M", "sent"));
  EXPECT_EQ(peer.LatestForeignTSMicros("c1"), 7);
}

TEST(SyncAdapter, PublishSealsSyncFramesWithClassAndReplyRoute) {
  struct tc {
    std::string kind;
    json::Value rt;
    std::string cls, route;
  };
  // The class follows the kind argument, as the T field is "CRS" in all four cases. A string "rt"
  // becomes the envelope's route; the number 7 is dropped and leaves the route empty.
  const tc cases[] = {
      {"crs", json::Value("tag-1"), "r", "tag-1"},
      {"crq", json::Value(), "q", ""},
      {"csa", json::Value(7), "a", ""},
      {"other", json::Value(), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    fakeHost host;
    nodePeer peer(host);
    json::Value fields = json::Value::MakeObject();
    fields.Set("T", "CRS");
    fields.Set("S", "did:vox:avatar-self");
    if (!c.rt.IsNull()) fields.Set("rt", c.rt);
    ASSERT_FALSE(peer.Publish("c1", fields, c.kind));
    // The route travels in the open part of the envelope, so it must be gone from the fields
    // before they are sealed.
    EXPECT_EQ(host.argsFields.Find("rt"), nullptr);
    ASSERT_EQ(host.published.size(), 1u);
    auto env = protocol::UnmarshalEnvelope(host.published[0].second);
    ASSERT_TRUE(env.ok());
    EXPECT_EQ(env->C, "c1");
    EXPECT_EQ(env->Cl, c.cls);
    EXPECT_EQ(env->Rt, c.route);
    EXPECT_TRUE(host.db.rows.empty());  // never logged
  }
}

TEST(SyncAdapter, PublishFailuresAndLargeFrames) {
  fakeHost host;
  nodePeer peer(host);
  json::Value fields = json::Value::MakeObject();
  fields.Set("T", "CRS");
  host.failArgs = true;
  Error err = peer.Publish("c1", fields, "crs");
  // The error names the frame kind and keeps the host's own reason at its end.
  EXPECT_EQ(err.text(), "node: сборка crs: нет ключа");
  EXPECT_TRUE(host.published.empty());

  host.failArgs = false;
  fields.Set("S", "did:vox:avatar-self");
  // 1,100,000 characters are already above kLargeSyncFrame (1,048,576) before sealing adds
  // anything. The frame must still go out, with a log record as the one difference.
  fields.Set("x", std::string(1100000, 'a'));
  log::CaptureSink logs;
  ASSERT_FALSE(peer.Publish("c1", fields, "crs"));
  EXPECT_EQ(host.published.size(), 1u);
  bool large = false;
  for (const auto& r : logs.Records()) {
    // Matches the wording of the log line, so a change to that text in the adapter has to be made
    // here too.
    if (r.find("узел: крупный кадр переговоров") != std::string::npos) large = true;
  }
  EXPECT_TRUE(large);
}

TEST(SyncAdapter, IngestOutcomes) {
  struct tc {
    std::string name, id;
    bool failWrites;
    bool wantErr;
    bool logged;
    // What the membership work hears: only an envelope that opened.
    std::vector<std::string> membership;
  };
  // An envelope that waits for its key is no error, as the log holds it. One refused for good is
  // also logged, yet Ingest returns the reject so the caller can tell. Only the failed write
  // leaves nothing in the log.
  const tc cases[] = {
      {"applied", "e1", false, false, true, {"c1/M"}},
      {"waits for its key", "wait1", false, false, true, {}},
      {"refused for good", "bad1", false, true, true, {}},
      {"store failed", "e2", true, true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeHost host;
    nodePeer peer(host);
    host.db.failWrites = c.failWrites;
    // Taken before the call, since it can only be closed by a change that comes after it.
    const auto before = host.note.Changes();
    Error err = peer.Ingest("c1", envelopeJSON(c.id, "c1"), "M");
    EXPECT_EQ(static_cast<bool>(err), c.wantErr) << err.text();
    if (c.id == "bad1") {
      EXPECT_TRUE(IsPermanentReject(err));
    }
    EXPECT_EQ(host.db.find(c.id) != nullptr, c.logged);
    EXPECT_TRUE(before.Closed());  // a notice whatever the outcome
    EXPECT_EQ(host.membership, c.membership);
    // The count is checked before the value is read, because operator[] on the next line would
    // itself insert a missing id as false. Forwarding happens in all four cases, even when the
    // store failed.
    EXPECT_EQ(host.forwarded.count(c.id), 1u);
    EXPECT_EQ(host.forwarded[c.id], c.id == "bad1");
    if (c.logged) {
      EXPECT_EQ(host.db.find(c.id)->Origin, "recv");
    }
  }
}

// The type an answer names per envelope is the responder's word: the row
// takes the envelope's own once it opens, and stays unread (empty, out of
// the history) while it does not, whichever road brought it.
TEST(SyncAdapter, AForgedTypeNeverBecomesTheRowsType) {
  struct tc {
    std::string id, claimed, rowType;
    bool inHistory;
  };
  const tc cases[] = {
      {"msg1", "G", "M", true},
      {"msg2", "J", "M", true},
      {"wait1", "G", "", false},
      {"wait2", "M", "", false},
  };
  // Both roads into the log are run over the same cases, since Ingest and IngestGroup must settle
  // a row's type alike.
  for (bool group : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id + " as " + c.claimed + (group ? " in a group" : ""));
      fakeHost host;
      nodePeer peer(host);
      if (group) {
        EXPECT_FALSE(peer.IngestGroup("c1", {{envelopeJSON(c.id, "c1"), c.claimed}}));
      } else {
        (void)peer.Ingest("c1", envelopeJSON(c.id, "c1"), c.claimed);
      }
      const storage::RawEnvelope* r = host.db.find(c.id);
      ASSERT_NE(r, nullptr);
      // "msg1" claimed as G ends as M, the type it opened with; "wait2" claimed as M stays empty
      // although the claim may well be true, because nothing has confirmed it.
      EXPECT_EQ(r->EventType, c.rowType);
      // The membership work follows the row's type too: a message claimed
      // as a join or genesis sets none of it going.
      const std::vector<std::string> heard =
          c.rowType.empty() ? std::vector<std::string>{} : std::vector<std::string>{"c1/" + c.rowType};
      EXPECT_EQ(host.membership, heard);
      auto evs = peer.Events("c1");
      ASSERT_TRUE(evs.ok());
      EXPECT_EQ(evs->size(), c.inHistory ? 1u : 0u);
      EXPECT_EQ(peer.HistoryMark("c1")->Events, c.inHistory ? 1 : 0);
    }
  }
}

// A node on its way out takes membership only, judged by what an envelope
// turns out to be: a message claimed as a join stays out.
TEST(SyncAdapter, LeavingNodeJudgesMembershipByTheEnvelopesOwnType) {
  fakeHost host;
  host.part = "leaving";
  nodePeer peer(host);
  // A single refused envelope comes back as an error; in the group below the same refusal drops
  // the item and the call still succeeds.
  EXPECT_TRUE(peer.Ingest("c1", envelopeJSON("msg1", "c1"), "J"));
  EXPECT_FALSE(peer.IngestGroup("c1", {{envelopeJSON("msg2", "c1"), "J"},
                                       {envelopeJSON("j1", "c1"), "J"},
                                       {envelopeJSON("wait1", "c1"), "J"}}));
  EXPECT_EQ(host.db.find("msg1"), nullptr);
  EXPECT_EQ(host.db.find("msg2"), nullptr);
  ASSERT_NE(host.db.find("j1"), nullptr);
  EXPECT_EQ(host.db.find("j1")->EventType, "J");
  // What has not opened cannot be judged yet, so it is kept, but without a type, and so stays out
  // of the history.
  ASSERT_NE(host.db.find("wait1"), nullptr);
  EXPECT_EQ(host.db.find("wait1")->EventType, "");
}

TEST(SyncAdapter, IngestRefusesEnvelopesOfAnotherChat) {
  fakeHost host;
  nodePeer peer(host);
  // Three ways to be turned away before the store is touched: another chat's envelope, text that
  // does not parse, and an empty id. None of them is forwarded either.
  EXPECT_TRUE(peer.Ingest("c1", envelopeJSON("e1", "other"), "M"));
  EXPECT_TRUE(peer.Ingest("c1", "{", "M"));
  EXPECT_EQ(peer.Ingest("c1", envelopeJSON("", "c1"), "M").text(),
            "node: конверт из CRS без id или чата");
  EXPECT_TRUE(host.db.rows.empty());
  EXPECT_TRUE(host.forwarded.empty());

  log::CaptureSink logs;
  const std::vector<IngestItem> items = {{envelopeJSON("e2", "other"), "M"},
                                         {envelopeJSON("e3", "c1"), "M"},
                                         {"not json", "M"},
                                         {envelopeJSON("e4", ""), "M"}};
  EXPECT_FALSE(peer.IngestGroup("c1", items));
  ASSERT_EQ(host.db.rows.size(), 1u);
  EXPECT_EQ(host.db.rows[0].EnvelopeID, "e3");
  // One record for each of the three dropped items; "e3" is stored without a word, and the bad
  // items around it do not hold it back.
  EXPECT_EQ(logs.Records().size(), 3u);
}

TEST(SyncAdapter, IngestGroupReportsOnlyEnvelopesThatMissedTheLog) {
  fakeHost host;
  nodePeer peer(host);
  const std::vector<IngestItem> items = {{envelopeJSON("e1", "c1"), "M"},
                                         {envelopeJSON("wait1", "c1"), "M"},
                                         {envelopeJSON("bad1", "c1"), "M"},
                                         {envelopeJSON("call1", "c1"), "CO"}};
  // No error although "bad1" was refused for good: in a group the refusal shows in the store's
  // mark and the forwarded flag, where a single Ingest would return it.
  EXPECT_FALSE(peer.IngestGroup("c1", items));
  EXPECT_EQ(host.db.rows.size(), 4u);
  EXPECT_EQ(host.proj->applied, (std::vector<std::string>{"e1", "call1"}));
  EXPECT_TRUE(host.db.rejected.count("bad1"));
  EXPECT_TRUE(host.forwarded["bad1"]);
  EXPECT_FALSE(host.forwarded["wait1"]);
  // Only what opened sets membership work going: not the unread nor the
  // refused one.
  EXPECT_EQ(host.membership, (std::vector<std::string>{"c1/M", "c1/CO"}));
  EXPECT_FALSE(peer.IngestGroup("c1", {}));

  fakeHost broken;
  nodePeer peer2(broken);
  broken.db.failWrites = true;
  Error err = peer2.IngestGroup("c1", {{envelopeJSON("e5", "c1"), "M"}});
  EXPECT_TRUE(err);
  // The store's own reason must survive in the group's error, whatever text is put around it.
  EXPECT_NE(err.text().find("диск полон"), std::string::npos);
}

TEST(SyncAdapter, HistoryGate) {
  storage::Introduction active;
  active.HotPub = "pub";
  active.IsActive = true;
  storage::Introduction left = active;
  left.IsActive = false;
  left.LeftReason = "left";
  storage::Introduction removed = left;
  removed.LeftReason = "removed";
  storage::Introduction banned = left;
  banned.LeftReason = "banned";
  storage::Introduction keyless = active;
  keyless.HotPub = "";

  struct tc {
    std::string name, mode, invite, requester;
    bool verified;
    std::optional<storage::Introduction> seat;
    bool failReads;
    std::string claim;
  };
  const std::string r = "did:vox:avatar-r";
  // The order of the checks shows in the cases: a block wins even in a chat open to anyone, and a
  // missing mode refuses before any seat is read. Open chats then serve without a signature or
  // seat. Elsewhere the request must be verified and named, the node's own identity needs no seat,
  // and for others the seat decides: "left" is still served, "removed" is not.
  const tc cases[] = {
      {"blocked", "none", "open", "did:vox:avatar-blocked", true, active, false, "person_blocked"},
      {"no mode", "", "", r, true, active, false, "chat_class_unknown"},
      {"open chat", "none", "", "", false, std::nullopt, false, "serve"},
      {"basic open", "basic", "open", r, false, std::nullopt, false, "serve"},
      {"basic invite unverified", "basic", "invite", r, false, active, false,
       "signature_unverified"},
      {"enhanced unverified", "enhanced", "open", r, false, active, false, "signature_unverified"},
      {"unnamed", "enhanced", "open", "", true, active, false, "signature_unverified"},
      {"self", "enhanced", "", "did:vox:avatar-self", true, std::nullopt, false, "serve"},
      {"unreadable", "enhanced", "", r, true, active, true, "membership_unreadable"},
      {"no seat", "enhanced", "", r, true, std::nullopt, false, "seat_unknown"},
      {"no key", "enhanced", "", r, true, keyless, false, "seat_without_key"},
      {"active", "enhanced", "", r, true, active, false, "serve"},
      {"left", "enhanced", "", r, true, left, false, "serve"},
      {"removed", "enhanced", "", r, true, removed, false, "excluded"},
      {"other exit", "enhanced", "", r, true, banned, false, "exit_reason_unnamed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeHost host;
    host.mode = c.mode;
    host.inviteMode = c.invite;
    host.blocked.insert("did:vox:avatar-blocked");
    // A case without a seat leaves the map empty, which reads as no seat found and not as a read
    // error; failReads gives the latter.
    if (c.seat) host.db.seats["c1/" + c.requester] = *c.seat;
    host.db.failReads = c.failReads;
    EXPECT_EQ(historyClaimOf(host, "c1", c.requester, c.verified), c.claim);
    nodePeer peer(host);
    EXPECT_EQ(peer.MayServeHistory("c1", c.requester, c.verified), c.claim == "serve");
  }
}

TEST(SyncAdapter, StateReceiveGoesToTheReceivePath) {
  fakeHost host;
  nodePeer peer(host);
  peer.StateReceive("c1", {"one", "two"});
  EXPECT_EQ(host.received, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(host.stateChat, "c1");
  // Through a plain Peer pointer an ability can be found only by dynamic_cast. Dropping one of
  // these bases from nodePeer would still compile here and give null, so the checks catch it at
  // run time.
  Peer* p = &peer;
  EXPECT_NE(dynamic_cast<GroupIngester*>(p), nullptr);
  EXPECT_NE(dynamic_cast<tailPeer*>(p), nullptr);
  EXPECT_NE(dynamic_cast<StatePeer*>(p), nullptr);
  EXPECT_EQ(peer.SessionTag("c1"), "tag");
}

// The node's SQL log under the adapter, counting the days it is asked to
// read.
class dayCountingStore : public storage::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  Result<std::vector<storage::RawEnvelope>> HistoryOfDay(const std::string& chat, int64_t day,
                                                         bool texts) override {
    // Counts calls, not distinct days, and counts them with or without texts, so a test sets it to
    // 0 right before the read it measures.
    ++daysRead;
    return ForwardingStore::HistoryOfDay(chat, day, texts);
  }
  int daysRead = 0;
};

// Replaces the store alone: engine() is still the one over the in-memory log. Tests on this host
// therefore write to the SQL log directly and do not go through Ingest.
class sqlHost : public fakeHost {
 public:
  storage::Store& store() override { return counted; }
  // Must stay above counted, which takes the address of this store when it is constructed.
  sqlitestore::testing::TempStore temp;
  dayCountingStore counted{&temp.store()};
};

// Read by days, the history answers everything an announce and an ask
// read of it as the whole log does: the chunk state, the newest time, the
// drill-down of every group, each group's events with their texts and the
// events since a time; through new rows on an old day, a rejection, a row
// read late, a retype and deletes. A read with nothing changed reads no
// day, and a change reads only its day again.
TEST(SyncAdapter, KeptDaysAnswerAsTheWholeLogDoes) {
  sqlHost host;
  nodePeer peer(host);
  constexpr int64_t kDay = 86400LL * 1000000;
  constexpr int64_t kHour = 3600LL * 1000000;
  sqlitestore::Store& log = host.temp.store();
  auto save = [&](const std::string& id, int64_t ts, const std::string& type,
                  const std::string& chat = "c1") {
    ASSERT_FALSE(log.SaveRawEnvelope(row(id, chat, ts, type, "recv"))) << id;
  };
  // Midnight at the start of day 20000 since the Unix epoch, in microseconds, so an offset below
  // kDay stays in that one day.
  const int64_t d0 = 20000 * kDay;
  // Day 0 holds more messages than a drill-down lists by id; equal times
  // keep their log order.
  for (int i = 0; i < 130; ++i) save("m" + std::to_string(i), d0 + (i % 20) * kHour + i / 3, "M");
  save("rx1", d0 + 5, "RX");
  save("rx2", d0 + 5, "RX");
  save("tm", d0 + 6, "TM");
  save("csa", d0 + 7, "CSA");
  save("unread", d0 + 8, "");
  save("j", d0 + 2 * kDay, "J");
  save("rr", d0 + 2 * kDay + kHour, "RR");
  save("n1", d0 + 2 * kDay + 3, "M");
  // The same time as "j" but in another chat, so a read that forgot the chat would show it.
  save("other", d0 + 2 * kDay, "M", "c2");
  // An hour before the epoch has a negative time. Rounded down its day is -1, while plain integer
  // division would give 0, so both ways of reading must agree on the rounding.
  save("past", -kHour, "M");

  // Reads the history by days and checks it against groups built from the whole log. It reads days
  // itself, so daysRead has to be reset after a compare and before a counted read.
  auto compare = [&](const char* step) {
    SCOPED_TRACE(step);
    auto kept = sync::ReadChatHistory(peer, "c1");
    ASSERT_TRUE(kept.ok()) << kept.error().text();
    // Without this check the comparison could pass on a history that was not read from kept days
    // at all.
    ASSERT_TRUE((*kept)->kept());
    auto whole = peer.Events("c1");
    ASSERT_TRUE(whole.ok());
    const sync::Groups groups = sync::GroupByStreamAndDate(*whole);
    EXPECT_TRUE((*kept)->State() == sync::BuildChatChunkState(groups));
    EXPECT_EQ((*kept)->Latest(), sync::LatestTS(groups));
    std::vector<sync::ChunkDrillDown> dd;
    for (const auto& [key, g] : (*kept)->groups()) {
      auto split = sync::splitGroupKey(key);
      ASSERT_TRUE(split);
      dd.push_back(sync::DrillDownOf(split->first, split->second, g));
    }
    EXPECT_TRUE(dd == sync::BuildDrillDown(groups));
    for (const auto& [key, events] : groups) {
      auto got = (*kept)->Events(key);
      ASSERT_TRUE(got.ok());
      // Events come without their envelope text, which keeps a day's read small; WithTexts fills
      // it in for those about to be sent.
      for (const auto& e : *got) EXPECT_EQ(e->GetEnvelopeJSON(), "") << "texts read with the day";
      auto full = (*kept)->WithTexts(*got);
      ASSERT_TRUE(full.ok());
      ASSERT_EQ(full->size(), events.size()) << key;
      for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ((*full)[i]->GetID(), events[i]->GetID()) << key << " " << i;
        EXPECT_EQ((*full)[i]->GetEnvelopeJSON(), events[i]->GetEnvelopeJSON());
      }
    }
    // Room 0 returns nothing yet must report more, 3 cuts the list short, and 200 is above the 140
    // rows the chat holds at most in this test, so it takes everything and reports no more.
    for (int64_t room : {0, 3, 200}) {
      std::vector<sync::EventPtr> want;
      for (const auto& [key, events] : groups) {
        for (const auto& e : events) {
          if (e->GetTSMicros() >= d0 + 4) want.push_back(e);
        }
      }
      // The events were gathered group by group, so they are put in time order here. Equal times
      // in different groups may then stand in another order than From gives, which is why times
      // and not ids are compared below.
      std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
        return a->GetTSMicros() < b->GetTSMicros();
      });
      const bool wantMore = std::ssize(want) > room;
      if (wantMore) want.resize(room);
      bool more = false;
      auto from = (*kept)->From(d0 + 4, room, &more);
      ASSERT_TRUE(from.ok());
      EXPECT_EQ(more, wantMore) << room;
      ASSERT_EQ(from->size(), want.size()) << room;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*from)[i]->GetTSMicros(), want[i]->GetTSMicros());
        EXPECT_FALSE((*from)[i]->GetEnvelopeJSON().empty());
      }
    }
  };

  compare("first read");
  host.counted.daysRead = 0;
  // Needs the compare above to have run: that first read is what left the day summaries behind.
  ASSERT_TRUE(sync::ReadChatHistory(peer, "c1").ok());
  EXPECT_EQ(host.counted.daysRead, 0) << "nothing changed: the summaries alone";

  // Falls on the second day after day 0, which is already summarised, so that summary must be
  // found stale while the others stay in use.
  save("late", d0 + 2 * kDay + 9, "RX");
  host.counted.daysRead = 0;
  ASSERT_TRUE(sync::ReadChatHistory(peer, "c1").ok());
  EXPECT_EQ(host.counted.daysRead, 1) << "only the day that changed";
  compare("a reaction on an old day");

  ASSERT_FALSE(log.MarkEnvelopeRejected("c1", "m7", "bad"));
  compare("a row rejected");
  // The same id saved again, now with a type, so a row that was outside the history enters it on
  // an old day.
  ASSERT_FALSE(log.SaveRawEnvelope(row("unread", "c1", d0 + 8, "M", "recv")));
  compare("a row read late");
  // The number of rows and their times do not change here, only a type, so a check by count and
  // newest time alone would miss it.
  ASSERT_FALSE(log.SaveRawEnvelope(row("rx2", "c1", d0 + 5, "RC", "recv")));
  compare("a row retyped");
  ASSERT_FALSE(log.ResetRejected("c1").error());
  compare("rejections undone");
  {
    auto c = host.temp.db().Acquire();
    ASSERT_TRUE(c.ok());
    // Straight SQL past the store's methods, so the kept days must notice rows that vanish without
    // a call to them. It takes "j", "rr", "n1" and "late"; the row of chat "c2" stays.
    ASSERT_FALSE((*c)->Exec("DELETE FROM raw_envelopes WHERE chat_id = 'c1' AND ts >= ?",
                            {d0 + 2 * kDay})
                     .error());
  }
  compare("a day deleted");
  auto days = log.HistoryDays("c1");
  ASSERT_TRUE(days.ok());
  // Left are day 0 and the day before the epoch that holds "past". The compare above has to come
  // first, as it is the read that drops the emptied day.
  EXPECT_EQ(days->size(), 2u) << "the emptied day goes once read";
}

// The node's own stack under the adapter and the engine: what it hands on
// to the clients from history (forwardFromHistory) goes to fd, one id a
// line, as soon as it is handed on.
class stackHost : public fakeHost {
 public:
  stackHost(storage::Store* top, int fd) : top_(top), fd_(fd) {
    // A second engine over the given store; the base class built one over its in-memory log, which
    // engine() below no longer returns. The projection is shared and already exists, as the base
    // is constructed first.
    stackEngine = Engine::New(top, std::make_shared<idDecoder>(), {proj});
  }
  storage::Store& store() override { return *top_; }
  Engine& engine() override { return *stackEngine; }
  void forwardFromHistory(const std::vector<storage::RawEnvelope>& envs,
                          const std::map<std::string, bool>& rej) override {
    std::string lines;
    for (const auto& e : envs) {
      if (!rej.contains(e.EnvelopeID)) lines += e.EnvelopeID + "\n";
    }
    // The ids go out in one write straight to the descriptor, with no buffer in this process that
    // a kill could lose. On failure _exit ends the child at once, without the test framework's
    // teardown, and code 3 tells the cause.
    if (!lines.empty() && ::write(fd_, lines.data(), lines.size()) < 0) _exit(3);
  }
  std::unique_ptr<Engine> stackEngine;

 private:
  storage::Store* top_;
  int fd_;
};

// A node killed outright in the middle of a long catch-up on a big store
// keeps every envelope it had handed on to its clients, and its kept
// history mark and days agree with the rows it holds, whatever part of
// the killed answer was committed.
TEST(SyncAdapter, AKillDuringACatchUpLosesNothingHandedOn) {
  sqlitestore::testing::TempDir dir;
  auto key = seal::NewKey();
  ASSERT_TRUE(key.ok());
  constexpr int64_t kDay = 86400LL * 1000000;
  const int64_t t0 = 20000 * kDay;
  {
    // The history held before, written as the log holds it.
    auto stack = store::OpenNodeStack(dir.path(), *key);
    ASSERT_TRUE(stack.ok()) << stack.error().text();
    auto c = (*stack)->db->Acquire();
    ASSERT_TRUE(c.ok());
    // One transaction for all 100,000 rows, since a commit per row would make the setup very slow.
    sqlitestore::Tx tx(**c);
    ASSERT_FALSE(tx.Begin());
    // Rows are a second apart, so they cover 99,999 seconds, a little over one day, and reach into
    // a second day. They are marked delivered, so they do not look like work left for the engine.
    for (int i = 0; i < 100000; ++i) {
      const std::string id = "old" + std::to_string(i);
      ASSERT_FALSE((*c)->Exec("INSERT INTO raw_envelopes (envelope_id, chat_id, ts, envelope, "
                              "origin, event_type, sender, delivered) "
                              "VALUES (?, 'c1', ?, ?, 'recv', 'M', 'did:a', 1)",
                              {id, t0 + i * 1000000LL, envelopeJSON(id, "c1", t0 + i * 1000000LL)})
                       .error());
    }
    ASSERT_FALSE(tx.Commit());
  }

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The stack used for the setup was closed with its scope above. An SQLite connection must not be
  // carried over a fork, so the child opens a stack of its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves by _exit on each path, so it does not run the parent's remaining tests or
  // remove the shared directory. Code 2 is a stack that did not open, 4 a failed ingest, 0 a
  // catch-up that ran to its end.
  if (child == 0) {
    ::close(fds[0]);
    auto stack = store::OpenNodeStack(dir.path(), *key);
    if (!stack.ok()) _exit(2);
    stackHost host((*stack)->top(), fds[1]);
    nodePeer peer(host);
    // Answers of a catch-up, a hundred envelopes each, until killed.
    const int64_t from = t0 + 200 * kDay;
    // Up to ten million envelopes, far more than the 3,000 the parent waits for, so the kill lands
    // while the work is going on.
    for (int batch = 0; batch < 100000; ++batch) {
      std::vector<IngestItem> items;
      for (int i = 0; i < 100; ++i) {
        const int n = batch * 100 + i;
        const std::string id = "new" + std::to_string(n);
        // New rows begin 200 days after the first old one and are a millisecond apart, so they
        // fall on days of their own and are newer than anything held before.
        items.push_back({envelopeJSON(id, "c1", from + n * 1000LL), "M"});
      }
      if (peer.IngestGroup("c1", items)) _exit(4);
    }
    _exit(0);
  }
  ::close(fds[1]);
  // Killed once a good part of the catch-up was handed on, while it runs.
  std::set<std::string> handedOn;
  std::string pending;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[4096];
  // 3,000 ids are thirty full answers, enough for several commits to lie behind the kill.
  while (handedOn.size() < 3000 && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    // Zero means the child is gone: the parent closed its own write end, so no writer is left. The
    // checks after the kill then report how the child ended.
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    // Takes whole lines and leaves a started one for the next read: "new12\nnew1" yields new12 and
    // keeps "new1", which may still become a longer id.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      handedOn.insert(pending.substr(0, nl));
    }
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Whatever reached the pipe before the kill was handed on too.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) pending.append(buf, static_cast<size_t>(n));
  // An id without its newline stays in pending and is not checked, since its last digits may be
  // missing.
  for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
    handedOn.insert(pending.substr(0, nl));
  }
  ::close(fds[0]);
  // Fails when the child left by itself, which would mean nothing was interrupted. The status
  // printed is the raw value from waitpid, with the exit code packed inside it.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the catch-up ended before the kill: " << status;
  ASSERT_GE(handedOn.size(), 3000u);

  // The same directory and key again, so the store has to recover by itself from whatever the kill
  // left on disk.
  auto stack = store::OpenNodeStack(dir.path(), *key);
  ASSERT_TRUE(stack.ok()) << stack.error().text();
  storage::Store& log = *(*stack)->top();
  for (const auto& id : handedOn) {
    auto has = log.HasRawEnvelope("c1", id);
    ASSERT_TRUE(has.ok());
    EXPECT_TRUE(*has) << id;
  }
  auto rows = log.ListRawEnvelopes("c1");
  ASSERT_TRUE(rows.ok());
  // At least, not exactly: an answer may have been committed and the child killed before its ids
  // reached the pipe.
  EXPECT_GE(rows->size(), 100000 + handedOn.size());
  auto mark = log.ChatLogMark("c1");
  ASSERT_TRUE(mark.ok());
  // Here equality is required: the kept mark has to match the rows present, whether or not the
  // last answer made it in.
  EXPECT_EQ(mark->Events, std::ssize(*rows));
  EXPECT_EQ(mark->LatestTS, rows->back().TS);
  // The history read by days says what the whole log says.
  stackHost host(&log, -1);
  // This host gets -1 as its descriptor, as it is used for reading alone and forwards nothing.
  nodePeer peer(host);
  auto kept = sync::ReadChatHistory(peer, "c1");
  ASSERT_TRUE(kept.ok());
  // As in the test above, makes sure that the days were really used before they are compared with
  // the whole log.
  ASSERT_TRUE((*kept)->kept());
  auto whole = peer.Events("c1");
  ASSERT_TRUE(whole.ok());
  const sync::Groups groups = sync::GroupByStreamAndDate(*whole);
  EXPECT_TRUE((*kept)->State() == sync::BuildChatChunkState(groups));
  EXPECT_EQ((*kept)->Latest(), sync::LatestTS(groups));
}

}  // namespace
}  // namespace vox::engine
