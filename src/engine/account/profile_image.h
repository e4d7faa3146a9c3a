// The person's profile image as the node carries it: kept in the identity
// (Image, ImageStamp), announced to every chat as the file "avatar.jpg"
// (one announcement per chat and image, an image held from another chat
// re-announced instead of uploaded again), recorded in the own "settings"
// collection of the storage chat under "avatar:image", and taken over from
// that record on the account's other devices.
//
// Where the image has been announced, in configuration keys:
//   "avatar:image-file:" + chat  → image hash ":" file id
//   "avatar:image-any:" + hash   → file id ":" chat id (the last one)
//
// Locks: the identity lock is the node's (Node::updateIdentity,
// Node::IdentitySnapshot) and is never held across a store, network,
// notice or port call. Adoptions run one at a time under runMu_, which
// guards no data. The adoption flag is an atomic, set while a task waits
// to start its work and cleared once it holds runMu_: a record arriving
// during an adoption queues one more task, and never more than one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vox::engine {

class Node;

// The longest wait for an adopted image's bytes.
inline constexpr std::chrono::seconds kAvatarDownloadWait{30};
// The most file bytes an image may have: 100,000 base64 characters.
inline constexpr int64_t kAvatarFileMaxBytes = 75000;

// 16 lower-case hex digits: the first 8 bytes of SHA-256 of the base64
// text as it stands.
std::string avatarImageHash(std::string_view image);

// Where the image is announced for a chat: FileID with Ref set while there
// is an image; an empty FileID with Ref set once it was removed; Ref unset
// when there never was one.
struct avatarRef {
  std::string FileID;
  bool Ref = false;
};

class profileImage {
 public:
  explicit profileImage(Node& n) : n_(n) {}

  std::string AvatarImage();
  // (image, true) with an image; ("", true) once one was removed; ("",
  // false) when there never was one.
  std::pair<std::string, bool> avatarImageField();

  // Validates a non-empty image, stamps it, announces the node again in
  // every chat where it is a member and holds the meta key, and writes the
  // account image record. The same image again changes nothing. Does not
  // save the identity (the facade did). Failures of single chats are
  // joined, one per line; the new image stays set.
  Error SetAvatarImage(const std::string& image);
  Error publishAvatarImageRecord();

  // A file id may come with an error; callers take any error as a failure.
  std::pair<avatarRef, Error> avatarImageRef(const std::string& chat);
  // The file the current image was announced as in the chat; none without
  // an image or before it was announced there. Reads only, announces
  // nothing.
  std::optional<std::string> announcedAvatarFile(const std::string& chat);
  Error rememberAvatarFile(const std::string& chat, const std::string& hash,
                           const std::string& fileID);

  // Starts one adoption task unless one is waiting; returns at once.
  void scheduleAvatarImageAdopt();
  Error AdoptAvatarImageRecord();
  // (changed, the identity save's error).
  std::pair<bool, Error> applyAdoptedImage(const std::string& image, int64_t stamp,
                                           bool stampKnown);

  bool TEST_adoptQueued() const { return queued_.load(); }

 private:
  Node& n_;
  std::atomic<bool> queued_{false};
  std::mutex runMu_;
};

}  // namespace vox::engine
