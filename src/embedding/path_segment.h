// Turns an identifier into one safe file-name segment.
//
// Model folders and vector shard paths are named by profile ids, model versions and modalities
// that come from the catalogue; mapping them through this rule keeps every such name a single,
// portable path segment ("..", "/" and the like cannot escape the folder they are joined to).
// Pure function; any thread may call it.
#pragma once

#include <string>
#include <string_view>

namespace quistal::model_assets {

// Keeps ASCII letters, digits and "-"; every other character becomes one "_". A character
// outside ASCII becomes a single "_" however many UTF-8 bytes it takes, so the result has as
// many characters as the input. "siglip2_base" stays as it is, "a.b/c" becomes "a_b_c".
[[nodiscard]] std::string sanitize_path_segment(std::string_view identifier);

}  // namespace quistal::model_assets
