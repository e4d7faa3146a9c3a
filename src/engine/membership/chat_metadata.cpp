// "CM", the creator's word on a chat after its genesis: a declaration
// completes the chat's class and proves the creator's earlier keys; an edit
// renames the chat or changes its avatar or picture, the newest edit of
// each field winning.
#include <algorithm>

#include "engine/membership/membership.h"
#include "engine/pipeline/services.h"
#include "engine/readmodels/chat_names.h"
#include "engine/readmodels/periods.h"

namespace vox::engine {

Error Membership::applyChatMetadata(const Event& ev) {
  const std::string& chat = ev.ChatID;
  VOX_ASSIGN_OR_RETURN(std::string creator, readConfig(creatorKey(chat), "creator"));
  if (creator.empty()) return Errorf("membership: CM в %s до genesis (retry)", chat);
  if (ev.Sender != creator) {
    return PermanentReject("membership: CM в %s не от создателя (%s)", chat, ev.Sender);
  }
  const ClassFields declared = ClassFieldsFrom(ev.Meta);
  if (declared.HasAny() || ev.Meta.Find("kp") != nullptr) return applyDeclaration(ev, declared);
  return applyMetadataEdit(ev);
}

Error Membership::applyDeclaration(const Event& ev, const ClassFields& declared) {
  const std::string& chat = ev.ChatID;
  if (ev.Meta.Find("cn") != nullptr) {
    return PermanentReject("membership: объявление в %s несёт имя чата", chat);
  }
  if (ev.Meta.Find("ca") != nullptr) {
    return PermanentReject("membership: объявление в %s несёт аватарку чата", chat);
  }
  if (ev.Meta.Find("imf") != nullptr) {
    return PermanentReject("membership: объявление в %s несёт ссылку на картинку чата", chat);
  }
  const json::Value* verified = ev.Meta.Find("verified");
  if (verified == nullptr || verified->AsBool() != true) {
    return PermanentReject("membership: объявление в %s не подписано своим ключом", chat);
  }
  VOX_RETURN_IF_ERROR(verifyOwnership(ev.Sender, std::string(ev.Meta.GetString("pk")),
                                      std::string(ev.Meta.GetString("cpk")),
                                      std::string(ev.Meta.GetString("cps")), ev.Meta.Find("kp")));
  if (auto h = HarvestProofs(ev); !h.ok()) return h.error();
  if (!declared.HasAny()) return {};

  VOX_ASSIGN_OR_RETURN(auto g, loadJSON(genesisFieldsKey(chat)));
  const ClassFields genesis = g ? ClassFieldsFrom(*g) : ClassFields{};
  const ChatClass checked = CheckClassDeclaration(genesis, declared);
  if (!checked.Code.empty()) {
    return PermanentReject("membership: объявление класса в %s отвергнуто (%s)", chat, checked.Code);
  }
  VOX_ASSIGN_OR_RETURN(auto stored, loadJSON(declarationsKey(chat)));
  std::vector<ClassFields> list;
  if (stored && stored->IsArray()) {
    for (const auto& d : stored->array()) list.push_back(ClassFieldsFrom(d));
  }
  // A declaration known already is pinned again all the same: its list
  // written alone (the apply cut before the pin by a failed write or a
  // killed program) must not leave the class it completes unpinned when the
  // "CM" applies again. The same list pins the same class.
  if (std::find(list.begin(), list.end(), declared) == list.end()) {
    list.push_back(declared);
    json::Value out = json::Value::MakeArray();
    for (const auto& d : list) out.array().push_back(ClassFieldsJSON(d));
    VOX_RETURN_IF_ERROR(saveJSON(declarationsKey(chat), out));
  }
  return resolveAndPin(chat, list, genesis);
}

Error Membership::applyMetadataEdit(const Event& ev) {
  const std::string& chat = ev.ChatID;
  auto events = intros_->ListMembershipEvents(chat);
  if (!events.ok()) return Errorf("membership: read membership events: %w", events.error());
  if (!periodAt(FoldPeriods(*events), ev.Sender, ev.TS)) {
    VOX_ASSIGN_OR_RETURN(auto s, seat(chat, ev.Sender));
    // By right: a stay that covers the edit may still arrive, and its seat
    // growth replays this one.
    if (s) return PermanentRejectByRight("membership: CM от %s без места на момент события", ev.Sender);
    return Errorf("membership: CM от %s до его J (retry)", ev.Sender);
  }
  const std::optional<int64_t> cat = metaInt(ev.Meta.Find("cat"));
  if (!cat || *cat <= 0) {
    return PermanentReject("membership: CM от %s без времени правки (cat)", ev.Sender);
  }
  // Each value stands alone: a failure leaves the earlier ones written.
  if (const json::Value* cn = ev.Meta.Find("cn"); cn != nullptr && cn->IsString() && !cn->str().empty()) {
    VOX_RETURN_IF_ERROR(applyNewer(chatNameAtKey(chat), chatTitleKey(chat), cn->str(), *cat, ev));
    VOX_RETURN_IF_ERROR(recordChatNames(cfg_, chat, {chatName{cn->str(), *cat}}));
  }
  if (const json::Value* ca = ev.Meta.Find("ca"); ca != nullptr && ca->IsString()) {
    VOX_RETURN_IF_ERROR(applyNewer(chatAvatarAtKey(chat), chatAvatarKey(chat), ca->str(), *cat, ev));
  }
  if (const json::Value* imf = ev.Meta.Find("imf"); imf != nullptr && imf->IsString()) {
    VOX_RETURN_IF_ERROR(
        applyNewer(chatPictureAtKey(chat), chatPictureKey(chat), imf->str(), *cat, ev));
  }
  return {};
}

}  // namespace vox::engine
