// Stand-ins for the media helpers announcing needs (image cleaning and
// dimensions, MIME normalising, charset probing, info clamping, folding and
// retargeting) until the media inspection helpers land; they keep the
// announcer's calls in one place so that swapping them is a local change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/reader.h"

namespace vox::filesync::seam {

// A source to read from from now on: either the caller's own or one made
// here (owned).
struct Source {
  std::unique_ptr<Reader> owned;
  Reader* reader = nullptr;
  int64_t size = 0;
};

bool isImageMIME(std::string_view mime);
// Strips descriptive metadata of a JPEG or PNG; the labels removed.
Result<Source> CleanImageSource(std::string_view mime, Reader& src, int64_t size,
                                std::vector<std::string>* removed);
// Width and height of an image, or false.
bool ImageDimensions(std::string_view bytes, int64_t* width, int64_t* height);

// The lower-case base MIME and the declared charset (lower case).
std::pair<std::string, std::string> NormalizeMIME(std::string_view mime);
bool MIMEImpliesCharset(std::string_view baseMIME);
// May read ahead of the source; the answer's reader yields every byte.
Source probeCharset(std::string_view baseMIME, std::string_view declared, Reader& src,
                    int64_t size, std::string* info);

std::string ClampFileInfo(std::string_view info);
Result<std::string> foldFileInfo(std::string_view info, const json::Value& blocks);
std::string RetargetFullFileInfoRef(std::string_view info, std::string_view newID);

}  // namespace vox::filesync::seam
