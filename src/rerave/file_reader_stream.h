// The node's file readers as the "/file/" endpoint's streams. The reader's
// end of data is the stream's 0; every other failure passes through
// unchanged, and the endpoint cuts the connection on it: a stream never
// answers 0 before the end, which the endpoint would take as the end.
#pragma once

#include <memory>

#include "filesync/reader.h"
#include "rerave/file_source.h"

namespace vox::rerave {

std::unique_ptr<fileStream> fileStreamOf(std::unique_ptr<filesync::fileReader> reader);

}  // namespace vox::rerave
