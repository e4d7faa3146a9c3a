// The commands on local files: sending one served where it lies, its
// content hash, and the media description of a path or an attachment.
#pragma once

#include "base/json.h"
#include "engine/files/media_describe.h"
#include "rerave/commands/command_table.h"

namespace vox::rerave {

void fileSendInPlace(const commandCall& c);
void fileHashAt(const commandCall& c);
void mediaDescribeAt(const commandCall& c);

// The reply object of a media description.
json::Value mediaDescriptionJSON(const engine::MediaDescription& d);

}  // namespace vox::rerave
