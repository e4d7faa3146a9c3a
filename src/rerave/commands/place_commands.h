// The commands on local files: sending one served where it lies, its
// content hash, and the media description of a path or an attachment.
#pragma once

#include "base/json.h"
#include "engine/files/media_describe.h"
#include "rerave/commands/command_table.h"

namespace vox::rerave {

// A context that ends at the command's time limit or when the gate is
// wanted, whichever comes first: for work that answers the command and
// holds the gate while it reads (hashing a local file), which must neither
// outlive the answer nor keep a seal, a wipe or a close waiting.
class limitOrGate {
 public:
  explicit limitOrGate(const commandCall& c);
  ~limitOrGate();
  limitOrGate(const limitOrGate&) = delete;
  limitOrGate& operator=(const limitOrGate&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc end_;
  CancelRegistration wanted_;
};


void fileSendInPlace(const commandCall& c);
void fileHashAt(const commandCall& c);
void mediaDescribeAt(const commandCall& c);

// The reply object of a media description.
json::Value mediaDescriptionJSON(const engine::MediaDescription& d);

}  // namespace vox::rerave
