/*
 * Brings the contents of older storage chats into the current one and remembers each finished chat
 * with a mark in the store's config. mergeLegacyStorages picks the chats and passes them one at a
 * time to the account state steps it was given. nodeAccountStateSteps forwards those steps to the
 * node's account, while the accountStateSteps versions here only answer that the state is not
 * built. The mark follows a successful merge, so a chat that was skipped, failed or not reached is
 * considered again on the next call.
 */
#include "rerave/storage_merge.h"

#include "base/log.h"
#include "engine/account/account_state.h"

namespace vox::rerave {

// mergeLegacyStorages recognises this error through Is and ends the whole pass on it, so an
// implementation of the steps must return it only when no chat could be merged.
const Error errAccountStateNotBuilt = Error::New("rerave: состояние учётки ещё не собрано");

Result<storageMergeCounts> accountStateSteps::mergeStorage(engine::Node& /*node*/,
                                                           const std::string& /*older*/,
                                                           const std::string& /*current*/) {
  return errAccountStateNotBuilt;
}

Error accountStateSteps::onPoolRecord(engine::Node& /*node*/,
                                      std::function<void(const accountPoolRecord&)> /*listener*/) {
  return errAccountStateNotBuilt;
}

Result<storageMergeCounts> nodeAccountStateSteps::mergeStorage(engine::Node& node,
                                                               const std::string& older,
                                                               const std::string& current) {
  auto [counts, err] = node.account().MergeStorage(older, current);
  if (err) return err;
  // The fields are filled by position, so this order has to follow the declaration of
  // storageMergeCounts.
  return storageMergeCounts{counts.Moved, counts.OwnNewer, counts.NoBody, counts.Failed};
}

Error nodeAccountStateSteps::onPoolRecord(engine::Node& node,
                                          std::function<void(const accountPoolRecord&)> listener) {
  // An empty listener is handed on as an explicit nullptr and still counts as success.
  if (!listener) {
    node.account().OnPoolRecord(nullptr);
    return {};
  }
  node.account().OnPoolRecord(std::move(listener));
  return {};
}

Error nodeAccountStateSteps::publishReadMarks(engine::Node& node) {
  return node.account().PublishReadMarks();
}

void nodeAccountStateSteps::scheduleMembershipBackfill(engine::Node& node) {
  node.account().ScheduleChatMembershipBackfill();
}

void accountSteps::mergeOlderStorage(const Context& stop, engine::Node& node,
                                     const storageMerge& with) {
  mergeLegacyStorages(stop, node, with);
}

void mergeLegacyStorages(const Context& stop, engine::Node& node, const storageMerge& with) {
  if (!with.store || !with.state || stop.Done()) return;
  storage::Store& store = *with.store;
  auto currentRead = store.GetConfig(std::string(kStorageChatKey));
  // There is no target to merge into when the setting cannot be read, is absent or is empty. The
  // pass ends without a log line and without marking anything.
  if (!currentRead.ok() || !currentRead->has_value() || (*currentRead)->empty()) return;
  const std::string current = **currentRead;
  auto chats = store.ListChats();
  if (!chats.ok()) {
    log::Warn("перенос хранилищ: список чатов не прочитан", {{"err", chats.error()}});
    return;
  }
  for (const storage::Chat& c : *chats) {
    // mergeStorage is not given the stop context, so a shutdown takes effect between chats and
    // never cuts this loop off inside a merge.
    if (stop.Done()) {
      log::Info("перенос хранилищ: узел гасится — продолжим на следующем подъёме");
      return;
    }
    // The current storage is itself among the listed chats and must not be merged into itself.
    if (c.ID == current || !isStorageChat(c.ID)) continue;
    const std::string mark = std::string(kStorageMergedPrefix) + c.ID;
    // A mark that cannot be read counts as absent: merging twice only
    // copies what is already there.
    if (auto marked = store.GetConfig(mark); marked.ok() && marked->has_value()) continue;
    // Both checks must pass before a merge is tried. Otherwise the chat stays unmarked, so a later
    // pass can take it up once the keys have arrived.
    if (!ownsPoolOfStore(store, with.key, with.homeSlug, c.ID) || !chatKeyedIn(store, c.ID)) {
      log::Info("перенос хранилищ: прежнее хранилище пока не прочесть — ждём ключей",
                {{"chat", c.ID}});
      continue;
    }
    auto merged = with.state->mergeStorage(node, c.ID, current);
    if (!merged.ok()) {
      log::Warn("перенос хранилищ: не удался", {{"chat", c.ID}, {"err", merged.error()}});
      // Without the account state no other chat merges either.
      if (Is(merged.error(), errAccountStateNotBuilt)) return;
      // Any other failure is held against this chat alone: it gets no mark, and the loop goes on
      // to the next one.
      continue;
    }
    // The mark comes last on purpose of order: a stop between merge and mark only repeats the
    // merge, while marking first could leave a chat skipped with its contents never moved.
    if (Error err = store.SetConfig(mark, "1")) {
      log::Warn("перенос хранилищ: отметка не записана", {{"chat", c.ID}, {"err", err}});
      continue;
    }
    log::Info("прежнее хранилище перенесено", {{"chat", c.ID},
                                                {"в", current},
                                                {"перенесено", merged->Moved},
                                                {"своё новее", merged->OwnNewer},
                                                {"без тела", merged->NoBody},
                                                {"не объявлено", merged->NotWritten}});
  }
}

}  // namespace vox::rerave
