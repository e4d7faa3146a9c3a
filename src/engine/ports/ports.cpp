/*
 * Gives the node something to run on where its parts leave a port or a model out. resolveDefaults
 * puts a base-class object into the ports left null, and the base methods here answer either with
 * a neutral result, such as the stored participation, or with an error that says what the node
 * lacks. A port that overrides only some methods keeps these answers for the rest. The factories
 * build the store-backed key source, projections and quarantine.
 */
#include "engine/ports/ports.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/log.h"
#include "crypto/primitives.h"
#include "engine/chatkeys/chatkeys.h"
#include "engine/chatkeys/keysource.h"
#include "engine/membership/membership.h"
#include "engine/ports/models.h"
#include "engine/safety/quarantine.h"
#include "sync/reconciler.h"
#include "wakebook/wakebook.h"

namespace vox::engine {

const Error ErrNoFileTransfer = Error::New("узел: обмена файлами нет");
const Error ErrChatNotLeft = Error::New("узел: из чата не выходили");

Error NewRightDenied(const std::string& code) { return Error::Make<RightDenied>(code); }

// Reads back the code that NewRightDenied put into the error. Any other error gives "", so a
// denial made with an empty code could not be told from no denial.
std::string DenialOf(const Error& err) {
  const auto* d = As<RightDenied>(err);
  return d == nullptr ? "" : d->Deny;
}

std::string MembershipPort::evaluateParticipation(const std::string&, const std::string& stored) {
  return stored;
}

Result<int> MembershipPort::askChatKey(const std::string&) { return 0; }

// The full qualification is needed: inside this method the plain name would find the method itself
// and hide the free function. The last flag is not passed on, so it has no effect on the answer
// here.
std::string MembershipPort::ResolveMessageDeleteRight(const std::string& actor,
                                                      const std::vector<std::string>& roles,
                                                      bool member, const std::string& author,
                                                      bool) {
  return vox::engine::ResolveMessageDeleteRight(actor, roles, member, author).Denial;
}

bool RolesPermit(const std::vector<std::string>& roles, std::string_view permission) {
  return hasPermission(roles, permission);
}

Error SafetyPort::sealToReturn(const std::string&, const std::string&, const json::Value&) {
  return Errorf("ящик: нет связи с релеем");
}

Result<std::string> CollectionsPort::WriteState(const std::string&, const std::string&,
                                                const std::string& collection, const std::string&,
                                                const json::Value&, const json::Value&) {
  return Errorf("узел: коллекции %s нет", collection);
}

Result<std::vector<forwardItem>> TimelinePort::forwardTimeline(const std::string& chat) {
  return Errorf("узел: ленты чата %s нет", chat);
}

Result<std::optional<forwardItem>> TimelinePort::timelineItemByID(const std::string& chat,
                                                                  const std::string&) {
  return Errorf("узел: ленты чата %s нет", chat);
}

// Without a reconciler the frame is dropped and the call still succeeds.
Error HistorySyncPort::reconcile(Reconciler* rec, const std::string& chat,
                                 const json::Value& fields) {
  return rec == nullptr ? Error{} : rec->Handle(chat, fields);
}

// Eight random bytes become 16 hex digits, so an ID has 18 characters, in the form of
// "f_0123456789abcdef". If no random bytes can be had the result is "", which a caller has to
// check for before using it as an ID.
std::string TransferPort::newFileID() {
  auto b = crypto::RandomBytes(8);
  if (!b.ok()) return "";
  return "f_" + HexEncode(*b);
}

// Refuses rather than returning an empty list, so a node without file transfer can be told from a
// chat without files.
Result<std::vector<FileItem>> FilesPort::Files(const std::string&) { return ErrNoFileTransfer; }

Result<std::vector<storage::FileRecord>> FilesPort::PendingFiles(const std::string&) {
  return ErrNoFileTransfer;
}

Result<std::string> FilesPort::DownloadFile(const std::string&, const std::string&,
                                            std::chrono::nanoseconds) {
  return ErrNoFileTransfer;
}

Error FilesPort::KeepFile(const std::string&, const std::string&, std::chrono::nanoseconds,
                         const Context&) {
  return ErrNoFileTransfer;
}

Result<std::optional<std::string>> FilesPort::FileMessage(const std::string&, const std::string&) {
  return ErrNoFileTransfer;
}

Error FilesPort::EditFileInfo(const std::string&, const std::string&, const std::string&) {
  return ErrNoFileTransfer;
}

// Only null ports are filled, so those the caller supplied stay and a second call changes nothing.
void NodePorts::resolveDefaults() {
  if (!membership) membership = std::make_shared<MembershipPort>();
  if (!timeline) timeline = std::make_shared<TimelinePort>();
  if (!relay) relay = std::make_shared<RelayPort>();
  if (!history) history = std::make_shared<HistorySyncPort>();
  if (!safety) safety = std::make_shared<SafetyPort>();
  if (!collections) collections = std::make_shared<CollectionsPort>();
  if (!transfer) transfer = std::make_shared<TransferPort>();
  if (!files) files = std::make_shared<FilesPort>();
}

std::shared_ptr<KeySource> NewDefaultKeySource(storage::Store* store,
                                               std::shared_ptr<ChatKeyIdentity> self) {
  return std::make_shared<StoreKeySource>(store, store, store, std::move(self));
}

// The identity is taken only to fit the shape of ModelFactory; this projection does not use it.
std::shared_ptr<Projection> NewDefaultMembership(storage::Store* store,
                                                 std::shared_ptr<ChatKeyIdentity>) {
  return std::make_shared<Membership>(store, store);
}

std::shared_ptr<Projection> NewDefaultChatKeys(storage::Store* store,
                                               std::shared_ptr<ChatKeyIdentity> self) {
  return std::make_shared<ChatKeys>(store, std::move(self));
}

// Null rows are refused before anything is built. The logger is left empty, and now and seated are
// moved into the quarantine.
Result<std::shared_ptr<Quarantine>> NewDefaultQuarantine(
    storage::Quarantine* rows, std::function<std::chrono::system_clock::time_point()> now,
    std::function<bool(const std::string& chat, const std::string& did)> seated) {
  if (rows == nullptr) return Errorf("узел: карантина нет");
  return std::shared_ptr<Quarantine>(std::make_shared<StoreQuarantine>(
      rows, std::move(now), StoreQuarantine::Logger{}, std::move(seated)));
}

// Register supplies what Wake needs, so a loop need not have been registered before it is woken.
void RelayPort::wakeLoop(std::string_view loop, std::chrono::nanoseconds period,
                         const std::string& reason) {
  wakebook::Wake(wakebook::Register(loop, period), reason);
}

std::unique_ptr<Reconciler> HistorySyncPort::makeReconciler(const ReconcilerConfig& cfg) {
  // The factory is fetched once, at the first call, and C++ makes that initialisation safe across
  // threads; each call still makes a reconciler from its own cfg.
  static const ReconcilerFactory factory = sync::Factory();
  return factory(cfg);
}

}  // namespace vox::engine
