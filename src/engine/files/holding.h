// The one answer to "is this file here": how many of its chunks the store
// holds now (a chunk torn on disk is removed when read, and counts missing
// from then on), and whether the whole was checked against its
// announcement, or found not to make it.
// The files view, "file.download" and automatic download all ask it, so a
// file whose chunks went ("space.clear", a torn chunk removed on read, a
// lost write) is never "complete" to one of them and missing to another;
// opening and streaming a held file run the check first themselves.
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
  // The file was found not to make its announced hash or size.
  bool broken = false;
  // The whole was found to make its announcement (the record's downloaded
  // mark: set by the check, and on our own files), or the record holds no
  // key to check against. It says the file was whole once, not that its
  // chunks are here now: both are asked.
  bool checked = false;

  // Every chunk here now, the whole checked and not found broken: the only
  // meaning of "complete". Chunks that merely add up (a member's "FA" may
  // copy another file's chunk list under a false hash) are "checking".
  bool complete() const { return held() && checked && !broken; }
  bool held() const { return total > 0 && have == total; }
  // "complete"; "broken" when every chunk is held but the file does not
  // make its announcement; "checking" when every chunk is held and the
  // check has not run yet; "partial" when some chunks are held; else
  // "announced".
  std::string_view state() const;
};

// held is the store's answer for the record's chunks (a chunk it does not
// name counts as missing); broken is the transfer's mark of the file.
FileHolding HoldingOf(const storage::FileRecord& rec, const std::map<std::string, bool>& held,
                      bool broken);

}  // namespace vox::engine
