// The page's files and the window icon as this executable carries them: generated at build
// time from the front end's build output and icons/32x32.png (src/app/tools/pack_ui_files.cpp).
// Constant data; any thread.
#pragma once

#include <cstdint>
#include <span>

#include "platform/webshell/embedded_files.h"

namespace quistal::app {

inline constexpr int kWindowIconSize = 32;

// Sorted by path; "/index.html" is always among them.
[[nodiscard]] webshell::EmbeddedFileTable embedded_ui_files();

// 32 by 32 pixels, RGBA, rows top to bottom: 4096 bytes.
[[nodiscard]] std::span<const std::uint8_t> window_icon_rgba();

}  // namespace quistal::app
