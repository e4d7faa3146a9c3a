// Pinning a chat's resolved class into configuration, the gate that makes
// membership events wait for it, newest-wins values and JSON values.
#include <charconv>

#include "engine/membership/membership.h"

namespace vox::engine {

// The form is saved before the mode, and RequireChatClass looks at the mode alone, so on a first
// pin the gate cannot open without a form. The saves are separate: a failure returns at once and
// keeps what was already written.
Error PinChatClass(storage::ConfigStore& cfg, const std::string& chat, const std::string& form,
                   const std::string& encryption, const std::string& invite) {
  if (Error err = cfg.SetConfig(genesisFormKey(chat), form)) {
    return Errorf("membership: save genesis form: %w", err);
  }
  if (Error err = cfg.SetConfig(genesisModeKey(chat), encryption)) {
    return Errorf("membership: save genesis mode: %w", err);
  }
  // An access change always wins over the class's invite mode.
  auto changed = cfg.GetConfig(inviteChangedKey(chat));
  // Returns success with the form and mode saved and the invite mode untouched. repinGenesisClass
  // empties this marker first, so that the class's invite mode is written again.
  if (changed.ok() && !changed->value_or("").empty()) return {};
  if (Error err = cfg.SetConfig(genesisInviteKey(chat), invite)) {
    return Errorf("membership: save genesis invite mode: %w", err);
  }
  return {};
}

Error Membership::pinClass(const std::string& chat, const std::string& form,
                           const std::string& encryption, const std::string& invite) {
  return PinChatClass(*cfg_, chat, form, encryption, invite);
}

// Clears by writing empty strings. An empty mode fails RequireChatClass, so events that need the
// class wait again; the invite mode and target are left as they are.
Error Membership::unpinClass(const std::string& chat) {
  if (Error err = cfg_->SetConfig(genesisFormKey(chat), "")) {
    return Errorf("membership: clear genesis form: %w", err);
  }
  if (Error err = cfg_->SetConfig(genesisModeKey(chat), "")) {
    return Errorf("membership: clear genesis mode: %w", err);
  }
  return {};
}

// Declarations that do not resolve are not an error for the caller: "closed" against "open" gives
// a code, the class is unpinned and the result is success, so applyGenesis goes on to record the
// genesis.
Error Membership::resolveAndPin(const std::string& chat,
                                const std::vector<ClassFields>& declarations,
                                const ClassFields& genesis) {
  // Marked before the outcome is known, so that withdrawing a class is marked just like pinning
  // one.
  markCascade(chat);
  ChatClass c = ResolveChatClass(genesis, declarations);
  if (!c.Code.empty()) return unpinClass(chat);
  VOX_RETURN_IF_ERROR(pinClass(chat, c.Form, c.Encryption, c.Invite));
  // The resolved class carries no target, so it is taken from the first declaration that names
  // one. If none does, the stored target stays.
  for (const auto& d : declarations) {
    if (d.TD.empty()) continue;
    if (Error err = cfg_->SetConfig(genesisTargetKey(chat), d.TD)) {
      return Errorf("membership: save genesis target: %w", err);
    }
    break;
  }
  return {};
}

// "none" is a known class and passes; an empty or unrecognised mode does not. The refusal is a
// plain retry error, not a permanent reject, because the class may still be resolved later.
Error RequireChatClass(storage::ConfigStore& cfg, const Event& ev) {
  VOX_ASSIGN_OR_RETURN(std::string mode,
                       readMembershipConfig(cfg, genesisModeKey(ev.ChatID), "chat mode"));
  if (mode == "none" || mode == "basic" || mode == "enhanced") return {};
  return Errorf("membership: %s в %s до известного класса чата (retry)", ev.Type, ev.ChatID);
}

// The stamp is "time|event id", ordered by time and then by id as text. Against "500|b", an edit
// at 499 or one at 500 with id "a" is dropped, while 500 with id "c" or any edit at 501 wins. A
// dropped edit, including the same event seen twice, returns success.
Error Membership::applyNewer(const std::string& stampKey, const std::string& valueKey,
                             const std::string& value, int64_t editTime, const Event& ev) {
  auto stamp = cfg_->GetConfig(stampKey);
  if (!stamp.ok()) return Errorf("membership: read %s: %w", stampKey, stamp.error());
  const std::string s = stamp->value_or("");
  if (!s.empty()) {
    // Without a bar the whole stamp is the time and the id is empty, so an event with a non-empty
    // id wins a tie.
    const size_t bar = s.find('|');
    std::string_view at = std::string_view(s).substr(0, bar);
    std::string id = bar == std::string::npos ? "" : s.substr(bar + 1);
    int64_t stampTime = 0;
    auto [p, ec] = std::from_chars(at.data(), at.data() + at.size(), stampTime);
    // The time must parse to its last character. A stamp such as "12x|b" is ignored, and the new
    // value replaces the stored one.
    if (ec == std::errc() && p == at.data() + at.size() && !at.empty()) {
      if (editTime < stampTime || (editTime == stampTime && ev.ID <= id)) return {};
    }
  }
  // The value goes before the stamp: if saving the stamp fails, a retry still passes the
  // comparison and writes both. In the other order the event's own stamp would turn its retry away
  // and the value would be lost.
  if (Error err = cfg_->SetConfig(valueKey, value)) {
    return Errorf("membership: save %s: %w", valueKey, err);
  }
  if (Error err = cfg_->SetConfig(stampKey, std::to_string(editTime) + "|" + ev.ID)) {
    return Errorf("membership: save %s: %w", stampKey, err);
  }
  return {};
}

Error Membership::saveJSON(const std::string& key, const json::Value& value) {
  auto text = json::Marshal(value);
  if (!text.ok()) return Errorf("membership: encode %s: %w", key, text.error());
  if (Error err = cfg_->SetConfig(key, *text)) return Errorf("membership: save %s: %w", key, err);
  return {};
}

Result<std::optional<json::Value>> loadMembershipJSON(storage::ConfigStore& cfg,
                                                      const std::string& key) {
  auto text = cfg.GetConfig(key);
  if (!text.ok()) return Errorf("membership: read %s: %w", key, text.error());
  // A key never written and one cleared to "" both come back as no value without an error; text
  // that does not parse is an error.
  if (!text->has_value() || (*text)->empty()) return std::optional<json::Value>();
  auto v = json::Parse(**text);
  if (!v.ok()) return Errorf("membership: decode %s: %w", key, v.error());
  return std::optional<json::Value>(std::move(*v));
}

// JoinSeatOf has a store but no Membership and calls the free function directly, so both paths
// share one gate.
Error Membership::requireClass(const Event& ev) { return RequireChatClass(*cfg_, ev); }

Result<std::optional<json::Value>> Membership::loadJSON(const std::string& key) {
  return loadMembershipJSON(*cfg_, key);
}

}  // namespace vox::engine
