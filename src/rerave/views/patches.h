// Row patches: a client that watches a long row list with "patch": true gets
// a whole state first and then only what changed since the drawing it was
// last sent. The drawing keeps a digest per row, so a diff compares short
// texts instead of rows.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "rerave/views/watch_book.h"

namespace vox::rerave {

// The key of the view's row list ("messages", "chats", "members", "files"),
// empty for a view without one.
std::string_view rowListKey(std::string_view view);

// The rows of a state; nullopt when the state cannot be patched (no row
// list, or a row that is not an object with a non-empty text "id").
std::optional<std::vector<viewRow>> rowsOf(std::string_view view, const json::Value& state);

// A row's "pos" as an integer: integers as they are, other numbers
// truncated, anything else 0.
int64_t posOf(const json::Value* v);

// 16 hex digits over the row's sorted-key JSON; empty when it cannot be
// encoded.
std::string digestOf(const json::Value& row);

// The state without its row list.
json::Value stateAside(std::string_view view, const json::Value& state);

// The operations turning old into new; nullopt when the whole state is the
// better frame (either list empty, or the operations hold as many entries
// as the new list has rows).
std::optional<json::Array> diffRows(const std::vector<viewRow>& old,
                                    const std::vector<viewRow>& now);

// Fields of now that are new or changed, and fields gone from old as null;
// nullopt when none.
std::optional<json::Value> asideDelta(const json::Value& old, const json::Value& now);

// Byte-equal JSON texts; a value that cannot be encoded equals nothing.
bool sameValue(const json::Value& a, const json::Value& b);

// The frame writeView sends for a patched subscription, and the drawing to
// remember after it. No frame when nothing changed.
struct patchChoice {
  std::optional<json::Value> frame;
  drawnView remember;
};
patchChoice choosePatch(int64_t tag, std::string_view view, json::Value state,
                        const drawnView& drawn);

}  // namespace vox::rerave
