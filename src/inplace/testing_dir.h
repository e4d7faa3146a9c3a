// Test helper: the temporary directory the in-place tests write sources into.
#pragma once

#include "base/testing_temp_dir.h"

namespace vox::inplace::testing {

using TempDir = vox::testing::TempDir;

}  // namespace vox::inplace::testing
