// The one answer to "is this file here": how many of its chunks the store
// holds now (a chunk torn on disk is removed when read, and counts missing
// from then on), and whether the whole was found not to make its
// announcement.
// The files view, "file.download" and automatic download all ask it, so a
// file whose chunks went ("space.clear", a torn chunk removed on read, a
// lost write) is never "complete" to one of them and missing to another.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "storage/records.h"

namespace vox::engine {

struct FileHolding {
  int64_t have = 0;   // chunks the store holds now
  int64_t total = 0;  // chunks the record names
  // The file was found not to make its announced hash or size. The
  // record's downloaded mark is not asked: it says the file was whole
  // once, not that its chunks are here now.
  bool broken = false;

  // Every chunk here now and the file not found broken: the only meaning
  // of "complete".
  bool complete() const { return total > 0 && have == total && !broken; }
  // "complete"; "broken" when every chunk is held but the file does not
  // make its announcement; "partial" when some chunks are held; else
  // "announced".
  std::string_view state() const;
};

// held is the store's answer for the record's chunks (a chunk it does not
// name counts as missing); broken is the transfer's mark of the file.
FileHolding HoldingOf(const storage::FileRecord& rec, const std::map<std::string, bool>& held,
                      bool broken);

}  // namespace vox::engine
