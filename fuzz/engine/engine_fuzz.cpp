// Envelopes as relays hand them to the node: Node::Receive over a real SQL
// store in a temporary folder. Seeds are valid envelopes signed with the
// fixed keys; mutations make envelopes that parse but lie (another chat,
// another signer, times far ahead). An input is a flag byte and up to four
// envelope texts, received in order; the chats are wiped after each input
// so that one input does not depend on the ones before.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/log.h"
#include "common/fuzz_support.h"
#include "engine/core/node.h"
#include "engine/core/testing_fakes.h"
#include "identity/identity.h"
#include "protocol/build.h"
#include "protocol/envelope.h"
#include "sqlitestore/store.h"

using namespace vox;
using namespace vox::engine;
using vox::fuzz::Die;

namespace {

const std::string kChat = "loop:c1";
const std::string kOther = "loop:c2";  // shares the keys: a replay target
const std::string kMetaKey(32, 'm');
const std::string kContentKey(32, 'c');
constexpr int64_t kTS = 1700000000000000;

enum Flag : uint8_t {
  kDeparted = 1,     // the node has left kChat
  kOtherMember = 2,  // the node also sits in kOther
};

identity::Identity Fixed(const fuzz::FixedPair& cold, const fuzz::FixedPair& hot) {
  identity::Identity id;
  id.ColdKey = {cold.priv, cold.pub};
  id.HotKey = {hot.priv, hot.pub};
  id.DID = identity::DeriveDIDFromCold(cold.pub);
  id.Name = "fuzz";
  return id;
}

// The node is C; the peer who writes is A (cold) with hot key B.
const identity::Identity& Own() {
  static const identity::Identity id = Fixed(fuzz::kPairC, fuzz::kPairC);
  return id;
}
const identity::Identity& Peer() {
  static const identity::Identity id = Fixed(fuzz::kPairA, fuzz::kPairB);
  return id;
}

// Checks what reaches a projection: a whole event of a chat the node knows.
class Checking : public Projection {
 public:
  Error Apply(const Event& ev) override {
    if (ev.ID.empty() || ev.Type.empty()) Die("applied an event without id or type", ev.ID);
    if (ev.ChatID != kChat && ev.ChatID != kOther) Die("applied an event of a foreign chat", ev.ChatID);
    return {};
  }
  std::vector<std::string> Types() override { return {"M", "J", "R", "CO", "RR", "E", "D"}; }
};

struct World {
  std::string dir;
  std::unique_ptr<sqlitestore::Store> store;
  std::shared_ptr<testing::FakeKeySource> keys = std::make_shared<testing::FakeKeySource>();
  std::shared_ptr<testing::FakeQuarantine> quarantine = std::make_shared<testing::FakeQuarantine>();
  std::unique_ptr<Node> node;
};

void Seat(World& w, const std::string& chat, uint8_t flags) {
  storage::Chat c;
  c.ID = chat;
  if (Error err = w.store->UpsertChat(c)) Die("chat", err.text());
  const bool member = chat == kChat ? !(flags & kDeparted) : (flags & kOtherMember);
  if (Error err = w.store->SetParticipation(chat, {member ? "member" : "departed", 1, member ? 0 : 2})) {
    Die("participation", err.text());
  }
}

World& Get() {
  static World* w = [] {
    auto* w = new World;
    std::string tmpl = (std::filesystem::temp_directory_path() / "vox-engine-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) Die("mkdtemp", tmpl);
    w->dir = tmpl;
    auto db = sqlitestore::Open(w->dir + "/node.db");
    if (!db.ok()) Die("open", db.error().text());
    auto s = sqlitestore::Store::New(*db);
    if (!s.ok()) Die("store", s.error().text());
    w->store = std::move(s).value();
    for (const std::string& chat : {kChat, kOther}) {
      w->keys->encryption[chat] = "basic";
      w->keys->form[chat] = "group";
      w->keys->meta[chat] = {{1, "m1", kMetaKey}};
      w->keys->content[chat] = {{1, "c1", kContentKey}};
      for (const identity::Identity* id : {&Own(), &Peer()}) {
        w->keys->hotPubs[{chat, id->DID}] = id->HotKey.PublicSPKIB64;
        w->keys->seats[{chat, id->DID}] = SeatInfo{true, {"member"}};
      }
      Seat(*w, chat, 0);
    }
    NodeParts p;
    p.keys = w->keys;
    p.quarantine = w->quarantine;
    p.timeline = std::make_shared<Checking>();
    auto n = Node::New(Own(), w->store.get(), p);
    if (!n.ok()) Die("node", n.error().text());
    w->node = std::move(n).value();
    return w;
  }();
  return *w;
}

// The outcome words Receive may give.
bool Known(const ReceiveEnd& word) {
  static const std::set<std::string> words = {
      kEndBrokenFrame, kEndNamelessFrame, kEndSyncDropped, kEndKnock,      kEndKnockHeld,
      kEndChatGone,    kEndKnown,         kEndReconcile,   kEndLeftChat,   kEndFileSync,
      kEndStateValue,  kEndPresence,      kEndForward,     kEndCallFrame,  kEndEphemeral,
      kEndSyncUnparsed, kEndLeftChatUnparsed, kEndIntake};
  return words.count(word) > 0;
}

void WriteSeeds() {
  struct Case {
    const char* name;
    const char* fields;
    std::string chat;  // the chat written into the envelope ("c")
    const fuzz::FixedPair* signer;
    int64_t ts;
  };
  const Case cases[] = {
      {"m", R"({"T":"M","m":"привет"})", kChat, &fuzz::kPairB, kTS},
      {"j", R"({"T":"J","pk":"","m":"hi"})", kChat, &fuzz::kPairB, kTS},
      {"co", R"({"T":"CO","call":"k1"})", kChat, &fuzz::kPairB, kTS},
      {"cj", R"({"T":"CJ","call":"k1"})", kChat, &fuzz::kPairB, kTS},
      {"pr", R"({"T":"PR","q":"1"})", kChat, &fuzz::kPairB, kTS},
      {"ty", R"({"T":"TY"})", kChat, &fuzz::kPairB, kTS},
      {"brq", R"({"T":"BRQ","h":"abc"})", kChat, &fuzz::kPairB, kTS},
      {"sv", R"({"T":"SV","k":"x","v":"1"})", kChat, &fuzz::kPairB, kTS},
      {"rr", R"({"T":"RR","r":"x"})", kChat, &fuzz::kPairB, kTS},
      // Lies: built for kChat but labelled with the other chat; signed by
      // a key the seat does not hold; stamped far ahead.
      {"m_other_chat", R"({"T":"M","m":"replayed"})", kOther, &fuzz::kPairB, kTS},
      {"m_bad_key", R"({"T":"M","m":"forged"})", kChat, &fuzz::kPairC, kTS},
      {"m_future", R"({"T":"M","m":"later"})", kChat, &fuzz::kPairB, 9000000000000000000},
  };
  std::vector<std::string> all;
  for (const Case& c : cases) {
    auto fields = json::Parse(c.fields);
    if (!fields.ok()) Die("seed fields", c.fields);
    json::Value f = *fields;
    f.Set("S", Peer().DID);
    if (f.Find("pk")) f.Set("pk", Peer().HotKey.PublicSPKIB64);
    protocol::BuildParams bp;
    bp.ChatID = kChat;
    bp.HotPriv = c.signer->priv;
    bp.HotPub = c.signer->pub;
    bp.MetaKey = kMetaKey;
    bp.ContentKey = kContentKey;
    bp.Fields = f;
    bp.TS = c.ts;
    auto env = protocol::BuildEnvelope(bp);
    if (!env.ok()) Die("seed build", env.error().text());
    env->C = c.chat;
    const std::string text = protocol::MarshalEnvelope(*env);
    fuzz::WriteSeed(c.name, std::string(1, '\0') + text);
    all.push_back(text);
  }
  // The same envelope twice, and one received after the node left.
  fuzz::WriteSeed("m_twice", std::string(1, '\0') + fuzz::Join({all[0], all[0]}));
  fuzz::WriteSeed("m_departed", std::string(1, kDeparted) + fuzz::Join({all[0], all[1]}));
  fuzz::WriteSeed("other_member", std::string(1, kOtherMember) + all[9]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::getenv("VOX_FUZZ_DEBUG")) log::SetSink([](std::string_view) {});
  if (fuzz::WantSeeds()) WriteSeeds();
  Get();
  std::atexit([] {
    World& w = Get();
    w.node->Close();
    w.node.reset();
    w.store.reset();
    std::error_code ec;
    std::filesystem::remove_all(w.dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  World& w = Get();
  const uint8_t flags = data[0];
  Seat(w, kChat, flags);
  Seat(w, kOther, flags);
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (std::string_view part : fuzz::Split(rest, 4)) {
    const std::string text(part);
    const ReceiveEnd end = w.node->Receive(text);
    if (std::getenv("VOX_FUZZ_DEBUG")) std::fprintf(stderr, "receive: %s\n", end.c_str());
    if (!Known(end)) Die("unknown outcome", end);
    if (end == kEndIntake || end == kEndKnown) {
      // A known envelope is in its chat's log.
      auto env = protocol::UnmarshalEnvelope(text);
      auto raw = w.store->RawEnvelopeByID(env->C, env->ID);
      if (!raw.ok()) Die("log unreadable", raw.error().text());
      if (end == kEndKnown && !raw->has_value()) Die("known but not logged", text);
    }
    // What waits in the quarantine goes with the chats below.
    if (auto env = protocol::UnmarshalEnvelope(text); env.ok()) {
      w.quarantine->Release(env->C, env->ID).Ignore();
    }
  }
  for (const std::string& chat : {kChat, kOther}) {
    if (Error err = w.store->DeleteChat(chat)) Die("wipe", err.text());
  }
  return 0;
}
