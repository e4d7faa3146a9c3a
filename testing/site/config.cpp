#include "base/json.h"
#include "testing/site/script.h"

namespace vox::standin::site {
namespace {

std::string quoted(const std::string& s) {
  std::string out;
  json::WriteString(s, &out);
  return out;
}

}  // namespace

std::string ConfigBody(const Options& opts, const Script& script) {
  const bool js = opts.form == Form::kJS;
  const std::string name = opts.name.empty() ? script.pool : opts.name;
  // Keys bare and a trailing comma in the script form, as a browser script
  // has them; strict JSON otherwise.
  auto key = [&](const char* k) { return js ? std::string(k) : quoted(k); };
  std::string pool = "{\n    " + key("name") + ": " + quoted(name) + ",\n";
  if (!script.missingKey) pool += "    " + key("key") + ": " + quoted(opts.poolKey) + ",\n";
  pool += "    " + key("serverUrl") + ": \"\",\n    " + key("slug") + ": " + quoted(script.pool);
  pool += js ? ",\n  }" : "\n  }";
  const std::string lobby = opts.lobbyJSON.empty() ? "null" : opts.lobbyJSON;
  std::string object = "{\n  " + key("defaultServerUrl") + ": " + quoted(script.relay) + ",\n  " +
                       key("defaultPool") + ": " + pool + ",\n  " + key("buddyLobby") + ": " +
                       lobby;
  const std::string pad = script.padding > 0 ? "/*" + std::string(script.padding, '.') + "*/" : "";
  if (script.padInside) object += "\n" + pad;
  object += js ? ",\n}" : "\n}";
  if (!script.padInside) object += "\n" + pad;

  std::string body;
  if (script.leadingBrace) body += js ? "// { the configuration follows\n" : "{\n";
  if (js) {
    body += "// The web client's site configuration.\nwindow.VOX_CONFIG = " + object + ";\n";
  } else {
    body += object + "\n";
  }
  return body;
}

}  // namespace vox::standin::site
