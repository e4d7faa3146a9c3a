// "upload.begin": stages an upload whose bytes come over "/upload/".
#include "rerave/commands/upload_commands.h"

#include "rerave/commands/args.h"
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"

namespace vox::rerave {

void uploadBegin(const commandCall& c) {
  auto res = c.conn.server().BeginUpload(strArg(c.frame, "name"), strArg(c.frame, "mime"),
                                         intArg(c.frame, "size"));
  if (!res.ok()) return c.conn.err(c.tag, "bad_request", res.error().text());
  c.conn.ok(c.tag, std::move(*res));
}

}  // namespace vox::rerave
