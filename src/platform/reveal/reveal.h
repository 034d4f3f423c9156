// Shows a file or folder in the desktop's file manager, never opening or running it.
//
// First the file manager is asked over the session bus to show the item selected
// (org.freedesktop.FileManager1.ShowItems with the item's file:// URI). When no file manager
// answers (no session bus, nobody owns or provides the name, an error reply, or no answer within
// the timeout, which bounds the whole conversation with the bus), the item's containing folder is opened with the desktop's
// opener instead: `xdg-open` found on PATH, started directly with the folder's URI as its one
// argument (no shell; a URI cannot be read as an option) and reaped by a small thread of its own
// once it ends. When neither is possible the answer names both reasons.
//
// The caller has checked that the item exists; nothing here waits for the opener to finish.
// Threads: any thread; each call opens its own bus connection, so calls do not share state.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace quistal::reveal {

inline constexpr std::chrono::milliseconds kFileManagerTimeout{5000};

// The file:// URI of `path` (made absolute against the working folder), percent-encoded.
[[nodiscard]] std::string file_uri(const std::filesystem::path& path);

[[nodiscard]] std::expected<void, std::string> show_in_file_manager(
    const std::filesystem::path& path, std::chrono::milliseconds timeout = kFileManagerTimeout);

}  // namespace quistal::reveal
