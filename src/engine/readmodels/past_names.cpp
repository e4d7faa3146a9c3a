/*
 * Reads a chat's recorded names for display and fills that record once from the logged events. The
 * backfill goes chat by chat: it decodes the "G" and "CM" envelopes, folds the membership journal
 * into stays, filters the names through acceptedChatNames and hands them to recordChatNames. The
 * done mark is written last, after every chat was handled. A worker runs this pass and notifies
 * the node when names were recorded.
 */
#include "engine/readmodels/past_names.h"

#include <algorithm>

#include "base/log.h"
#include "engine/chatkeys/chatkeys.h"
#include "engine/chatkeys/keysource.h"
#include "engine/core/node.h"
#include "engine/membership/chatclass.h"

namespace vox::engine {

std::vector<std::string> pastNamesFrom(cfgSource& cfg, const std::string& chat,
                                       const std::string& currentTitle) {
  std::vector<chatName> names = decodeChatNames(cfg.get(chatNamesKey(chat)));
  std::stable_sort(names.begin(), names.end(), [](const chatName& a, const chatName& b) {
    if (a.At != b.At) return a.At > b.At;
    return a.Name < b.Name;
  });
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (n.Name != currentTitle) out.push_back(n.Name);
  }
  return out;
}

std::vector<chatName> acceptedChatNames(const std::vector<Event>& events,
                                        const std::string& creator, const Periods& periods) {
  std::vector<chatName> out;
  if (creator.empty()) return out;
  for (const auto& ev : events) {
    // Checked before the Find calls below, which need Meta to be an object.
    if (ev.Sender != creator || !ev.Meta.IsObject()) continue;
    const json::Value* cn = ev.Meta.Find("cn");
    if (cn == nullptr || !cn->IsString() || cn->str().empty()) continue;
    const std::optional<int64_t> at = intFromMeta(ev.Meta.Find("cat"));
    if (!at || *at <= 0) continue;
    // A genesis is not held against the stays: one at 5 is taken even if the creator's stay starts
    // at 10. A rename at 5 would be dropped.
    if (ev.Type == "CM") {
      if (ClassFieldsFrom(ev.Meta).HasAny() || ev.Meta.Find("kp") != nullptr) continue;
      if (periodAt(periods, ev.Sender, ev.TS) == nullptr) continue;
    } else if (ev.Type != "G") {
      continue;
    }
    out.push_back({cn->str(), *at});
  }
  // Events with the same "cat" keep the order they were given in.
  std::stable_sort(out.begin(), out.end(),
                   [](const chatName& a, const chatName& b) { return a.At < b.At; });
  return out;
}

bool fillPastNamesOnce(const Context& ctx, storage::Store& st, Decoder& dec) {
  auto filled = st.GetConfig(std::string(kPastNamesFilledKey));
  // Any stored value counts as done, and a mark that cannot be read also ends the pass before it
  // touches a chat.
  if (!filled.ok() || filled->has_value()) return false;
  auto chats = st.ListChats();
  if (!chats.ok()) {
    log::Error("указатель прошлых имён: список чатов", {{"err", chats.error()}});
    return false;
  }
  bool recorded = false;
  for (const auto& c : *chats) {
    if (ctx.Done()) return false;
    auto raws = st.ListRawEnvelopesOfTypes(c.ID, {"G", "CM"});
    if (!raws.ok()) {
      log::Error("указатель прошлых имён: журнал чата", {{"chat", c.ID}, {"err", raws.error()}});
      return false;
    }
    if (raws->empty()) continue;
    std::vector<Event> events;
    for (const auto& raw : *raws) {
      // An event that does not decode is skipped; it does not stop the pass.
      if (auto ev = dec.Decode(raw); ev.ok()) events.push_back(std::move(ev).value());
    }
    auto creator = st.GetConfig("membership:creator:" + c.ID);
    if (!creator.ok()) return false;
    auto journal = st.ListMembershipEvents(c.ID);
    if (!journal.ok()) return false;
    // A chat with no stored creator passes "" here, gets no names back and is skipped below.
    const auto names =
        acceptedChatNames(events, creator->value_or(""), FoldPeriods(*journal));
    if (names.empty()) continue;
    if (Error err = recordChatNames(&st, c.ID, names)) {
      log::Error("указатель прошлых имён: запись", {{"chat", c.ID}, {"err", err}});
      return false;
    }
    recorded = true;
  }
  // Must stay after the loop: a pass that stopped early leaves no mark, so the next one starts
  // again from the first chat. Recording a name again with the same time changes nothing.
  if (Error err = st.SetConfig(std::string(kPastNamesFilledKey), "1")) {
    log::Error("указатель прошлых имён: отметка", {{"err", err}});
    return false;
  }
  return recorded;
}

namespace {

class pastNamesWorker final : public Worker {
 public:
  explicit pastNamesWorker(Node& n) : n_(n) {}
  void Run(const Context& ctx) override {
    // Key questions are answered once per pass.
    std::shared_ptr<KeySource> nodeKeys(std::shared_ptr<KeySource>(), &n_.keys());
    // nodeKeys aliases an empty shared_ptr, so it points at the node's keys without owning them
    // and will not delete them; the node has to outlive dec.
    auto dec = NewStoreDecoder(NewPassKeys(nodeKeys));
    if (fillPastNamesOnce(ctx, *n_.store(), *dec)) n_.notify();
  }

 private:
  Node& n_;
};

}  // namespace

std::unique_ptr<Worker> pastNamesBackfill(Node& n) { return std::make_unique<pastNamesWorker>(n); }

}  // namespace vox::engine
