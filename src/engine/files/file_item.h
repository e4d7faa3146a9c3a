// One row of a chat's file list as clients see it: the file's record with
// how much of it this node holds and what its download is doing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filesync/download.h"

namespace vox::engine {

// A device that claimed chunks of a running download.
using FileHolder = filesync::Holder;

struct FileItem {
  std::string ID;
  std::string ChatID;
  std::string Name;
  std::string MIME;
  int64_t Size = 0;  // bytes
  // "complete" when every chunk is held and the whole was checked against
  // its announcement, "checking" when every chunk is held and the check
  // has not run yet, "partial" when some are, else "announced" (also for
  // a record without chunks); "broken" when every chunk is held but the
  // file does not match its announced hash or size.
  std::string State;
  int64_t ChunksHave = 0;
  int64_t ChunksTotal = 0;
  std::string Role;    // "cover", "part" or ""
  std::string PartOf;  // the file this one belongs to
  bool Downloading = false;
  std::vector<FileHolder> Holders;
  std::string Stalled;   // the transfer's stall reason, "" when none
  std::string AutoSkip;  // "size", "age" or ""
  int64_t TS = 0;        // Unix µs
  std::string MessageID;
  std::string Hash;
  std::string SenderDID;
  std::string Title;
  std::string Artist;
  int64_t Duration = 0;  // seconds
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Waveform;  // one byte per sample
  std::string Info;      // JSON info blocks
  std::string ThumbID;
  std::string CoverID;
  bool Deleted = false;
  int64_t DeletedTS = 0;  // Unix µs
};

inline constexpr std::string_view kFileComplete = "complete";
inline constexpr std::string_view kFilePartial = "partial";
inline constexpr std::string_view kFileAnnounced = "announced";
inline constexpr std::string_view kFileBroken = "broken";
inline constexpr std::string_view kFileChecking = "checking";

}  // namespace vox::engine
