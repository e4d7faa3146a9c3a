/*
 * Carries the account's image between the identity, the chats and the storage chat's record.
 * Setting an image stamps it, announces it in the member chats and writes the record; adoption
 * goes the other way, from record to file bytes to identity. Stamps decide which image wins. The
 * remembered file entries are shared by both directions and spare a second announcement or
 * download of the same image.
 */
#include "engine/account/profile_image.h"

#include <memory>
#include <mutex>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "base/reader.h"
#include "crypto/primitives.h"
#include "engine/account/account_state.h"
#include "engine/account/avatar_image.h"
#include "engine/core/node.h"
#include "engine/profile/own_profile.h"
#include "filesync/transfer.h"

namespace vox::engine {

namespace {

// The two values are laid out differently: this one starts with the image hash, the one under
// anyKey with the file id, so the halves must be read accordingly.
std::string fileKey(const std::string& chat) { return "avatar:image-file:" + chat; }
std::string anyKey(const std::string& hash) { return "avatar:image-any:" + hash; }

// Wall-clock time, because the stamps made from it are compared with those of the account's other
// devices.
int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The two halves of a remembered value, split at its first ":"; none
// without one.
std::optional<std::pair<std::string, std::string>> halves(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  // Only the first colon splits, so later ones stay in the second half: "f1:a:b" gives "f1" and
  // "a:b".
  const size_t colon = v->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(v->substr(0, colon), v->substr(colon + 1));
}

std::optional<std::string> config(Node& n, const std::string& key) {
  auto v = n.store()->GetConfig(key);
  // A failed read counts as nothing remembered: the callers then announce or download again
  // instead of failing.
  if (!v.ok()) return std::nullopt;
  return *v;
}

}  // namespace

std::string avatarImageHash(std::string_view image) {
  return HexEncode(crypto::SHA256(image).substr(0, 8));
}

std::string profileImage::AvatarImage() { return n_.IdentitySnapshot().Image; }

std::pair<std::string, bool> profileImage::avatarImageField() {
  identity::Identity id = n_.IdentitySnapshot();
  if (!id.Image.empty()) return {std::move(id.Image), true};
  // Removal empties Image but leaves a stamp, which is what tells it from an identity that never
  // had an image.
  return {"", id.ImageStamp > 0};
}

Error profileImage::SetAvatarImage(const std::string& image) {
  // An empty text means removal and must skip the validator, which refuses it.
  if (!image.empty()) VOX_RETURN_IF_ERROR(ValidateAvatarImage(image));
  bool same = false;
  const int64_t now = nowMicros();
  n_.updateIdentity([&](identity::Identity& id) {
    // Compared inside the update, so no other change can slip between the check and the write.
    // Removing an image that was never set also ends here and leaves ImageStamp at 0.
    same = id.Image == image;
    if (same) return;
    id.Image = image;
    id.ImageStamp = now;
  });
  if (same) return {};
  VOX_ASSIGN_OR_RETURN(std::vector<Error> failed,
                       announceInMemberChats(n_, "node: картинка в %s: %w"));
  if (Error err = publishAvatarImageRecord()) failed.push_back(std::move(err));
  n_.notify();
  return joinFailures(std::move(failed));
}

Error profileImage::publishAvatarImageRecord() {
  const std::string storage = n_.storageChat();
  if (storage.empty()) return {};
  // The file has to be announced in the storage chat first, since other devices download it from
  // there. A removed image gives an empty file id, which adoption reads as a removal.
  auto [ref, err] = avatarImageRef(storage);
  if (err) return Errorf("узел: картинка учётки не объявлена: %w", err);
  const int64_t stamp = n_.IdentitySnapshot().ImageStamp;
  json::Value pointer = json::Value::MakeObject();
  pointer.Set("y", "account");
  pointer.Set("i", n_.DID());
  json::Value state = json::Value::MakeObject();
  state.Set("v", ref.FileID);
  // The stamp of the image, not the time of this write: adoption compares it with its own
  // ImageStamp.
  state.Set("t", stamp);
  auto written = n_.ports().collections->WriteState(storage, n_.DID(), "settings", "avatar:image",
                                                    pointer, state);
  if (!written.ok()) {
    return Errorf("узел: ссылка на картинку учётки не записана: %w", written.error());
  }
  return {};
}

// Tries the cheapest way first: the file already remembered for this chat, then re-announcing a
// file held from another chat, then a full upload of the decoded bytes.
std::pair<avatarRef, Error> profileImage::avatarImageRef(const std::string& chat) {
  const identity::Identity id = n_.IdentitySnapshot();
  if (id.Image.empty()) return {avatarRef{"", id.ImageStamp > 0}, {}};
  const std::string hash = avatarImageHash(id.Image);
  // The hash must match, so after a change of image the chat's old entry is ignored.
  if (auto here = halves(config(n_, fileKey(chat)));
      here && here->first == hash && !here->second.empty()) {
    return {avatarRef{here->second, true}, {}};
  }
  const std::string fresh = n_.ports().transfer->newFileID();
  // Set image A, then B, then A again in a single chat: the chat's entry now names B, and A's last
  // chat is this one, so nothing can be re-announced from elsewhere and A is uploaded anew.
  if (auto held = halves(config(n_, anyKey(hash)));
      held && !held->first.empty() && !held->second.empty() && held->second != chat) {
    if (Error err = n_.ports().files->announceHeld(chat, fresh, held->second, held->first)) {
      return {avatarRef{}, Errorf("узел: картинка аватара не переобъявлена в %s: %w", chat, err)};
    }
    return {avatarRef{fresh, true}, rememberAvatarFile(chat, hash, fresh)};
  }
  auto bytes = Base64StdDecode(id.Image);
  if (!bytes.ok()) return {avatarRef{}, Errorf("узел: картинка аватара не разобрана: %w", bytes.error())};
  filesync::AnnounceOptions opts;
  opts.Size = static_cast<int64_t>(bytes->size());
  opts.FileID = fresh;
  auto announced = n_.files()->AnnounceStreamWith(chat, "avatar.jpg", "image/jpeg",
                                                  std::make_unique<StringReader>(*bytes), opts);
  if (!announced.ok()) {
    return {avatarRef{}, Errorf("узел: картинка аватара не объявлена в %s: %w", chat,
                                announced.error())};
  }
  // The file is remembered only after this succeeds, so a failed send is tried again with a new
  // file id at the next call.
  if (Error err = n_.ports().files->publishAnnouncement(
          chat, fileAnnouncement{announced->FileID, announced->Payload})) {
    return {avatarRef{}, Errorf("узел: объявление картинки аватара не ушло в %s: %w", chat, err)};
  }
  return {avatarRef{fresh, true}, rememberAvatarFile(chat, hash, fresh)};
}

std::optional<std::string> profileImage::announcedAvatarFile(const std::string& chat) {
  const identity::Identity id = n_.IdentitySnapshot();
  if (id.Image.empty()) return std::nullopt;
  auto here = halves(config(n_, fileKey(chat)));
  if (!here || here->first != avatarImageHash(id.Image) || here->second.empty()) {
    return std::nullopt;
  }
  return here->second;
}

Error profileImage::rememberAvatarFile(const std::string& chat, const std::string& hash,
                                       const std::string& fileID) {
  // The chat's own entry goes first: if the second write fails, this chat still finds its file,
  // and only other chats may have to upload again.
  if (Error err = n_.store()->SetConfig(fileKey(chat), hash + ":" + fileID)) {
    return Errorf("узел: файл картинки не запомнен: %w", err);
  }
  if (Error err = n_.store()->SetConfig(anyKey(hash), fileID + ":" + chat)) {
    return Errorf("узел: чат картинки не запомнен: %w", err);
  }
  return {};
}

void profileImage::scheduleAvatarImageAdopt() {
  if (n_.context().Done()) return;
  bool idle = false;
  // Only the caller that turns the flag from false to true starts a task; the others rely on the
  // one already waiting.
  if (!queued_.compare_exchange_strong(idle, true)) return;
  const bool started = n_.goTask([this] {
    // The flag is cleared once the task holds the run lock, so beside the
    // running adoption at most one more task waits, whatever the number of
    // records.
    std::lock_guard running(runMu_);
    // Cleared before the record is read, so a record that arrives from here on queues a new task
    // and is not missed.
    queued_.store(false);
    // The node may have stopped while this task waited for the lock.
    if (n_.context().Done()) return;
    if (Error err = AdoptAvatarImageRecord()) {
      log::Warn("узел: картинка учётки не применена", {{"err", err}});
    }
  });
  // Without this reset a refused task would leave the flag set and block every later adoption.
  if (!started) queued_.store(false);
}

Error profileImage::AdoptAvatarImageRecord() {
  const std::string storage = n_.storageChat();
  if (storage.empty()) return {};
  auto row = n_.account().ownValue(storage, "settings", "avatar:image");
  if (!row.ok()) return Errorf("узел: картинка учётки не прочитана: %w", row.error());
  if (!row->has_value() || !(*row)->State) return {};
  const json::Value& state = *(*row)->State;
  const json::Value* v = state.IsObject() ? state.Find("v") : nullptr;
  if (v == nullptr || !v->IsString()) return {};
  const std::string file = v->str();
  const auto [stamp, known] = stateTime(state);
  // With an own stamp of 500, a record of 500 or less is dropped and 501 goes on. A record without
  // a time passes here and is stamped when applied.
  if (known && n_.IdentitySnapshot().ImageStamp >= stamp) return {};
  if (file.empty()) return applyAdoptedImage("", stamp, known).second;
  // This device has already announced or adopted that very file, so nothing is downloaded.
  if (auto here = halves(config(n_, fileKey(storage))); here && here->second == file) return {};
  // A file too large for an image is refused before its bytes are fetched.
  if (auto rec = n_.store()->GetFile(file); rec.ok() && rec->has_value() &&
                                            (*rec)->Size > kAvatarFileMaxBytes) {
    // Turns file bytes into the padded base64 length for the message: 75001 bytes give 25001
    // groups, or 100004 characters.
    return Errorf("узел: картинка учётки негодная: %w",
                  avatarImageTooLarge(static_cast<size_t>(((*rec)->Size + 2) / 3 * 4)));
  }
  auto bytes = n_.ports().files->DownloadFile(storage, file, kAvatarDownloadWait);
  if (!bytes.ok()) return Errorf("узел: байты картинки учётки не доехали: %w", bytes.error());
  const std::string image = Base64StdEncode(*bytes);
  // Also catches an oversized file whose record was not found above.
  if (Error err = ValidateAvatarImage(image)) {
    return Errorf("узел: картинка учётки негодная: %w", err);
  }
  if (Error err = applyAdoptedImage(image, stamp, known).second) return err;
  if (Error err = rememberAvatarFile(storage, avatarImageHash(image), file)) {
    // Only logged, because the image is already in place.
    log::Warn("узел: файл картинки учётки не запомнен", {{"err", err}});
  }
  return {};
}

std::pair<bool, Error> profileImage::applyAdoptedImage(const std::string& image, int64_t stamp,
                                                       bool stampKnown) {
  bool changed = false;
  const int64_t now = nowMicros();
  n_.updateIdentity([&](identity::Identity& id) {
    // Checked again under the identity lock: the download may have taken long enough for a newer
    // image to be set meanwhile, and that one must stay.
    if (stampKnown && id.ImageStamp >= stamp) return;
    if (id.Image == image) return;
    id.Image = image;
    id.ImageStamp = stampKnown ? stamp : now;
    changed = true;
  });
  if (!changed) return {false, {}};
  n_.notify();
  // Saved after the update has released the identity lock. The first value stays true even if
  // saving fails.
  return {true, n_.hotRotation().persistIdentity()};
}

}  // namespace vox::engine
