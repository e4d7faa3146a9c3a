/*
 * Measures the room attachment chunks take and frees it by dropping chunks. Space, ClearSpace and
 * ReclaimSpace look for the accounting capability in the store's layers, take the list of chats
 * from BlobUsage and walk those chats' file records, which tie a chunk to its chats and MIME
 * types. One chunk may be listed by several records, and the rules follow from that: a report
 * counts it under one kind, clearing a chat or kind spares it if a record outside the scope lists
 * it, and reclaiming requires every chat listing it to be a candidate.
 */
#include "engine/files/space.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/timefmt.h"
#include "engine/core/node.h"
#include "engine/core/publish.h"
#include "engine/pipeline/settings.h"

namespace vox::engine {

const Error ErrNoSpaceAccounting = Error::New("узел: хранилище учёта места не ведёт");
const Error ErrClearScopeAmbiguous = Error::New("узел: область очистки неоднозначна");
const Error ErrUnknownFileKind = Error::New("узел: незнакомый вид файла");
const Error ErrReclaimGoalMissing = Error::New("узел: сколько освободить, не названо");

// The prefix match is case-sensitive; an empty or unfamiliar MIME type counts as kindFiles.
fileKind kindOf(std::string_view mime) {
  if (mime.starts_with("image/")) return kindPhotos;
  if (mime.starts_with("video/")) return kindVideos;
  if (mime.starts_with("audio/")) return kindAudio;
  return kindFiles;
}

bool kindByName(std::string_view name, fileKind* out) {
  static constexpr std::pair<std::string_view, fileKind> kNames[] = {
      {"photos", kindPhotos}, {"videos", kindVideos}, {"audio", kindAudio}, {"files", kindFiles}};
  for (const auto& [n, k] : kNames) {
    if (n == name) {
      *out = k;
      return true;
    }
  }
  return false;
}

// Chunks stored at or after the returned moment are still inside the period. The days are widened
// before multiplying because 30 × 86,400,000 = 2,592,000,000 no longer fits a 32-bit int.
int64_t floorMSOf(const retentionRule& r, int64_t nowMS) {
  if (r.days < 1) return 0;
  return nowMS - int64_t{r.days} * 86400000;
}

namespace {

Result<std::vector<storage::FileRecord>> filesOf(storage::Store& s, const std::string& chat) {
  auto files = s.ListFiles(chat);
  if (!files.ok()) return Errorf("узел: файлы чата %s: %w", chat, files.error());
  return std::move(*files);
}

// Asks f of ids in batches and merges the maps.
template <class V, class F>
Result<std::map<std::string, V>> batched(const std::vector<std::string>& ids, F f) {
  std::map<std::string, V> out;
  // With kChunkBatch at 500, 1,200 ids go out as 500, 500 and 200; an empty list asks nothing. The
  // first failing batch discards what was gathered.
  for (size_t at = 0; at < ids.size(); at += kChunkBatch) {
    storage::StringList part(ids.begin() + static_cast<ptrdiff_t>(at),
                             ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), at + kChunkBatch)));
    auto got = f(part);
    if (!got.ok()) return got.error();
    out.merge(*got);
  }
  return out;
}

// Any other form, an unknown one included, counts as held only here, so ReclaimSpace leaves such a
// chat alone unless includeOnlyHere is set.
bool recoverable(Node& n, const std::string& chat) {
  storeCfg cfg(n.store());
  const std::string form = chatFormFrom(cfg, chat);
  return form == "group" || form == "channel";
}

}  // namespace

Result<chunkKinds> fileKindsOf(storage::Store& s,
                               const std::vector<storage::ChatBlobUsage>& chats) {
  chunkKinds out;
  std::set<std::string> counted;
  for (const auto& c : chats) {
    VOX_ASSIGN_OR_RETURN(auto files, filesOf(s, c.ChatID));
    for (const auto& f : files) {
      bool added = false;
      for (const auto& id : f.Chunks) {
        // try_emplace keeps the first kind: a chunk met under image/jpeg and later under
        // text/plain stays a photo, so its bytes are not counted twice.
        if (out.kinds.try_emplace(id, kindOf(f.MIME)).second) {
          out.order.push_back(id);
          added = true;
        }
      }
      // A record whose chunks were all met before is not counted, and neither is a FileID already
      // counted in another chat.
      if (added && counted.insert(f.FileID).second) ++out.files;
    }
  }
  return out;
}

Result<std::vector<std::string>> chunksToDrop(storage::Store& s, bool all, const std::string& chat,
                                              const std::string& kind,
                                              const std::vector<storage::ChatBlobUsage>& chats) {
  // With everything in scope no record is left outside to protect a shared chunk, so the whole
  // list goes.
  if (all) {
    VOX_ASSIGN_OR_RETURN(chunkKinds k, fileKindsOf(s, chats));
    return std::move(k.order);
  }
  fileKind want = kindFiles;
  // kind must be empty or a known name, which ClearSpace checks beforehand; otherwise the
  // selection is made by chat.
  const bool byKind = !kind.empty() && kindByName(kind, &want);
  std::vector<std::string> drop;
  std::set<std::string> dropSet, keep;
  for (const auto& c : chats) {
    VOX_ASSIGN_OR_RETURN(auto files, filesOf(s, c.ChatID));
    for (const auto& f : files) {
      const bool selected = byKind ? kindOf(f.MIME) == want : c.ChatID == chat;
      for (const auto& id : f.Chunks) {
        if (!selected) {
          keep.insert(id);
        } else if (dropSet.insert(id).second) {
          drop.push_back(id);
        }
      }
    }
  }
  // Done after the walk because the record that protects a chunk may come later than the one that
  // selected it. If chat A is cleared and a later chat B also lists chunk x, x is in both sets and
  // stays.
  std::erase_if(drop, [&](const std::string& id) { return keep.contains(id); });
  return drop;
}

// Figures are filled in stages, so a failure returns err beside those already set. Failing to
// learn the free space is only a warning and leaves FreeKnown false.
spaceAnswer Space(Node& n) {
  spaceAnswer a;
  storage::BlobSpaceStore* space = blobSpaceOf(n.store());
  if (space == nullptr) return a;
  a.kept = true;
  auto usage = space->BlobUsage();
  if (!usage.ok()) {
    a.err = Errorf("узел: учёт места: %w", usage.error());
    return a;
  }
  SpaceReport& r = a.report;
  r.UsedBytes = usage->TotalBytes;
  r.SharedBytes = usage->SharedBytes;
  r.Chunks = usage->Chunks;
  for (const auto& c : usage->Chats) r.Chats.push_back({c.ChatID, c.Bytes, c.SharedBytes});
  if (auto free = space->BlobFreeBytes(); free.ok()) {
    r.FreeBytes = *free;
    r.FreeKnown = true;
  } else {
    log::Warn("узел: свободное место", {{"err", free.error()}});
  }
  // Sums per chat, so shared chunks repeat: one of 2,000 bytes listed by a group and a direct chat
  // adds 2,000 to both figures, and together they can exceed UsedBytes.
  for (const auto& c : usage->Chats) {
    (recoverable(n, c.ChatID) ? r.RecoverableBytes : r.OnlyHereBytes) += c.Bytes;
  }
  auto kinds = fileKindsOf(*n.store(), usage->Chats);
  if (!kinds.ok()) {
    a.err = kinds.error();
    return a;
  }
  r.Files = kinds->files;
  auto sizes = batched<int64_t>(kinds->order, [&](const storage::StringList& ids) {
    return space->BlobSizes(ids);
  });
  if (!sizes.ok()) {
    a.err = Errorf("узел: размеры кусков: %w", sizes.error());
    return a;
  }
  for (const auto& [id, kind] : kinds->kinds) {
    auto it = sizes->find(id);
    if (it == sizes->end()) continue;
    switch (kind) {
      case kindPhotos: r.PhotoBytes += it->second; break;
      case kindVideos: r.VideoBytes += it->second; break;
      case kindAudio: r.AudioBytes += it->second; break;
      case kindFiles: r.FileBytes += it->second; break;
    }
  }
  return a;
}

Result<int64_t> ClearSpace(Node& n, bool all, const std::string& chat, const std::string& kind) {
  storage::BlobSpaceStore* space = blobSpaceOf(n.store());
  if (space == nullptr) return ErrNoSpaceAccounting;
  // Exactly one scope must be named: none gives 0, and a chat together with a kind gives 2; both
  // are refused.
  const int scopes = int{all} + int{!chat.empty()} + int{!kind.empty()};
  if (scopes != 1) {
    return NamedError(ErrClearScopeAmbiguous, "узел: область очистки названа неоднозначно");
  }
  fileKind k;
  // Only validates the name; chunksToDrop looks the kind up again.
  if (!kind.empty() && !kindByName(kind, &k)) {
    return NamedError(ErrUnknownFileKind, "узел: незнакомый вид файла %q", kind);
  }
  auto usage = space->BlobUsage();
  if (!usage.ok()) return Errorf("узел: учёт места: %w", usage.error());
  VOX_ASSIGN_OR_RETURN(auto drop, chunksToDrop(*n.store(), all, chat, kind, usage->Chats));
  // Nothing to drop is a success of 0 bytes, with no notice sent.
  if (drop.empty()) return int64_t{0};
  auto freed = space->DropBlobChunks(drop);
  if (!freed.ok()) return freed.error();
  n.notifyOwn({{"space", "", ""}});
  return *freed;
}

// Gathers candidate chats, maps chunks to the chats listing them, then picks chunks in candidate
// order until their sizes reach the goal. Nothing is dropped before the picking ends, so a failure
// on the way reports the whole goal as missing.
reclaimed ReclaimSpace(Node& n, int64_t goal, bool includeOnlyHere) {
  if (goal <= 0) {
    return {0, 0, NamedError(ErrReclaimGoalMissing, "узел: сколько освободить, не названо")};
  }
  storage::BlobSpaceStore* space = blobSpaceOf(n.store());
  if (space == nullptr) return {0, goal, ErrNoSpaceAccounting};
  auto usage = space->BlobUsage();
  if (!usage.ok()) return {0, goal, Errorf("узел: учёт места: %w", usage.error())};

  // Candidates: recoverable chats biggest first, then the others when asked.
  std::vector<std::string> candidates;
  std::map<std::string, retentionRule> rules;
  int forever = 0;
  std::vector<std::string> rest;
  // Nothing is sorted here: within both lists chats keep the order BlobUsage gave.
  for (const auto& c : usage->Chats) {
    const retentionRule rule = n.ChatRetention(c.ChatID);
    if (rule.forever) {
      ++forever;
      continue;
    }
    rules[c.ChatID] = rule;
    (recoverable(n, c.ChatID) ? candidates : rest).push_back(c.ChatID);
  }
  // Appended last, so chats held only here are reached after the recoverable ones fail to meet the
  // goal.
  if (includeOnlyHere) candidates.insert(candidates.end(), rest.begin(), rest.end());
  if (forever > 0) {
    log::Info("освобождение места: чаты с правилом «держать всегда» не тронуты",
              {{"чатов", forever}});
  }
  if (candidates.empty()) return {0, goal, Error()};
  const std::set<std::string> isCandidate(candidates.begin(), candidates.end());

  // Which chats list each chunk, and each chat's chunks in record order.
  std::map<std::string, std::set<std::string>> listedBy;
  std::map<std::string, std::vector<std::string>> chunksOf;
  std::vector<std::string> noted;
  // Walks all chats, not just candidates: a chunk also listed by a chat left alone must be
  // recognised below.
  for (const auto& c : usage->Chats) {
    auto files = filesOf(*n.store(), c.ChatID);
    if (!files.ok()) return {0, goal, files.error()};
    auto& mine = chunksOf[c.ChatID];
    for (const auto& f : *files) {
      for (const auto& id : f.Chunks) {
        auto [it, fresh] = listedBy.try_emplace(id);
        if (fresh) noted.push_back(id);
        it->second.insert(c.ChatID);
        mine.push_back(id);
      }
    }
  }
  auto sizes = batched<int64_t>(noted, [&](const storage::StringList& ids) {
    return space->BlobSizes(ids);
  });
  if (!sizes.ok()) return {0, goal, Errorf("узел: размеры кусков: %w", sizes.error())};

  std::map<std::string, int64_t> floors;
  const int64_t now = n.nowMS();
  for (const auto& c : candidates) {
    // Only chats with a retention period get a floor; a chat missing from this map sets no age
    // limit.
    if (int64_t f = floorMSOf(rules[c], now); rules[c].days >= 1) floors[c] = f;
  }
  std::map<std::string, int64_t> storedAt;
  if (!floors.empty()) {
    if (storage::BlobAgeStore* ages = blobAgeOf(n.store())) {
      auto got = batched<storage::Time>(noted, [&](const storage::StringList& ids) {
        return ages->BlobStoredAt(ids);
      });
      if (!got.ok()) return {0, goal, Errorf("узел: возраст кусков: %w", got.error())};
      for (const auto& [id, t] : *got) storedAt[id] = ToUnixMilli(t);
    } else {
      // storedAt stays empty here, and the picking loop treats a chunk of unknown age as young.
      log::Info("освобождение места: возраст кусков неизвестен, чаты со сроком хранения не тронуты",
                {{"чатов", static_cast<int64_t>(floors.size())}});
    }
  }

  std::vector<std::string> picked;
  std::set<std::string> pickedSet, young;
  int64_t sum = 0;
  for (const auto& c : candidates) {
    for (const auto& id : chunksOf[c]) {
      if (sum >= goal) break;
      if (pickedSet.contains(id)) continue;
      const auto size = sizes->find(id);
      // A chunk with no stored bytes would not bring the goal nearer.
      if (size == sizes->end() || size->second == 0) continue;
      const auto& chats = listedBy[id];
      // One listing chat outside the candidates is enough to keep the chunk, whether that chat
      // keeps everything or was set aside as held only here.
      if (std::any_of(chats.begin(), chats.end(),
                      [&](const std::string& o) { return !isCandidate.contains(o); })) {
        continue;
      }
      bool isYoung = false;
      for (const auto& o : chats) {
        auto fl = floors.find(o);
        if (fl == floors.end()) continue;
        auto at = storedAt.find(id);
        // Every listing chat with a floor must agree. At day 40 with a 30-day period the floor is
        // day 10: a chunk stored on day 5 may go, one stored exactly at the floor stays.
        if (at == storedAt.end() || at->second >= fl->second) isYoung = true;
      }
      if (isYoung) {
        young.insert(id);
        continue;
      }
      pickedSet.insert(id);
      picked.push_back(id);
      // Chunks go whole, so the sum may pass the goal: a goal of 1 byte still takes one full
      // chunk.
      sum += size->second;
    }
    if (sum >= goal) break;
  }
  if (!young.empty()) {
    log::Info("освобождение места: куски моложе названного срока хранения не тронуты",
              {{"кусков", static_cast<int64_t>(young.size())}});
  }
  auto freed = space->DropBlobChunks(picked);
  if (!freed.ok()) return {0, goal, freed.error()};
  // Counted from what the store says it freed, not from sum. The clamp keeps an overshoot from
  // turning negative: goal 1 with 1,000 freed leaves 0 missing.
  const int64_t missing = std::max<int64_t>(0, goal - *freed);
  if (*freed > 0) n.notifyOwn({{"space", "", ""}});
  return {*freed, missing, Error()};
}

}  // namespace vox::engine
