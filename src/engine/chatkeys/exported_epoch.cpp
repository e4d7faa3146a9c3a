/*
 * Turns the JSON text of an exported epoch into its three fields, leaving a field at its default
 * when the member is absent or null and returning an error when the text or a member has the wrong
 * type.
 */
#include "engine/chatkeys/exported_epoch.h"

#include <vector>

#include "base/json.h"

namespace vox::engine {

Result<exportedEpoch> readExportedEpoch(std::string_view text) {
  std::vector<json::MemberSpan> spans;
  json::ParseOptions opts;
  opts.member_spans = &spans;
  VOX_ASSIGN_OR_RETURN(json::Value v, json::Parse(text, opts));
  if (!v.IsObject()) return Errorf("экспорт эпохи не объект");
  exportedEpoch e;
  if (const json::Value* key = v.Find("key"); key != nullptr && !key->IsNull()) {
    if (key->IsString()) {
      e.keyText = key->str();
    } else {
      // Copies the value's bytes straight from the input by its recorded span, since writing the
      // parsed value out again could change them.
      for (const auto& s : spans) {
        if (s.key != "key") continue;
        e.keyText = std::string(text.substr(s.offset, s.length));
        break;
      }
    }
  }
  if (const json::Value* ver = v.Find("version"); ver != nullptr && !ver->IsNull()) {
    if (!ver->IsNumber()) return Errorf("version не число");
    auto n = ver->AsInt64();
    if (!n) return Errorf("version не целое");
    e.version = *n;
  }
  if (const json::Value* t = v.Find("keyType"); t != nullptr && !t->IsNull()) {
    if (!t->IsString()) return Errorf("keyType не текст");
    e.keyType = t->str();
  }
  return e;
}

}  // namespace vox::engine
