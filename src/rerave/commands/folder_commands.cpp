#include "rerave/commands/folder_commands.h"

#include <cmath>

#include "base/log.h"
#include "engine/files/folder_links.h"
#include "rerave/commands/args.h"
#include "rerave/commands/file_calls.h"
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"

namespace vox::rerave {

namespace {

fileCalls& files(const commandCall& c) { return c.conn.server().fileEngine(); }

// A missing key: no rules, absent. Null: no rules, present. Anything else
// is decoded as rules (unknown keys ignored).
struct rulesArg {
  std::optional<foldersync::Rules> rules;
  bool present = false;
};

Result<rulesArg> rulesParam(const json::Value& frame, std::string_view key) {
  rulesArg out;
  const json::Value* v = frame.Find(key);
  if (v == nullptr) return out;
  out.present = true;
  if (v->IsNull()) return out;
  VOX_ASSIGN_OR_RETURN(foldersync::Rules r, foldersync::Rules::FromJSON(*v));
  out.rules = std::move(r);
  return out;
}

void folderErr(const commandCall& c, const Error& err) {
  std::string code = "bad_request";
  if (Is(err, engine::ErrFolderUnreachable)) {
    code = "no_access";
  } else if (Is(err, engine::ErrNoFolderLink)) {
    code = "not_found";
  } else if (Is(err, engine::ErrFolderLinksUnsupported) ||
             Is(err, engine::ErrInPlaceUnsupported)) {
    code = "unsupported";
  }
  c.conn.err(c.tag, code, err.text());
}

void answerLink(const commandCall& c, const storage::FolderLink& link) {
  json::Value l = json::Value::MakeObject();
  l.Set("id", link.ID);
  json::Value result = json::Value::MakeObject();
  result.Set("link", std::move(l));
  c.conn.ok(c.tag, std::move(result));
}

}  // namespace

void folderLink(const commandCall& c) {
  const std::string chat = strArg(c.frame, "chat");
  const std::string path = strArg(c.frame, "path");
  if (chat.empty() || path.empty()) {
    return c.conn.err(c.tag, "bad_request", "folder.link: нужны chat и path");
  }
  Result<rulesArg> toChat = rulesParam(c.frame, "rulesToChat");
  if (!toChat.ok()) {
    return c.conn.err(c.tag, "bad_request", "folder.link: rulesToChat: " + toChat.error().text());
  }
  Result<rulesArg> toFolder = rulesParam(c.frame, "rulesToFolder");
  if (!toFolder.ok()) {
    return c.conn.err(c.tag, "bad_request",
                      "folder.link: rulesToFolder: " + toFolder.error().text());
  }
  std::optional<int64_t> sendSince;
  if (const json::Value* s = c.frame.Find("sendSince"); s != nullptr && s->IsNumber()) {
    const std::optional<double> d = s->AsDouble();
    // Past the int64 range is no usable time either.
    if (d && *d >= 0 && *d < 9.2e18) sendSince = static_cast<int64_t>(std::trunc(*d));
  }
  Result<storage::FolderLink> link = files(c).linkFolder(
      *c.node, chat, path, strArg(c.frame, "label"), strArg(c.frame, "direction"),
      toChat->rules, toFolder->rules, strArg(c.frame, "serveMode"), sendSince);
  if (!link.ok()) return folderErr(c, link.error());
  answerLink(c, *link);
}

void folderUpdate(const commandCall& c) {
  const std::string id = strArg(c.frame, "link");
  if (id.empty()) return c.conn.err(c.tag, "bad_request", "folder.update: нужна link");
  engine::FolderLinkPatch patch;
  if (const json::Value* e = c.frame.Find("enabled")) {
    if (!e->IsBool()) return c.conn.err(c.tag, "bad_request", "folder.update: enabled — да или нет");
    patch.Enabled = *e->AsBool();
  }
  for (auto [key, field] : {std::pair{"direction", &patch.Direction},
                            std::pair{"label", &patch.Label},
                            std::pair{"serveMode", &patch.ServeMode}}) {
    const json::Value* v = c.frame.Find(key);
    if (v == nullptr) continue;
    if (!v->IsString()) {
      return c.conn.err(c.tag, "bad_request", Sprintf("folder.update: %s — строка", key));
    }
    *field = v->str();
  }
  Result<rulesArg> toChat = rulesParam(c.frame, "rulesToChat");
  if (!toChat.ok()) {
    return c.conn.err(c.tag, "bad_request",
                      "folder.update: rulesToChat: " + toChat.error().text());
  }
  Result<rulesArg> toFolder = rulesParam(c.frame, "rulesToFolder");
  if (!toFolder.ok()) {
    return c.conn.err(c.tag, "bad_request",
                      "folder.update: rulesToFolder: " + toFolder.error().text());
  }
  if (toChat->present) patch.RulesToChat = toChat->rules;
  if (toFolder->present) patch.RulesToFolder = toFolder->rules;
  Result<storage::FolderLink> link = files(c).updateFolder(*c.node, id, patch);
  if (!link.ok()) return folderErr(c, link.error());
  answerLink(c, *link);
}

void folderUnlink(const commandCall& c) {
  const std::string id = strArg(c.frame, "link");
  if (id.empty()) return c.conn.err(c.tag, "bad_request", "folder.unlink: нужна link");
  if (Error err = files(c).unlinkFolder(*c.node, id)) return folderErr(c, err);
  c.conn.ok(c.tag, json::Value::MakeObject());
}

void folderRun(const commandCall& c) {
  const std::string id = strArg(c.frame, "link");
  // A run of a link that is not there would do nothing and say ok.
  if (!id.empty()) {
    if (Error err = engine::FolderLinkKnown(*c.node, id)) return folderErr(c, err);
  }
  std::shared_ptr<engine::Node> node = c.node;
  // One drain at a time runs what was asked; a run asked while it goes is
  // taken by it, so commands never pile up threads on the pass lock. The
  // answer follows the ask: a run answered ok is one a drain will take.
  const bool firstAsk = engine::AskFolderRun(*node, id);
  c.conn.ok(c.tag, json::Value::MakeObject());
  if (!firstAsk) return;
  fileCalls* engineCalls = &files(c);
  auto drain = [node, engineCalls](const Context& stop) {
    for (std::vector<std::string> ids = engine::TakeFolderRuns(*node); !ids.empty();
         ids = engine::TakeFolderRuns(*node)) {
      for (const std::string& one : ids) {
        // Closing still empties the asked runs, so the next ask starts anew.
        if (stop.Done()) break;
        Error err = engineCalls->runFolders(*node, one, stop);
        if (err && !Is(err, engine::ErrFolderLinksUnsupported) && !stop.Done()) {
          log::Warn("связка папки: проход по команде", {{"err", err}});
        }
      }
    }
  };
  if (!c.conn.server().goNodeBg(drain)) {
    // No node to run on any more: let the next ask start a drain.
    while (!engine::TakeFolderRuns(*node).empty()) {
    }
  }
}

}  // namespace vox::rerave
