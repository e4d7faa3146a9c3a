// Recording ports for tests: each port records the calls it gets, as
// "member argument", in one shared log, so that a test can compare the order
// in which the node asks its neighbours for work. Workers made by them run
// until the node's context ends and record their stop.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/ports/ports.h"

namespace vox::engine::testing {

using Calls = std::vector<std::string>;

// Every call the recording ports got, in order, as "member arg".
class callLog {
 public:
  // The lock covers the whole append, so entries from workers and node threads running at once
  // land whole and in one definite order.
  void add(std::string s) {
    std::lock_guard g(mu_);
    calls_.push_back(std::move(s));
  }
  // Hands out a copy taken under the lock. The filters below walk that copy without holding mu_;
  // calling this with mu_ already held would deadlock, since the mutex is not recursive.
  Calls all() {
    std::lock_guard g(mu_);
    return calls_;
  }
  // The calls whose member is among names.
  Calls only(const std::set<std::string>& names) {
    Calls out;
    for (auto& c : all()) {
      // The member is the text before the first space. An entry without a space gives npos, and
      // substr then takes the whole of it, so "claimChannelSeats" is matched by its full text and
      // "stop folderLoop" by "stop".
      if (names.count(c.substr(0, c.find(' '))) > 0) out.push_back(c);
    }
    return out;
  }
  // The calls that name the argument.
  Calls about(const std::string& arg) {
    Calls out;
    for (auto& c : all()) {
      auto sp = c.find(' ');
      // Entries without an argument must be skipped first: npos + 1 wraps to 0, and substr(0)
      // would compare the whole entry, so about("askGuard") would wrongly match a bare "askGuard".
      if (sp != std::string::npos && c.substr(sp + 1) == arg) out.push_back(c);
    }
    return out;
  }
  // Compares whole entries: after "PurgeChat c1" is logged, has("PurgeChat c1") is true and
  // has("PurgeChat") is false.
  bool has(const std::string& s) {
    auto a = all();
    return std::find(a.begin(), a.end(), s) != a.end();
  }
  void clear() {
    std::lock_guard g(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  Calls calls_;
};

// Keeps references to the log and the counter, so the recPorts that made the worker must outlive
// it.
class recWorker final : public Worker {
 public:
  recWorker(callLog& log, std::string name, std::atomic<int>& running)
      : log_(log), name_(std::move(name)), running_(running) {}
  // The counter is raised before the wait and lowered after it, so it shows how many workers are
  // inside Run at that moment. Run itself logs nothing.
  void Run(const Context& ctx) override {
    ++running_;
    ctx.Wait();
    --running_;
  }
  // Records the request and nothing more: Run goes on until its context ends, so a test that waits
  // for running to reach zero has to end the context too.
  void Stop() override { log_.add("stop " + name_); }

 private:
  callLog& log_;
  std::string name_;
  std::atomic<int>& running_;
};

// The state that the recorders below share by reference: one log gives calls to different ports a
// common order. It must outlive each port, exchange and worker built on it.
struct recPorts {
  callLog log;
  std::atomic<int> running{0};
  // The bare name is logged when the worker is made, not when it runs. So has("folderLoop") proves
  // the making, while about("folderLoop") finds just "stop folderLoop".
  std::unique_ptr<Worker> worker(const std::string& name) {
    log.add(name);
    return std::make_unique<recWorker>(log, name, running);
  }
};

class recMembership final : public MembershipPort {
 public:
  explicit recMembership(recPorts& r) : r_(r) {}
  // Answers with the stored value unchanged, so asking never alters a chat's participation.
  std::string evaluateParticipation(const std::string& chat, const std::string& stored) override {
    r_.log.add("evaluateParticipation " + chat);
    return stored;
  }
  Result<int> askChatKey(const std::string& chat) override {
    r_.log.add("askChatKey " + chat);
    return 1;
  }
  // Logged under the shorter "askIfMeta", so only() must be given that word and not the method's
  // name.
  void askIfMetaOutrunsContent(const std::string& c) override { r_.log.add("askIfMeta " + c); }
  Error ReissueJoinProof(const std::string& c) override {
    r_.log.add("ReissueJoinProof " + c);
    return {};
  }
  Error PurgeChat(const std::string& c) override {
    r_.log.add("PurgeChat " + c);
    return {};
  }
  void claimChannelSeat(const std::string& c) override { r_.log.add("claimChannelSeat " + c); }
  void claimChannelSeats() override { r_.log.add("claimChannelSeats"); }
  void FlushDueKeyRotations() override { r_.log.add("FlushDueKeyRotations"); }
  void ReplayGrownRights() override { r_.log.add("ReplayGrownRights"); }
  void followHotKey(const std::string& c) override { r_.log.add("followHotKey " + c); }
  void settleRotationDebt(const std::string& c) override { r_.log.add("settleRotationDebt " + c); }
  // Records the actor, then lets the base class decide, so tests get the port's own ruling and not
  // a canned one.
  std::string ResolveMessageDeleteRight(const std::string& actor,
                                        const std::vector<std::string>& roles, bool member,
                                        const std::string& author, bool deleted) override {
    r_.log.add("ResolveMessageDeleteRight " + actor);
    return MembershipPort::ResolveMessageDeleteRight(actor, roles, member, author, deleted);
  }

 private:
  recPorts& r_;
};

class recTimeline final : public TimelinePort {
 public:
  explicit recTimeline(recPorts& r) : r_(r) {}
  Result<std::optional<forwardItem>> timelineItemByID(const std::string&,
                                                     const std::string& id) override {
    r_.log.add("timelineItemByID " + id);
    // Taken after the log's own lock has been released, so the two mutexes are never held together
    // here.
    std::lock_guard g(mu);
    return item;
  }
  void pushChatState(const std::string& c) override { r_.log.add("pushChatState " + c); }
  void queueAllChatStates() override { r_.log.add("queueAllChatStates"); }
  Error ensureTimelineSetVersion() override {
    r_.log.add("ensureTimelineSetVersion");
    return {};
  }
  Error ensureSearchTermsVersion() override {
    r_.log.add("ensureSearchTermsVersion");
    return {};
  }
  std::unique_ptr<Worker> chatStatesWorker() override { return r_.worker("chatStatesWorker"); }
  std::unique_ptr<Worker> timelineFillWorker() override { return r_.worker("timelineFillWorker"); }
  std::unique_ptr<Worker> fillPastNames() override { return r_.worker("fillPastNames"); }
  std::unique_ptr<Worker> backfillBlindRows() override { return r_.worker("backfillBlindRows"); }
  std::unique_ptr<Worker> retentionLoop() override { return r_.worker("retentionLoop"); }

  // A test that changes item while node threads may call timelineItemByID must hold this mutex, as
  // the reader does.
  std::mutex mu;
  std::optional<forwardItem> item;

 private:
  recPorts& r_;
};

class recSafety final : public SafetyPort {
 public:
  explicit recSafety(recPorts& r) : r_(r) {}
  void releaseGuardSilence() override { r_.log.add("releaseGuardSilence"); }
  void askGuard() override { r_.log.add("askGuard"); }
  void silenceIfGuarded(const std::string& c) override { r_.log.add("silenceIfGuarded " + c); }
  Result<std::vector<BlockedChat>> BlockedChats() override {
    r_.log.add("BlockedChats");
    // Copied without a lock, unlike the timeline's item, so blocked has to be filled before
    // another thread can ask for it.
    return blocked;
  }
  void forwardToVault(const std::string& c, const std::string&) override {
    r_.log.add("forwardToVault " + c);
  }
  // The argument logged for events is their type, so about() finds them by type and not by chat.
  void presence(const Event& ev) override { r_.log.add("presence " + ev.Type); }
  void forward(const Event& ev) override { r_.log.add("forward " + ev.Type); }
  std::string MailboxChatID() override { return "box"; }
  void handleKnock(const std::string&) override { r_.log.add("handleKnock"); }
  // Just "held-box" has a handler. Other chats get an empty function, which tests as false and
  // throws if called. The lookup leaves no entry; the handler logs when it is invoked, and it
  // captures this, so it must not outlive the port.
  std::function<void(const std::string&)> heldMailbox(const std::string& chat) override {
    if (chat != "held-box") return {};
    return [this](const std::string&) { r_.log.add("heldMailbox"); };
  }
  void recheckQuarantine(const std::string& c) override { r_.log.add("recheckQuarantine " + c); }
  void recheckQuarantineAll() override { r_.log.add("recheckQuarantineAll"); }
  Result<int> RecheckAfterRulesChange() override {
    // Logged before the failure is returned, so the entry shows that the node asked even though
    // the answer is always an error.
    r_.log.add("RecheckAfterRulesChange");
    return Errorf("rules unreadable");  // only logged
  }
  void loadLastSeen() override { r_.log.add("loadLastSeen"); }
  Error ensureProfileVersion() override {
    r_.log.add("ensureProfileVersion");
    return {};
  }
  void stampMaterializationProfile() override { r_.log.add("stampMaterializationProfile"); }

  std::vector<BlockedChat> blocked;

 private:
  recPorts& r_;
};

class recCollections final : public CollectionsPort {
 public:
  explicit recCollections(recPorts& r) : r_(r) {}
  void stateValue(const Event& ev, const storage::RawEnvelope&, const ReceiveOrigin&) override {
    r_.log.add("stateValue " + ev.Type);
  }
  void FlushCollectionWrites() override { r_.log.add("FlushCollectionWrites"); }

 private:
  recPorts& r_;
};

class recExchange final : public fileExchange {
 public:
  explicit recExchange(recPorts& r) : r_(r) {}
  Error Handle(const std::string&, const json::Value& f, const std::string&, bool) override {
    // The frame is recorded by its "T" field alone; chat and sender arguments are dropped, so
    // frames of one type look alike in the log.
    r_.log.add("transferHandle " + std::string(f.GetString("T")));
    return {};
  }
  void Stop() override { r_.log.add("transferStop"); }

 private:
  recPorts& r_;
};

class recTransfer final : public TransferPort {
 public:
  explicit recTransfer(recPorts& r) : r_(r) {}
  // Each call makes a fresh exchange and leaves no entry of its own. All exchanges write to the
  // same log, so their "transferStop" entries cannot be told apart.
  std::shared_ptr<fileExchange> makeTransfer() override {
    return std::make_shared<recExchange>(r_);
  }
  void SetOpen(const std::vector<std::string>& chats) override {
    // Only the first chat is kept: {"a", "b"} logs "SetOpen a". An empty list logs "SetOpen " with
    // the trailing space, which has() must be given exactly; the check also keeps chats[0] from
    // reading an empty vector.
    r_.log.add("SetOpen " + (chats.empty() ? std::string() : chats[0]));
  }

 private:
  recPorts& r_;
};

class recFiles final : public FilesPort {
 public:
  explicit recFiles(recPorts& r) : r_(r) {}
  void wakeStalledOnExchange(const std::string&, const json::Value& f) override {
    r_.log.add("wakeStalledOnExchange " + std::string(f.GetString("T")));
  }
  void wakeAllStalled() override { r_.log.add("wakeAllStalled"); }
  Error DeleteFile(const std::string&, const std::string& id) override {
    r_.log.add("DeleteFile " + id);
    // The id "f-gone" is the one that fails, which lets a test reach the error path; the call is
    // logged in both cases.
    return id == "f-gone" ? Errorf("no such file") : Error{};
  }
  std::unique_ptr<Worker> folderLoop() override { return r_.worker("folderLoop"); }
  std::unique_ptr<Worker> downloadLoop() override { return r_.worker("downloadLoop"); }

 private:
  recPorts& r_;
};

class recHistory final : public HistorySyncPort {
 public:
  explicit recHistory(recPorts& r) : r_(r) {}
  Error reconcile(Reconciler*, const std::string&, const json::Value& f) override {
    r_.log.add("reconcile " + std::string(f.GetString("T")));
    return {};
  }

 private:
  recPorts& r_;
};

class recCalls final : public CallSink {
 public:
  explicit recCalls(recPorts& r) : r_(r) {}
  void Handle(const std::string&, const json::Value& f) override {
    // Written as "call" plus the type, which keeps these entries apart from the "transferHandle"
    // ones of the file exchange.
    r_.log.add("call " + std::string(f.GetString("T")));
  }

 private:
  recPorts& r_;
};

}  // namespace vox::engine::testing
