#include "engine/chatkeys/withdrawn.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>

#include "base/json.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "engine/chatkeys/exported_epoch.h"
#include "engine/chatkeys/keysource.h"
#include "engine/pipeline/decoder.h"

namespace vox::engine {

namespace {

std::string versionLine(int64_t version) { return "v" + std::to_string(version); }

std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl != 0) out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// The notes of a chat's epochs are each one config value, read, changed
// and written back whole, by the roads that take material (a "CK", a give,
// a chain link, the roster, an import, an invite) on whatever thread they
// run, not all under the chat's lock. One edit at a time, so that no line
// another road added meanwhile is lost: a lost unvouched line would make
// its epoch count as vouched. A leaf: held over the value's own read and
// write, never while anything else is asked.
std::mutex& keyNotesMu() {
  static std::mutex mu;
  return mu;
}

// Reads key's lines, lets change edit them, and writes them back when it
// answers true.
Error editLines(storage::ConfigStore& cfg, const std::string& key,
                const std::function<bool(std::vector<std::string>&)>& change) {
  std::lock_guard lk(keyNotesMu());
  auto stored = cfg.GetConfig(key);
  if (!stored.ok()) return stored.error();
  std::vector<std::string> lines = linesOf(stored->value_or(""));
  if (!change(lines)) return {};
  return cfg.SetConfig(key, joined(lines));
}

}  // namespace

std::string ckEpochsKey(const std::string& envelopeID) { return "chatkey.ck:" + envelopeID; }

Error noteCKEpochs(storage::ConfigStore& cfg, const std::string& envelopeID,
                   const std::vector<std::string>& recordIDs, int64_t blindVersion) {
  if (envelopeID.empty()) return {};
  Error err = editLines(cfg, ckEpochsKey(envelopeID), [&](std::vector<std::string>& lines) {
    const size_t had = lines.size();
    auto add = [&](const std::string& l) {
      if (!l.empty() && std::find(lines.begin(), lines.end(), l) == lines.end()) lines.push_back(l);
    };
    for (const auto& id : recordIDs) add(id);
    if (blindVersion > 0) add(versionLine(blindVersion));
    return lines.size() != had;
  });
  if (!err.ok()) return Errorf("эпохи, принесённые CK: %w", err);
  return {};
}

std::string withdrawnEpochsKey(const std::string& chat) { return "chatkey.withdrawn." + chat; }

std::string unprovenEpochsKey(const std::string& chat) { return "chatkey.unproven." + chat; }
std::string namedVersionsKey(const std::string& chat) { return "chatkey.named." + chat; }
std::string versionVouchedKey(const std::string& chat) { return "chatkey.byversion." + chat; }

withdrawnEpochs withdrawnEpochs::Read(storage::ConfigStore& cfg, const std::string& chat,
                                      bool* failed) {
  if (failed != nullptr) *failed = false;
  withdrawnEpochs w;
  auto v = cfg.GetConfig(withdrawnEpochsKey(chat));
  auto u = cfg.GetConfig(unprovenEpochsKey(chat));
  if (!v.ok() || !u.ok()) {
    if (failed != nullptr) *failed = true;
    return w;
  }
  if (v->has_value()) {
    for (auto& l : linesOf(**v)) w.lines_.insert(std::move(l));
  }
  if (u->has_value()) {
    for (auto& l : linesOf(**u)) w.unproven_.insert(std::move(l));
  }
  return w;
}

namespace {

Result<std::vector<std::string>> readLines(storage::ConfigStore& cfg, const std::string& key) {
  auto v = cfg.GetConfig(key);
  if (!v.ok()) return v.error();
  return linesOf(v->value_or(""));
}

// Whether a "CK" named the version; the genesis names the first one. The
// first version's material comes with the chat itself, by an invite or
// the creation: it is never counted as vouched by its version alone.
Result<bool> versionNamed(storage::ConfigStore& cfg, const std::string& chat, int64_t version) {
  if (version == 1) return true;
  VOX_ASSIGN_OR_RETURN(auto named, readLines(cfg, namedVersionsKey(chat)));
  return std::find(named.begin(), named.end(), versionLine(version)) != named.end();
}

// Adds ids to the records vouched by version alone, and drops drop.
Error noteVersionVouched(storage::ConfigStore& cfg, const std::string& chat,
                         const std::vector<std::string>& ids,
                         const std::set<std::string>& drop = {}) {
  Error err = editLines(cfg, versionVouchedKey(chat), [&](std::vector<std::string>& lines) {
    bool changed = std::erase_if(lines, [&](const std::string& l) { return drop.count(l) > 0; }) > 0;
    for (const auto& id : ids) {
      if (id.empty() || std::find(lines.begin(), lines.end(), id) != lines.end()) continue;
      lines.push_back(id);
      changed = true;
    }
    if (lines.size() > kMaxVersionVouched) {
      lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kMaxVersionVouched));
    }
    return changed;
  });
  if (!err.ok()) return Errorf("эпохи, подтверждённые одной версией: %w", err);
  return {};
}

// Takes the vouching back from ids, vouched by their version alone.
Error unvouch(storage::ConfigStore& cfg, const std::string& chat,
              const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  Error err = editLines(cfg, unprovenEpochsKey(chat), [&](std::vector<std::string>& lines) {
    bool changed = false;
    for (const auto& id : ids) {
      if (std::find(lines.begin(), lines.end(), id) != lines.end()) continue;
      // Past the bound nothing more is unvouched: the list must not drop
      // a line, and a record vouched by its version alone stays so.
      if (lines.size() >= kMaxUnprovenEpochs) break;
      lines.push_back(id);
      changed = true;
    }
    return changed;
  });
  if (!err.ok()) return Errorf("непроверенные эпохи чата: %w", err);
  return noteVersionVouched(cfg, chat, {}, std::set<std::string>(ids.begin(), ids.end()));
}

}  // namespace

Result<epochEntry> admitEpoch(storage::Store& st, const storage::ChatKey& rec) {
  const std::string& chat = rec.ChatID;
  VOX_ASSIGN_OR_RETURN(auto unproven, readLines(st, unprovenEpochsKey(chat)));
  if (std::find(unproven.begin(), unproven.end(), rec.ID) != unproven.end()) {
    return epochEntry::unproven;
  }
  VOX_ASSIGN_OR_RETURN(auto held, st.ListChatKeys(chat, rec.Type));
  bool failed = false;
  const withdrawnEpochs w = withdrawnEpochs::Read(st, chat, &failed);
  if (failed) return Errorf("отозванные эпохи чата не прочитаны");
  std::vector<std::string> vouchedOfVersion;
  bool otherOfVersion = false;
  for (const auto& r : held) {
    if (r.ID == rec.ID) return epochEntry::proven;
    if (r.Version != rec.Version || w.has(r.ID, r.Version)) continue;
    otherOfVersion = true;
    if (!w.unproven(r.ID)) vouchedOfVersion.push_back(r.ID);
  }
  VOX_ASSIGN_OR_RETURN(bool named, versionNamed(st, chat, rec.Version));
  if (named && !otherOfVersion) {
    if (rec.Version != 1) VOX_RETURN_IF_ERROR(noteVersionVouched(st, chat, {rec.ID}));
    return epochEntry::proven;
  }
  if (named && !vouchedOfVersion.empty() && rec.Version != 1) {
    // Another material of a version only named: it vouches for neither.
    VOX_ASSIGN_OR_RETURN(auto byVersion, readLines(st, versionVouchedKey(chat)));
    const bool allByVersion =
        std::all_of(vouchedOfVersion.begin(), vouchedOfVersion.end(), [&](const std::string& id) {
          return std::find(byVersion.begin(), byVersion.end(), id) != byVersion.end();
        });
    if (allByVersion) {
      VOX_RETURN_IF_ERROR(unvouch(st, chat, vouchedOfVersion));
      log::Warn("у эпохи, названной одной версией, второй материал: не подтверждён ни один",
                {{"чат", chat}, {"поток", rec.Type}, {"эпоха", rec.Version}});
    }
  }
  // Read again under the lock: another road may have added to it since.
  bool full = false;
  Error err = editLines(st, unprovenEpochsKey(chat), [&](std::vector<std::string>& lines) {
    if (std::find(lines.begin(), lines.end(), rec.ID) != lines.end()) return false;
    if (lines.size() >= kMaxUnprovenEpochs) {
      full = true;
      return false;
    }
    lines.push_back(rec.ID);
    return true;
  });
  if (!err.ok()) return Errorf("непроверенные эпохи чата: %w", err);
  return full ? epochEntry::full : epochEntry::unproven;
}

Error proveNamedEpochs(storage::Store& st, const std::string& chat,
                       const std::vector<std::string>& ids, int64_t version) {
  if (version > 0) {
    const std::string line = versionLine(version);
    Error err = editLines(st, namedVersionsKey(chat), [&](std::vector<std::string>& named) {
      if (std::find(named.begin(), named.end(), line) != named.end()) return false;
      named.push_back(line);
      if (named.size() > kMaxNamedVersions) {
        auto num = [](const std::string& l) { return std::strtoll(l.c_str() + 1, nullptr, 10); };
        std::sort(named.begin(), named.end(),
                  [&](const std::string& a, const std::string& b) { return num(a) < num(b); });
        named.erase(named.begin(), named.end() - static_cast<std::ptrdiff_t>(kMaxNamedVersions));
      }
      return true;
    });
    if (!err.ok()) return Errorf("названные эпохи чата: %w", err);
  }
  std::set<std::string> vouch(ids.begin(), ids.end());
  std::vector<std::string> byVersion;
  if (version > 0) {
    bool failed = false;
    const withdrawnEpochs w = withdrawnEpochs::Read(st, chat, &failed);
    if (failed) return Errorf("отозванные эпохи чата не прочитаны");
    VOX_ASSIGN_OR_RETURN(auto vouchedByVersion, readLines(st, versionVouchedKey(chat)));
    auto onlyByVersion = [&](const std::string& id) {
      return std::find(vouchedByVersion.begin(), vouchedByVersion.end(), id) !=
             vouchedByVersion.end();
    };
    std::vector<std::string> takeBack;
    for (const char* stream : {"meta", "content"}) {
      VOX_ASSIGN_OR_RETURN(auto held, st.ListChatKeys(chat, stream));
      std::vector<const storage::ChatKey*> unvouched;
      bool named = false, vouched = false;
      for (const auto& r : held) {
        if (r.Version != version || w.has(r.ID, r.Version)) continue;
        if (vouch.count(r.ID) > 0) {
          named = vouched = true;
        } else if (!w.unproven(r.ID)) {
          vouched = true;
        } else {
          unvouched.push_back(&r);
        }
      }
      // Named by its record here: what the version alone vouched for of
      // this stream goes back to reading only.
      if (named) {
        for (const auto& r : held) {
          if (r.Version == version && vouch.count(r.ID) == 0 && onlyByVersion(r.ID)) {
            takeBack.push_back(r.ID);
          }
        }
      }
      // The version alone names no material: of two, neither.
      if (!vouched && unvouched.size() == 1) {
        vouch.insert(unvouched.front()->ID);
        byVersion.push_back(unvouched.front()->ID);
      }
    }
    VOX_RETURN_IF_ERROR(unvouch(st, chat, takeBack));
  }
  if (!ids.empty() || !byVersion.empty()) {
    VOX_RETURN_IF_ERROR(
        noteVersionVouched(st, chat, byVersion, std::set<std::string>(ids.begin(), ids.end())));
  }
  Error err = editLines(st, unprovenEpochsKey(chat), [&](std::vector<std::string>& lines) {
    return std::erase_if(lines, [&](const std::string& id) { return vouch.count(id) > 0; }) > 0;
  });
  if (!err.ok()) return Errorf("непроверенные эпохи чата: %w", err);
  return {};
}

bool withdrawnEpochs::has(const std::string& recordID, int64_t version) const {
  if (lines_.empty()) return false;
  return lines_.count(recordID) > 0 || lines_.count(versionLine(version)) > 0;
}

Error withdrawEpochLines(storage::ConfigStore& cfg, const std::string& chat,
                         const std::vector<std::string>& lines) {
  // Never shortened: a line dropped would be an epoch given back. It holds
  // at most what refused "CK"s brought, two records or one version each.
  Error err = editLines(cfg, withdrawnEpochsKey(chat), [&](std::vector<std::string>& kept) {
    std::set<std::string> all(kept.begin(), kept.end());
    const size_t had = all.size();
    for (const auto& l : lines) {
      if (!l.empty()) all.insert(l);
    }
    if (all.size() == had) return false;
    kept.assign(all.begin(), all.end());
    return true;
  });
  if (!err.ok()) return Errorf("отозванные эпохи чата: %w", err);
  return {};
}

namespace {

template <class Rec>
void dropUnserved(const withdrawnEpochs& w, std::vector<Rec>& records) {
  if (w.empty()) return;
  std::erase_if(records, [&](const Rec& r) { return w.has(r.ID, r.Version); });
  const bool vouched = std::any_of(records.begin(), records.end(),
                                   [&](const Rec& r) { return !w.unproven(r.ID); });
  if (vouched) std::erase_if(records, [&](const Rec& r) { return w.unproven(r.ID); });
}

}  // namespace

void dropWithdrawn(const withdrawnEpochs& w, std::vector<storage::ChatKey>& records) {
  dropUnserved(w, records);
}

void dropWithdrawn(const withdrawnEpochs& w, std::vector<EpochKey>& records) {
  dropUnserved(w, records);
}

Result<std::optional<storage::ChatKey>> currentServedKey(storage::KeyStore& keys,
                                                         storage::ConfigStore& cfg,
                                                         const std::string& chat,
                                                         const std::string& stream) {
  bool failed = false;
  const withdrawnEpochs w = withdrawnEpochs::Read(cfg, chat, &failed);
  if (failed) return Errorf("отозванные эпохи чата не прочитаны");
  // The common case reads one row, as before withdrawals existed.
  if (w.empty()) return keys.GetCurrentChatKey(chat, stream);
  // Listed highest version first, then highest id: the first kept is current.
  VOX_ASSIGN_OR_RETURN(auto recs, keys.ListChatKeys(chat, stream));
  dropWithdrawn(w, recs);
  if (recs.empty()) return std::optional<storage::ChatKey>();
  return std::optional<storage::ChatKey>(std::move(recs.front()));
}

Error WithdrawNamedByRefusedCK(storage::KeyStore& keys, storage::ConfigStore& cfg,
                               const Event& ev) {
  if (ev.Type != "CK" || ev.ContentBlind || !ev.Content || !ev.Content->IsObject()) return {};
  const json::Value* ke = ev.Content->Find("ke");
  if (ke == nullptr || !ke->IsString() || ke->str().empty()) return {};
  auto parsed = json::Parse(ke->str());
  if (!parsed.ok() || !parsed->IsObject()) return {};
  const std::string& chat = ev.ChatID;
  std::vector<std::string> ids;
  auto name = [&](std::string_view exported, const char* stream) {
    auto e = readExportedEpoch(exported);
    if (!e.ok() || e->keyType != stream || e->version <= 0 || e->keyText.empty()) return;
    ids.push_back(epochRecordID(chat, stream, e->version, keyFingerprint(e->keyText)));
  };
  const json::Value* nm = parsed->Find("nm");
  if (nm != nullptr && nm->IsString() && !nm->str().empty()) name(nm->str(), "meta");
  const json::Value* nc = parsed->Find("nc");
  if (nc != nullptr && nc->IsString() && !nc->str().empty()) {
    auto recs = keys.ListChatKeys(chat, "content");
    if (!recs.ok()) return Errorf("chatkeys: ключи груза: %w", recs.error());
    for (const auto& r : *recs) {
      auto raw = crypto::ExtractAES256Key(r.JWK);
      if (!raw.ok() || raw->size() != 32) continue;
      auto plain = crypto::DecryptAESGCM(nc->str(), *raw);
      if (!plain.ok()) continue;
      name(*plain, "content");
      break;
    }
  }
  if (ids.empty()) return {};
  bool failed = false;
  const withdrawnEpochs w = withdrawnEpochs::Read(cfg, chat, &failed);
  if (failed) return Errorf("отозванные эпохи чата не прочитаны");
  std::vector<std::string> lines;
  for (const auto& id : ids) {
    if (w.lines().count(id) > 0) continue;
    bool vouched = false;
    for (const char* stream : {"meta", "content"}) {
      auto recs = keys.ListChatKeys(chat, stream);
      if (!recs.ok()) return Errorf("chatkeys: ключи чата: %w", recs.error());
      for (const auto& r : *recs) vouched = vouched || (r.ID == id && w.serves(r.ID, r.Version));
    }
    if (vouched) {
      log::Warn("отвергнутый CK называет эпоху, которую чат подтвердил, — она остаётся",
                {{"чат", chat}, {"событие", ev.ID}, {"запись", id}});
      continue;
    }
    lines.push_back(id);
  }
  if (lines.empty()) return {};
  VOX_RETURN_IF_ERROR(withdrawEpochLines(cfg, chat, lines));
  log::Info("эпохи отвергнутого CK отозваны: вручение их не берётся",
            {{"чат", chat}, {"событие", ev.ID}, {"записей", static_cast<int64_t>(lines.size())}});
  return {};
}

Result<int> WithdrawRefusedEpochs(storage::Store& st, Decoder& dec, const std::string& chat,
                                  const refusedForKey& refused) {
  auto cks = st.ListRawEnvelopesOfTypes(chat, {"CK"});
  if (!cks.ok()) return Errorf("chatkeys: CK чата: %w", cks.error());
  std::vector<std::string> lines;
  int64_t newestAccepted = 0;
  std::shared_ptr<StoreDecoder> noting;
  if (auto* sd = dynamic_cast<StoreDecoder*>(&dec)) noting = NewNotingDecoder(BorrowedKeys(sd->keys()));
  for (const auto& raw : *cks) {
    // Opened without noting its epochs live: reading old "CK"s again says
    // nothing of the epoch the chat lives in now.
    OpenedEpochs opened;
    auto ev = dec.DecodeNotingLater(raw, opened);
    if (ev.ok()) {
      newestAccepted = std::max(newestAccepted, raw.TS);
      continue;
    }
    if (!refused(raw, ev.error())) continue;
    // What it named, as the live road notes it; written through the
    // rebuild's transaction, so that it stands or goes with the refusal.
    if (noting) {
      OpenedEpochs ignored;
      (void)noting->DecodeNotingLater(raw, ignored);
    }
    auto brought = st.GetConfig(ckEpochsKey(raw.EnvelopeID));
    if (!brought.ok()) return Errorf("chatkeys: эпохи CK %s: %w", raw.EnvelopeID, brought.error());
    if (!brought->has_value()) continue;
    for (auto& l : linesOf(**brought)) lines.push_back(std::move(l));
  }
  if (lines.empty()) return 0;
  const size_t before = withdrawnEpochs::Read(st, chat).lines().size();
  VOX_RETURN_IF_ERROR(withdrawEpochLines(st, chat, lines));
  const size_t after = withdrawnEpochs::Read(st, chat).lines().size();
  // A removal's debt and a return are answered by the newest epoch: one
  // the refused "CK" brought answers neither.
  if (readEpochAt(st, chat) > newestAccepted) {
    VOX_RETURN_IF_ERROR(setEpochAt(st, chat, newestAccepted));
  }
  if (after > before) {
    log::Info("эпохи ключа чата из отвергнутого CK отозваны: не вручаются и не шифруют новое",
              {{"чат", chat}, {"строк", static_cast<int64_t>(after - before)}});
  }
  return static_cast<int>(after - before);
}

}  // namespace vox::engine
