// The byte endpoint's file source over the open node: streams, held bytes
// and the media index come from the node's file side.
#pragma once

#include <memory>

#include "rerave/file_source.h"

namespace vox::rerave {

std::shared_ptr<fileSource> NewNodeFileSource();

}  // namespace vox::rerave
