/*
 * Keeps one pending debt per chat in the config store as text, "cause|time|remover|removed". Both
 * note functions read the stored text back through the parser and compare times before writing, so
 * an older event doesn't replace a newer debt. At equal times a removal wins over a hot key
 * change, whichever is noted first.
 */
#include "engine/membership/rotation_debt.h"

#include <charconv>
#include <vector>

namespace vox::engine {

std::string rotationDueKey(const std::string& chat) { return "keys:rotation-due:" + chat; }

namespace {

// The whole text must be a number: "12x", an empty part or an overflow gives 0, a time that any
// later one replaces.
int64_t decimalOrZero(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

parsedDebt parseRotationDebt(std::string_view text) {
  parsedDebt out;
  if (text.empty()) return out;
  out.Found = true;
  std::vector<std::string_view> parts;
  // Empty parts keep their place: "x||y" gives three, so later fields don't shift. At least one
  // part results, which makes parts[0] valid below.
  for (size_t start = 0;;) {
    size_t bar = text.find('|', start);
    parts.push_back(text.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  rotationDebt& d = out.Debt;
  const bool known = parts[0] == kRemovalCause || parts[0] == kHotKeyCause;
  if (known) {
    d.Cause = std::string(parts[0]);
  } else {
    // An unknown first part is kept as the reason, with Cause left as it was.
    d.EarlierReason = std::string(parts[0]);
  }
  if (parts.size() >= 2) d.RemovedAt = decimalOrZero(parts[1]);
  if (parts.size() >= 3) d.RemoverDID = std::string(parts[2]);
  if (parts.size() >= 4 && known) d.RemovedDID = std::string(parts[3]);
  return out;
}

Error noteRemovalDebt(storage::ConfigStore* cfg, const std::string& chat, const std::string& cause,
                      int64_t at, const std::string& remover, const std::string& removed) {
  auto stored = cfg->GetConfig(rotationDueKey(chat));
  if (stored.ok()) {
    parsedDebt d = parseRotationDebt(stored->value_or(""));
    // Strictly later only: with 100 stored, a removal at 100 overwrites, one at 99 is dropped.
    if (d.Found && d.Debt.RemovedAt > at) return {};
  }
  const std::string text = cause + "|" + std::to_string(at) + "|" + remover + "|" + removed;
  if (Error err = cfg->SetConfig(rotationDueKey(chat), text)) return Errorf("долг эпохи: %w", err);
  return {};
}

Error noteHotKeyDebt(storage::ConfigStore* cfg, const std::string& chat, int64_t at,
                     const std::string& member) {
  auto stored = cfg->GetConfig(rotationDueKey(chat));
  if (stored.ok()) {
    const parsedDebt d = parseRotationDebt(stored->value_or(""));
    // A removal at the same time is paid by its remover at once, and that
    // epoch is wrapped to the seats' current keys as well.
    if (d.Found && (d.Debt.RemovedAt > at ||
                    (d.Debt.RemovedAt == at && d.Debt.Cause == kRemovalCause))) {
      return {};
    }
  }
  // The member fills both the remover and removed places.
  const std::string text =
      std::string(kHotKeyCause) + "|" + std::to_string(at) + "|" + member + "|" + member;
  if (Error err = cfg->SetConfig(rotationDueKey(chat), text)) return Errorf("долг эпохи: %w", err);
  return {};
}

}  // namespace vox::engine
