// Which views the facade can draw in this build. A view of the catalogue
// without a builder is refused at watch time as not available yet; the
// issue that writes a builder adds it to the dispatcher (push_view.cpp).
#pragma once

#include <string_view>

namespace vox::rerave {

bool hasViewBuilder(std::string_view view);

}  // namespace vox::rerave
