/*
 * Turns compiled-in constants, plus the page files and icon pixels the caller passes in, into one
 * AppContext. The version text and the scope patterns go through two strict parsers that report a
 * fault as text. The first fault ends the build and goes back to the caller, so a half-filled
 * context is never returned. The files and pixels are carried through unchecked.
 */
#include "app/app_context.h"

#include <charconv>

#include "app/embedded_ui.h"

namespace quistal::app {

namespace {

// Reads one numeric part; `whole` serves only the error text. Parsing into an unsigned type
// refuses a sign, and a number past 64 bits comes back as an error. The end check refuses trailing
// characters, so "1x" fails, and "0" passes while "01" does not.
std::expected<std::uint64_t, std::string> version_number(std::string_view part, std::string_view whole) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || error != std::errc() || end != part.data() + part.size() ||
        (part.size() > 1 && part.front() == '0')) {
        return std::unexpected("\"" + std::string(whole) + "\" is not a semantic version");
    }
    return value;
}

// Accepts dot-separated runs of ASCII letters, digits and hyphens, none of them empty: "rc.1"
// passes, while "", ".rc", "rc." and "rc..1" fail.
bool is_identifier_text(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                        c == '.';
        if (!ok) return false;
    }
    return !text.starts_with('.') && !text.ends_with('.') && text.find("..") == std::string_view::npos;
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
    const std::string bad = "\"" + std::string(text) + "\" is not a semantic version";
    SemanticVersion version;
    std::string_view core = text;
    // The build part is cut off before the dash is looked for, because it may hold dashes itself:
    // in "1.0.0+a-b" the dash must not start a pre-release. After that the first dash splits, so
    // "1.0.0-x-y" has the pre-release "x-y".
    if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
        version.build = std::string(core.substr(plus + 1));
        if (!is_identifier_text(version.build)) return std::unexpected(bad);
        core = core.substr(0, plus);
    }
    if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(core.substr(dash + 1));
        if (!is_identifier_text(version.pre_release)) return std::unexpected(bad);
        core = core.substr(0, dash);
    }
    const std::size_t first_dot = core.find('.');
    // A missing first dot carries npos over, so the one check below refuses both "1" and "1.2".
    const std::size_t second_dot = first_dot == std::string_view::npos ? first_dot : core.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos) return std::unexpected(bad);
    auto major = version_number(core.substr(0, first_dot), text);
    auto minor = version_number(core.substr(first_dot + 1, second_dot - first_dot - 1), text);
    auto patch = version_number(core.substr(second_dot + 1), text);
    if (!major || !minor || !patch) return std::unexpected(bad);
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::expected<ScopeEntry, std::string> parse_scope_pattern(std::string_view pattern) {
    constexpr std::string_view kEverythingBelow = "/**";
    if (!pattern.ends_with(kEverythingBelow)) {
        return std::unexpected("scope pattern \"" + std::string(pattern) + "\" does not end with /**");
    }
    const std::string_view base = pattern.substr(0, pattern.size() - kEverythingBelow.size());
    if (base == "$HOME") return ScopeEntry{ScopeBase::Home, std::string(pattern)};
    if (base == "$APPDATA") return ScopeEntry{ScopeBase::AppData, std::string(pattern)};
    if (base == "$APPLOCALDATA") return ScopeEntry{ScopeBase::AppLocalData, std::string(pattern)};
    return std::unexpected("scope pattern \"" + std::string(pattern) + "\" has an unknown base");
}

std::expected<AppContext, std::string> build_app_context(webshell::EmbeddedFileTable files,
                                                         std::span<const std::uint8_t> icon_rgba) {
    AppContext context;
    auto version = parse_semantic_version(kVersionText);
    if (!version) return std::unexpected(version.error());
    context.package = PackageInfo{std::string(kProductName),
                                  *version,
                                  std::string(kVersionText),
                                  std::string(kIdentifier),
                                  "HolvenirAI",
                                  "Local-first AI search for interior design assets",
                                  "holvenirai"};
    // The shell's settings are taken from the first window in this list, so it must not be empty.
    context.windows.push_back(WindowConfig{"main", "index.html", std::string(kProductName), 1440, 900, 1040, 720});
    for (const std::string_view pattern : {"$HOME/**", "$APPDATA/**", "$APPLOCALDATA/**"}) {
        auto entry = parse_scope_pattern(pattern);
        if (!entry) return std::unexpected(entry.error());
        context.asset_scope.push_back(std::move(*entry));
    }
    context.bundle_icons = {"icons/32x32.png", "icons/128x128.png"};
    // Only a view is stored, so the pixels must outlive the context. The size beside it stands for
    // both width and height.
    context.window_icon_rgba = icon_rgba;
    context.window_icon_size = kWindowIconSize;
    context.files = files;
    return context;
}

}  // namespace quistal::app
