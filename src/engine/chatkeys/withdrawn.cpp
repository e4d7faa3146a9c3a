#include "engine/chatkeys/withdrawn.h"

#include <algorithm>

#include "base/log.h"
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

}  // namespace

std::string ckEpochsKey(const std::string& envelopeID) { return "chatkey.ck:" + envelopeID; }

Error noteCKEpochs(storage::ConfigStore& cfg, const std::string& envelopeID,
                   const std::vector<std::string>& recordIDs, int64_t blindVersion) {
  if (envelopeID.empty()) return {};
  auto stored = cfg.GetConfig(ckEpochsKey(envelopeID));
  if (!stored.ok()) return Errorf("эпохи, принесённые CK: %w", stored.error());
  std::vector<std::string> lines = linesOf(stored->value_or(""));
  const size_t had = lines.size();
  auto add = [&](const std::string& l) {
    if (!l.empty() && std::find(lines.begin(), lines.end(), l) == lines.end()) lines.push_back(l);
  };
  for (const auto& id : recordIDs) add(id);
  if (blindVersion > 0) add(versionLine(blindVersion));
  if (lines.size() == had) return {};
  if (Error err = cfg.SetConfig(ckEpochsKey(envelopeID), joined(lines)); !err.ok()) {
    return Errorf("эпохи, принесённые CK: %w", err);
  }
  return {};
}

std::string withdrawnEpochsKey(const std::string& chat) { return "chatkey.withdrawn." + chat; }

withdrawnEpochs withdrawnEpochs::Read(storage::ConfigStore& cfg, const std::string& chat,
                                      bool* failed) {
  if (failed != nullptr) *failed = false;
  withdrawnEpochs w;
  auto v = cfg.GetConfig(withdrawnEpochsKey(chat));
  if (!v.ok()) {
    if (failed != nullptr) *failed = true;
    return w;
  }
  if (!v->has_value()) return w;
  for (auto& l : linesOf(**v)) w.lines_.insert(std::move(l));
  return w;
}

bool withdrawnEpochs::has(const std::string& recordID, int64_t version) const {
  if (lines_.empty()) return false;
  return lines_.count(recordID) > 0 || lines_.count(versionLine(version)) > 0;
}

Error withdrawEpochLines(storage::ConfigStore& cfg, const std::string& chat,
                         const std::vector<std::string>& lines) {
  bool failed = false;
  withdrawnEpochs w = withdrawnEpochs::Read(cfg, chat, &failed);
  if (failed) return Errorf("отозванные эпохи чата не прочитаны");
  // Never shortened: a line dropped would be an epoch given back. It holds
  // at most what refused "CK"s brought, two records or one version each.
  std::set<std::string> all = w.lines();
  const size_t had = all.size();
  for (const auto& l : lines) {
    if (!l.empty()) all.insert(l);
  }
  if (all.size() == had) return {};
  if (Error err = cfg.SetConfig(withdrawnEpochsKey(chat),
                                joined(std::vector<std::string>(all.begin(), all.end())));
      !err.ok()) {
    return Errorf("отозванные эпохи чата: %w", err);
  }
  return {};
}

void dropWithdrawn(const withdrawnEpochs& w, std::vector<storage::ChatKey>& records) {
  if (w.empty()) return;
  std::erase_if(records, [&](const storage::ChatKey& r) { return w.has(r.ID, r.Version); });
}

void dropWithdrawn(const withdrawnEpochs& w, std::vector<EpochKey>& records) {
  if (w.empty()) return;
  std::erase_if(records, [&](const EpochKey& r) { return w.has(r.ID, r.Version); });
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
  for (auto& r : recs) {
    if (!w.has(r.ID, r.Version)) return std::optional<storage::ChatKey>(std::move(r));
  }
  return std::optional<storage::ChatKey>();
}

Result<int> WithdrawRefusedEpochs(storage::Store& st, Decoder& dec, const std::string& chat,
                                  const refusedForKey& refused) {
  auto cks = st.ListRawEnvelopesOfTypes(chat, {"CK"});
  if (!cks.ok()) return Errorf("chatkeys: CK чата: %w", cks.error());
  std::vector<std::string> lines;
  int64_t newestAccepted = 0;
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
