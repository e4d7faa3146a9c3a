// "file.send" and "log.send": attachments from paths, staged uploads or
// held files, read from the command frame and handed to the engine in one
// call, and the node log's window sent into a chat as one file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/files/send_files.h"
#include "rerave/byte_tickets.h"
#include "rerave/commands/command_table.h"

namespace vox::rerave {

// The media facts of a description object; any other value gives none.
filesync::MediaInfo mediaOf(const json::Value& v);

// What "file.send" hands the engine.
struct fileSendArgs {
  std::vector<engine::Attachment> attachments;
  std::optional<engine::StickerInfo> sticker;
};

// Takes a staged upload by id: the upload, or why it cannot be taken.
using takeUpload = std::function<Result<staged>(const std::string& id)>;

// Reads "attachments", the top-level "media" and "artwork" and the
// sticker's "pack" and "id" into out. Staged uploads are taken as their
// elements are read and added to taken, also when a later element is
// refused, so that the caller can release every one of them. The answer is
// the refusal text, "" when everything was read.
std::string readFileSend(const json::Value& frame, const takeUpload& take,
                         std::vector<staged>& taken, fileSendArgs& out);

// "vox-dozaz-yyyymmdd-hhmm-hhmm.log": the window's start, then now, both in
// the local zone.
std::string logFileNameFor(const Time& start, const Time& now);

void fileSend(const commandCall& c);
void logSend(const commandCall& c);

}  // namespace vox::rerave
