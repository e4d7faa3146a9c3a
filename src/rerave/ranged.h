// The ranged content responder shared by the byte endpoint and the page
// files: single, suffix and several ranges (several as multipart/byteranges),
// If-Modified-Since, If-Unmodified-Since and If-Range by the modification
// time, Last-Modified and Accept-Ranges, the content type from the name's
// extension or else from the first bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "rerave/file_source.h"
#include "rerave/http_handler.h"

namespace vox::rerave {

// Copies exactly n bytes from the stream into the answer; fewer only on a
// failure, which is returned with the count sent.
std::pair<int64_t, Error> copyBytes(fileStream& in, httpResponse& w, int64_t n);

void serveContent(httpRequest& r, httpResponse& w, std::string_view name,
                  std::optional<Time> modTime, int64_t size, fileStream& content);

// A non-negative decimal that fits 64 signed bits, digits only.
bool parseDecimal(std::string_view s, int64_t* out);
// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string httpDate(const Time& t);
std::optional<Time> parseHTTPDate(std::string_view text);
// The content type of a name's extension; empty when unknown.
std::string typeByExtension(std::string_view name);
// The content type the first bytes suggest; "application/octet-stream"
// when nothing matches.
std::string sniffType(std::string_view head);

}  // namespace vox::rerave
