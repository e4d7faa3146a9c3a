// The watch state of one facade connection: its subscriptions by tag, the
// turns that keep competing watches of one tag in frame order, the last push
// and the last drawing of each tag, the growth marks, the read-failure texts
// and the connection's one access watcher.
//
// Everything here is guarded by one lock, the connection's subscription
// lock. It is held only to copy or update these records: never while a view
// is built or a frame is written. The connection's snapshot lock (push_loop.h)
// is taken before it, its writer lock never together with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace vox::rerave {

// One watched view of a connection, keyed by its tag. Copied when read.
struct subscription {
  int64_t tag = 0;
  std::string view;
  std::string chat;
  int64_t limit = 0;
  std::string around;
  int64_t aroundTS = 0;  // counts only above 0
  std::string owner;
  std::string name;
  bool patch = false;
  int64_t win = 0;
  bool hasWin = false;

  // An around id or an around time above 0.
  bool anchored() const { return !around.empty() || aroundTS > 0; }
};

// The last push of a tag.
struct sentView {
  uint64_t rev = 0;  // the engine revision read before the build
  std::chrono::steady_clock::time_point at;
  std::chrono::nanoseconds cost{0};  // the build, writing included
};

// One row of a drawing, as the patch writer remembers it.
struct viewRow {
  std::string id;
  int64_t pos = 0;
  std::string digest;
  json::Value raw;
};

// The last drawing of a patched tag.
struct drawnView {
  uint64_t seq = 0;
  std::vector<viewRow> rows;
  json::Value aside;  // the state without its row list
};

class watchBook {
 public:
  // A watch frame arrived: its turn, which orders it among the frames of its
  // tag. Called by the frame reader before the watch task starts.
  uint64_t beginWatch(int64_t tag);
  // The watch task of the tag ended.
  void endWatch(int64_t tag);
  // Whether a later watch or an unwatch of the tag was applied after turn.
  bool superseded(int64_t tag, uint64_t turn) const;

  // Applies an accepted watch in its turn: false (and nothing changes) when
  // a later frame of the tag was applied first. Replaces the subscription;
  // the client's drawing stays only when the re-watch continues it (its
  // seq), and a re-watch that only widens an unanchored patched timeline
  // marks the tag for growth.
  bool applyWatch(uint64_t turn, const subscription& sub, uint64_t seq);
  // Forgets the tag: its subscription, last push, drawing, growth mark and
  // failure text; watches of it still in flight lose their turn. Releases
  // the access watcher when the tag held it. Answers the removed
  // subscription.
  std::optional<subscription> unwatch(int64_t tag);

  // The connection's one access watcher: releases the current one and, when
  // the tag is still watched, keeps the one that watch makes.
  void replaceAccessWatch(int64_t tag, const std::function<std::function<void()>()>& make);
  // Releases the access watcher (the connection ended).
  void releaseAccessWatch();

  std::optional<subscription> current(int64_t tag) const;
  // The subscriptions in ascending tag order and a copy of the last pushes.
  std::pair<std::vector<subscription>, std::map<int64_t, sentView>> subsSnapshot() const;
  // The subscriptions of one view, in ascending tag order.
  std::vector<subscription> ofView(std::string_view view) const;
  // The chats of the "timeline" subscriptions that name one, one entry per
  // subscription.
  std::vector<std::string> watchedChats() const;

  // Stores the last push only while the tag is still watched.
  void recordPush(int64_t tag, const sentView& sent);
  // Keeps text as the tag's failure; answers whether it differs from the
  // previous one (or there was none).
  bool noteViewFailure(int64_t tag, const std::string& text);
  // Clears the tag's failure; answers the text it had, if any.
  std::optional<std::string> clearViewFailure(int64_t tag);

  // The remembered drawing; empty with seq 0 when none.
  drawnView drawnOf(int64_t tag) const;
  // Stores the drawing only while the tag is still watched.
  void rememberDrawn(int64_t tag, drawnView drawn);
  // Reads and clears the tag's growth mark.
  bool takeGrowth(int64_t tag);

 private:
  struct watchTurns {
    uint64_t applied = 0;  // the turn of the last watch or unwatch applied
    int flying = 0;        // watch tasks of the tag still running
  };

  mutable std::mutex mu_;  // the subscription lock
  uint64_t frameTurn_ = 0;
  std::map<int64_t, watchTurns> turns_;
  std::map<int64_t, subscription> subs_;
  std::map<int64_t, sentView> sent_;
  std::map<int64_t, drawnView> drawn_;
  std::map<int64_t, bool> grow_;
  std::map<int64_t, std::string> failed_;
  std::function<void()> accessOff_;
};

}  // namespace vox::rerave
