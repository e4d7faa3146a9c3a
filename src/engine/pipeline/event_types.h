// The vocabulary of event type codes and everything the engine derives from
// a code: its category (the sync stream), whether it is ever logged, which
// views a change notice for it touches, and the fixed lists other parts of
// the node read. Codes are one to three capital ASCII letters, compared byte
// for byte.
#pragma once

#include "sync/limits.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vox::engine {

// The category of a type: "membership", "messages", "stickers", "threads",
// "receipts", "reactions", "calls", "media", or "" when it has none. Only
// "membership" changes what the engine does: such events may be sent into and
// are accepted from a chat the node no longer takes part in.
std::string_view ClassifyEventType(std::string_view type);

inline constexpr std::string_view kCategoryMembership = "membership";

// Whether envelopes of this type travel without ever entering the log: the
// retired type and the ephemeral types without a category.
bool isNeverLogged(std::string_view type);

// What one change notice touches: a view, optionally narrowed to a chat; Row
// names the chat whose row of the chat list changed. Revisions are kept per
// View, or per View + '\0' + Chat; Row is not part of the key.
struct ViewScope {
  std::string View;
  std::string Chat;
  std::string Row;
  bool operator==(const ViewScope&) const = default;
};

// The scopes of a notice for one event of the type in the chat; empty calls
// for the general notice that touches every view.
std::vector<ViewScope> eventScopes(const std::string& chat, std::string_view type);

// The types a chat's timeline shows, in this order.
inline constexpr std::string_view kTimelineVisibleTypes[] = {
    "M", "J", "G", "L", "R", "K", "FA", "CM", "AC", "CK", "E", "D", "CO", "CN", "CX", "CE"};
bool IsTimelineVisibleType(std::string_view type);

// The types the timeline projection handles: the visible ones followed by
// reactions and receipts, whose rows are kept but not shown.
const std::vector<std::string>& timelineTypes();

// The one-letter envelope class of a history-sync frame name ("csa", "crq",
// "crs" to "a", "q", "r"); "" for any other name.
std::string_view syncLetter(std::string_view frame);

// Picture formats a chat picture may carry inline.
inline constexpr std::string_view kInlinePictureTypes[] = {
    "image/jpeg", "image/png", "image/gif", "image/webp", "video/mp4", "video/webm"};
// System kinds that end a person's presence in a chat.
inline constexpr std::string_view kEndingSystemKinds[] = {"leave", "removed"};
// Platforms that count as mobile for push subscriptions.
inline constexpr std::string_view kMobilePlatforms[] = {"android", "ios"};

// The default hold of the relay tail: the history reconciler's open-request
// window.
inline constexpr std::chrono::seconds kDefaultReceiveHold{sync::kAnswerWindow};

// "узел: событие не объявляет входа в этот чат"
extern const Error ErrNoDeclaredEntry;
// "engine: event type out of profile": no projection handles the type.
extern const Error ErrOutOfProfile;

}  // namespace vox::engine
