// A fake node for the term index: readiness in sets, the timeline's items
// in a map by event id (what the timeline would show for each row), and a
// decoder that reads the logged type.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/search/search_index.h"
#include "engine/search/terms.h"

namespace vox::engine::testing {

// Tests steer the index by setting the public fields, and read back from pushed, marked, forgot
// and locks what it asked of the node. Only the store is real: items and changes are canned
// answers looked up by event id.
class fakeIndexHost : public searchIndexHost {
 public:
  explicit fakeIndexHost(storage::Store* stack) : stack_(stack) {}

  std::set<std::string> ready;  // chats whose index is usable
  std::map<std::string, termBuild> builds;
  std::map<std::string, indexItem> items;  // by event id
  std::map<std::string, indexChange> changes;
  bool tlReady = true;
  std::optional<std::vector<std::string>> unread;
  bool awaited = false;
  bool isClosing = false;
  std::vector<std::string> pushed, marked, forgot;
  int locks = 0;

  // An item whose words are those of text.
  void item(const std::string& id, int64_t pos, const std::string& text,
            std::vector<std::string> files = {}, bool announcement = false) {
    // Replaces any earlier item of that id. No timeline row is written, so a build finds the item
    // only if the test also puts a row with the same event id.
    items[id] = {id, pos, searchWordsOf(text), announcement, std::move(files)};
  }

  storage::Store* stack() override { return stack_; }
  bool closing() override { return isClosing; }
  bool searchIndexUsable(storage::ConfigStore&, const std::string& chat) override {
    return ready.count(chat) > 0;
  }
  bool searchIndexWritable(storage::ConfigStore& st, const std::string& chat) override {
    // A build record alone makes the index writable, which lets live events be indexed during a
    // build while lookups still see it as not usable.
    return builds.count(chat) > 0 || searchIndexUsable(st, chat);
  }
  // Creates the record when absent. Map nodes don't move, so the pointer holds until that chat's
  // record is erased, even as other chats are added.
  termBuild* termBuildOf(const std::string& chat) override { return &builds[chat]; }
  void dropTermBuild(const std::string& chat) override { builds.erase(chat); }
  Error markSearchIndexReady(const std::string& chat) override {
    marked.push_back(chat);
    // The build record stays, so dropTermBuild has to be called separately.
    ready.insert(chat);
    return {};
  }
  Error forgetSearchIndex(const std::string& chat) override {
    forgot.push_back(chat);
    ready.erase(chat);
    // With both the mark and the record gone, searchIndexWritable answers false. Terms already in
    // the store are not touched.
    builds.erase(chat);
    return {};
  }
  bool timelineReady(const std::string&) override { return tlReady; }
  std::optional<std::vector<std::string>> unreadAfterFill(const std::string&) override {
    return unread;
  }
  void pushTimelineFill(const std::string& chat) override { pushed.push_back(chat); }
  bool frontIsAwaited(const std::string&) override { return awaited; }
  std::unique_lock<std::mutex> lockChat(const std::string&) override {
    ++locks;
    // One mutex serves every chat, so a thread holding one chat's lock must not ask for another's.
    return std::unique_lock(mu_);
  }
  Result<std::vector<indexItem>> foldRows(
      storage::Store*, const std::string&,
      const std::vector<storage::TimelineEvent>& rows) override {
    std::vector<indexItem> out;
    for (const auto& r : rows) {
      auto it = items.find(r.EventID);
      // Items come out in row order, one per known row; a row without an item is skipped, and a
      // message and its announcement are not merged here.
      if (it != items.end()) out.push_back(it->second);
    }
    return out;
  }
  std::optional<indexItem> indexItemOf(storage::Store*, const Event& ev) override {
    auto it = items.find(ev.ID);
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  Result<Event> eventOfRow(const storage::TimelineEvent& row) override {
    return eventNamed(row.EventID, row.ChatID, row.Type);
  }
  std::optional<indexChange> messageChangeOf(const Event& ev) override {
    auto it = changes.find(ev.ID);
    if (it == changes.end()) return std::nullopt;
    return it->second;
  }
  std::unique_ptr<Decoder> freshDecoder() override {
    struct typeDecoder : Decoder {
      Result<Event> Decode(const storage::RawEnvelope& raw) override {
        // The envelope's JSON is never read, so a test can save "{}" as the body.
        return eventNamed(raw.EnvelopeID, raw.ChatID, raw.EventType);
      }
    };
    return std::make_unique<typeDecoder>();
  }

 private:
  // Fields other than these three keep their defaults, so positions and words have to come from
  // items.
  static Event eventNamed(const std::string& id, const std::string& chat, const std::string& type) {
    Event ev;
    ev.ID = id;
    ev.ChatID = chat;
    ev.Type = type;
    return ev;
  }

  // Not owned: the test keeps the store alive for as long as the host.
  storage::Store* stack_;
  std::mutex mu_;
};

}  // namespace vox::engine::testing
