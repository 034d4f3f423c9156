// A fresh folder per test under the system's temporary folder, removed afterwards.
#pragma once

#include "../../support/temp_dir.h"

namespace quistal::image::testing {

using test_support::TempDir;

}  // namespace quistal::image::testing
