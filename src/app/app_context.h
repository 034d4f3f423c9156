// The compiled-in application context: everything the shell needs before it can open anything
// (product, version, identifier, the one window, the `asset` scheme's scope, the icons, the
// embedded page files). Nothing of it is read from a file at run time.
//
// `build_app_context` is straight-line over constants; it fails only on a fault in those
// constants (a version that is not a semantic version, a scope pattern it cannot read).
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webshell/embedded_files.h"

namespace quistal::app {

inline constexpr std::string_view kProductName = "Quistal";
inline constexpr std::string_view kVersionText = "0.1.0";
// Fixes the data folder's name: $XDG_DATA_HOME/app.quistal.desktop.
inline constexpr std::string_view kIdentifier = "app.quistal.desktop";

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release{};
    std::string build{};

    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]", numbers without leading zeros.
[[nodiscard]] std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct PackageInfo {
    std::string product_name;
    SemanticVersion version;
    std::string version_text;
    std::string identifier;
    std::string authors;
    std::string description;
    std::string package_name;  // of the native core
};

struct WindowConfig {
    std::string label;
    std::string url;  // relative to the page's origin
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

// Where a scope pattern is anchored.
enum class ScopeBase { Home, AppData, AppLocalData };

// A scope entry "$BASE/**": every file below that folder.
struct ScopeEntry {
    ScopeBase base;
    std::string pattern;
};

struct AppContext {
    PackageInfo package;
    std::vector<WindowConfig> windows;
    std::vector<ScopeEntry> asset_scope;
    std::vector<std::string> bundle_icons;
    std::span<const std::uint8_t> window_icon_rgba;
    int window_icon_size = 0;
    webshell::EmbeddedFileTable files;
};

// Reads "$HOME/**", "$APPDATA/**" or "$APPLOCALDATA/**".
[[nodiscard]] std::expected<ScopeEntry, std::string> parse_scope_pattern(std::string_view pattern);

[[nodiscard]] std::expected<AppContext, std::string> build_app_context(webshell::EmbeddedFileTable files,
                                                                       std::span<const std::uint8_t> icon_rgba);

}  // namespace quistal::app
